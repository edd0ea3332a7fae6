/*
 * Builds throwaway folder trees that stand in for a host and its USB devices, and runs the station
 * check against them. TempTree does the file work, and UsbFixture lays the sysfs layout on top of
 * it, remembering the folder of each hub and device. A parent therefore has to be added before its
 * children, and a device before its interfaces. FixtureOptions points a check at one tree for the
 * host and one for the devices. RunUnprivileged runs that check without root's rights and hands
 * back the findings, which Of narrows to one check.
 */
#include "station_fixture.h"

#include <grp.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "tests/support/child_process.h"

namespace doctor_test {

// folder_ is declared before root_ in the class, so it is already built when its path is read
// here. Swapping the two fields would read an object that does not exist yet.
TempTree::TempTree() : root_(folder_.path() + "/") {
    ::chmod(folder_.path().c_str(), 0755);  // readable by the unprivileged child
}

// Makes each folder on the way with 0755 and gives mode to the last one only; the final chmod
// applies it whatever the umask is. Write and Symlink call this with the default mode for the
// parent folder, so a special mode on a folder goes back to 0755 when something is later put
// directly into it.
void TempTree::MakeDir(const std::string& rel, unsigned mode) const {
    std::string path = root_;
    std::size_t start = 0;
    // For "a/b" the first pass makes "a" (slash 1), the second "a/b" (slash set to the length, 3),
    // and start 4 ends the loop. An empty rel passes once with the root itself, so only the root's
    // mode changes. Folders that already exist make mkdir fail, which is harmless, so its result
    // is not read.
    while (start <= rel.size()) {
        std::size_t slash = rel.find('/', start);
        if (slash == std::string::npos)
            slash = rel.size();
        path = root_ + rel.substr(0, slash);
        ::mkdir(path.c_str(), 0755);
        start = slash + 1;
    }
    ::chmod(path.c_str(), mode);
}

// Replaces the whole content if the file is already there, so a test can write a file again to
// change it.
void TempTree::Write(const std::string& rel, const std::string& text, unsigned mode) const {
    auto slash = rel.rfind('/');
    if (slash != std::string::npos)
        MakeDir(rel.substr(0, slash));
    std::string path = root_ + rel;
    {
        // The inner block closes the stream, so the text has left the buffer before the mode is
        // set. Opening first and restricting afterwards also lets a file end up with a mode that
        // forbids writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), mode);
}

// The target is stored as given and need not exist, so dangling links can be made. An old link or
// file at rel is removed first, because symlink fails on a name that is taken.
void TempTree::Symlink(const std::string& target, const std::string& rel) const {
    auto slash = rel.rfind('/');
    if (slash != std::string::npos)
        MakeDir(rel.substr(0, slash));
    ::unlink((root_ + rel).c_str());
    if (::symlink(target.c_str(), (root_ + rel).c_str()) != 0) {
        throw std::runtime_error("cannot link " + rel);
    }
}

// Throws when the name was never added, which turns a wrong order of calls in a test into a clear
// error.
std::string UsbFixture::FolderOf(const std::string& name) const {
    for (const auto& [n, folder] : folders_) {
        if (n == name)
            return folder;
    }
    throw std::runtime_error("no parent folder for " + name);
}

// The hub is remembered under the bare bus number, "1" and not "usb1", because that is what Device
// gets when it cuts "1-2" at the dash.
void UsbFixture::RootHub(int bus, int ports, const std::string& controller) {
    std::string name = "usb" + std::to_string(bus);
    std::string folder = "sys/devices/" + controller + "/" + name;
    tree_.Write(folder + "/busnum", std::to_string(bus) + "\n");
    tree_.Write(folder + "/devnum", "1\n");
    tree_.Write(folder + "/idVendor", "1d6b\n");
    tree_.Write(folder + "/idProduct", "0002\n");
    tree_.Write(folder + "/bDeviceClass", "09\n");
    tree_.Write(folder + "/maxchild", std::to_string(ports) + "\n");
    // substr(4) drops "sys/", and the three ".." climb from sys/bus/usb/devices back to sys. The
    // link is relative, so it stays inside the temporary tree.
    tree_.Symlink("../../../" + folder.substr(4), "sys/bus/usb/devices/" + name);
    folders_.emplace_back(std::to_string(bus), folder);
}

void UsbFixture::Device(const std::string& name, const std::string& vendor,
                        const std::string& product, int devnum, int maxchild) {
    // Cutting at the last dash or dot gives the parent: "1-2.3" goes below "1-2", and "1-2" below
    // "1", the root hub's entry.
    std::string parentName = name.substr(0, name.find_last_of("-."));
    std::string folder = FolderOf(parentName) + "/" + name;
    std::string bus = name.substr(0, name.find('-'));
    tree_.Write(folder + "/busnum", bus + "\n");
    tree_.Write(folder + "/devnum", std::to_string(devnum) + "\n");
    tree_.Write(folder + "/idVendor", vendor + "\n");
    tree_.Write(folder + "/idProduct", product + "\n");
    // maxchild alone decides whether this is a hub: above 0 it gets the hub class and a maxchild
    // file, otherwise class 00 and no such file.
    tree_.Write(folder + "/bDeviceClass", maxchild > 0 ? "09\n" : "00\n");
    if (maxchild > 0)
        tree_.Write(folder + "/maxchild", std::to_string(maxchild) + "\n");
    tree_.Symlink("../../../" + folder.substr(4), "sys/bus/usb/devices/" + name);
    folders_.emplace_back(name, folder);
}

void UsbFixture::Interface(const std::string& name, const std::string& cls, const std::string& sub,
                           const std::string& proto, const std::string& tty,
                           const std::string& socket) {
    // The part before the colon names the device, so "1-2:1.0" lands in the folder of "1-2".
    // Interfaces are not added to folders_, as nothing is looked up below them.
    std::string folder = FolderOf(name.substr(0, name.find(':'))) + "/" + name;
    tree_.Write(folder + "/bInterfaceClass", cls + "\n");
    tree_.Write(folder + "/bInterfaceSubClass", sub + "\n");
    tree_.Write(folder + "/bInterfaceProtocol", proto + "\n");
    if (!tty.empty())
        tree_.MakeDir(folder + "/" + tty);
    if (!socket.empty())
        tree_.Write(folder + "/varnek_socket", socket + "\n");
    tree_.Symlink("../../../" + folder.substr(4), "sys/bus/usb/devices/" + name);
}

// The settings file and the component folder are only named here, not created, so a test that
// needs them has to write them or set other paths. home/op is the exception: it is made with 0777
// so that the child of RunUnprivileged, which is another user, can write there.
doctor::StationCheckOptions FixtureOptions(const TempTree& host, const TempTree& devices) {
    doctor::StationCheckOptions o;
    o.deviceRoot = devices.Root();
    o.systemRoot = host.Root();
    o.virtualStation = false;
    o.logRoot = host.Path("home/op/VARNEK01/");
    host.MakeDir("home/op", 0777);
    o.settingsFile = host.Path("home/op/.config/VELTRA/VARNEK01.conf");
    o.componentFolder = host.Path("opt/varnek/bin");
    o.componentSearch = false;
    o.kernelRelease = "6.1.0-test";
    o.rulesSource = "/usr/share/varnek/70-varnek.rules";
    o.identity = PlainUser({"op"}, {"op"});
    return o;
}

// Fills in what the check is told about the user, whatever user the process really runs as. The
// two group lists are separate so that a test can describe an account whose groups differ from
// those of the running process.
doctor::Identity PlainUser(std::vector<std::string> processGroups,
                           std::vector<std::string> accountGroups) {
    doctor::Identity id;
    id.uid = 1000;
    id.user = "op";
    id.processGroups = std::move(processGroups);
    id.accountGroups = std::move(accountGroups);
    return id;
}

namespace {

std::vector<doctor::Finding> FromJson(const std::string& text) {
    std::vector<doctor::Finding> out;
    auto doc = nlohmann::json::parse(text);
    for (const auto& f : doc.at("findings")) {
        doctor::Finding finding;
        std::string s = f.at("severity");
        // A severity other than "blocking" or "warning" reads as Ok, while a missing key throws
        // from at().
        finding.severity = s == "blocking"  ? doctor::Severity::Blocking
                           : s == "warning" ? doctor::Severity::Warning
                                            : doctor::Severity::Ok;
        finding.check = f.at("check");
        finding.what = f.at("what");
        finding.fix = f.at("fix");
        out.push_back(finding);
    }
    return out;
}

}  // namespace

// The drop to "nobody" cannot be undone, so it happens in a child and the test process stays root.
// The findings come back as JSON on the child's standard output, so only severity, check, what and
// fix survive the trip.
std::vector<doctor::Finding> RunUnprivileged(const doctor::StationCheckOptions& options) {
    if (::geteuid() != 0)
        return doctor::StationCheck(options).Run();
    ChildProcess child([&options] {
        const gid_t nobody = 65534;
        // The order matters: groups and group id go first, because after setuid the process no
        // longer has the right to change them. A failed step stops the child with 2, so the check
        // does not run with root's rights by mistake.
        if (::setgroups(0, nullptr) != 0 || ::setgid(nobody) != 0 || ::setuid(nobody) != 0)
            return 2;
        const std::string json = doctor::FindingsToJson(doctor::StationCheck(options).Run());
        std::size_t done = 0;
        // write may take only part of the text, so the rest is sent again from where it stopped.
        // Returning 3 keeps a cut-off JSON text from being parsed as a result.
        while (done < json.size()) {
            const ssize_t n = ::write(STDOUT_FILENO, json.data() + done, json.size() - done);
            if (n <= 0)
                return 3;
            done += static_cast<std::size_t>(n);
        }
        return 0;
    });
    const int status = child.Wait();
    if (status != 0) {
        throw std::runtime_error("unprivileged check failed, status " + std::to_string(status) +
                                 ": " + child.Err());
    }
    return FromJson(child.Out());
}

std::vector<doctor::Finding> Of(const std::vector<doctor::Finding>& all, const std::string& check) {
    std::vector<doctor::Finding> out;
    for (const auto& f : all) {
        if (f.check == check)
            out.push_back(f);
    }
    return out;
}

}  // namespace doctor_test
