#pragma once
// Fixture trees for the station check: a host root (etc/, usr/, proc/, run/, sys/, lib/) and a
// device root (sys/bus/usb/devices/, dev/) built in a temporary folder, and a way to run a
// check without root's rights when the tests run as root.

#include <string>
#include <vector>

#include "app/doctor/station_check.h"
#include "tests/support/scratch_folder.h"

namespace doctor_test {

class TempTree {
  public:
    TempTree();
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;

    // The root folder, ending in "/".
    const std::string& Root() const { return root_; }
    std::string Path(const std::string& rel) const { return root_ + rel; }

    // Writes rel (parents created) with the text and mode.
    void Write(const std::string& rel, const std::string& text, unsigned mode = 0644) const;
    void MakeDir(const std::string& rel, unsigned mode = 0755) const;
    void Symlink(const std::string& target, const std::string& rel) const;

  private:
    ScratchFolder folder_{"varnek-doctor"};
    std::string root_;
};

// USB devices below <root>sys/: the kernel's tree in sys/devices/<controller>/ and the links
// in sys/bus/usb/devices/, as a real machine shows them.
class UsbFixture {
  public:
    explicit UsbFixture(const TempTree& tree) : tree_(tree) {}

    void RootHub(int bus, int ports, const std::string& controller = "pci0000:00/0000:00:14.0");
    // name "1-2" or "1-2.3"; a hub when maxchild > 0.
    void Device(const std::string& name, const std::string& vendor, const std::string& product,
                int devnum, int maxchild = 0);
    // Interface folder name ("1-2:1.0") with class/subclass/protocol; tty makes a ttyUSBk
    // child, socket a varnek_socket file.
    void Interface(const std::string& name, const std::string& cls, const std::string& sub,
                   const std::string& proto, const std::string& tty = {},
                   const std::string& socket = {});

  private:
    std::string FolderOf(const std::string& name) const;
    const TempTree& tree_;
    std::vector<std::pair<std::string, std::string>> folders_;  // name -> rel folder
};

// Options that look only at the fixture: nothing of the real host leaks in.
doctor::StationCheckOptions FixtureOptions(const TempTree& host, const TempTree& devices);

// An identity of a plain user; groups given by name.
doctor::Identity PlainUser(std::vector<std::string> processGroups = {},
                           std::vector<std::string> accountGroups = {});

// Runs the check with the rights of an unprivileged user: as is when the tests do not run as
// root, in a child process as "nobody" when they do. The fixture must be readable by others.
std::vector<doctor::Finding> RunUnprivileged(const doctor::StationCheckOptions& options);

// The findings of one check, in order.
std::vector<doctor::Finding> Of(const std::vector<doctor::Finding>& all, const std::string& check);

}  // namespace doctor_test
