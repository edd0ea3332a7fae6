// The station as a whole: the device tree it shows, plugging and unplugging, many phones on
// one loop, refusals at start, and phones that survive garbage.

#include <dirent.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <thread>

#include "station_fixture.h"
#include "tests/support/case_name.h"

namespace simtest {
namespace {

using host::Bytes;

// A phone's place in the list is its port number, so the hub in fourth place is 1-4 and its first
// child is 1-4.1.
TEST_F(StationTest, TreeShowsHubsAndPhonesAsAKernelWould) {
    ASSERT_EQ(Start("sahara,fastboot,normal,hub(dmss,empty),empty"), "");
    std::string root = Root();
    auto attr = [&](const char* name, const char* file) {
        return host::Attribute(root, name, file).value_or("(none)");
    };
    EXPECT_EQ(attr("usb1", "bDeviceClass"), "09");
    EXPECT_EQ(attr("usb1", "maxchild"), "5");
    EXPECT_EQ(attr("usb1", "busnum"), "1");

    EXPECT_EQ(attr("1-1", "idVendor"), "05c6");
    EXPECT_EQ(attr("1-1", "idProduct"), "9008");
    EXPECT_EQ(attr("1-1:1.0", "bInterfaceClass"), "ff");
    EXPECT_TRUE(host::Exists(root + "/sys/bus/usb/devices/1-1:1.0/ttyUSB0"));
    EXPECT_EQ(std::filesystem::read_symlink(Tty(0)).string().rfind("/dev/pts/", 0), 0u);

    EXPECT_EQ(attr("1-2", "idVendor"), "18d1");
    EXPECT_EQ(attr("1-2", "idProduct"), "d00d");
    // Joining the three attributes checks class ff, subclass 42 and protocol 03 in one comparison.
    EXPECT_EQ(attr("1-2:1.0", "bInterfaceClass") + attr("1-2:1.0", "bInterfaceSubClass") +
                  attr("1-2:1.0", "bInterfaceProtocol"),
              "ff4203");
    host::Fastboot link(SocketOf("2"));
    EXPECT_TRUE(link.Ok());

    EXPECT_NE(attr("1-3:1.1", "interface").find("PC UI"), std::string::npos);
    EXPECT_TRUE(host::Exists(root + "/sys/bus/usb/devices/1-3:1.1/ttyUSB2"));

    EXPECT_EQ(attr("1-4", "bDeviceClass"), "09");
    EXPECT_EQ(attr("1-4", "maxchild"), "2");
    EXPECT_EQ(attr("1-4.1", "idProduct"), "9008");
    EXPECT_EQ(attr("1-4.1", "devpath"), "4.1");
    // Empty ports get no device folder, though Ports() below still lists 4.2 and 5. The hub's own
    // port 4 is not in that list, only the ports under it.
    EXPECT_FALSE(host::Exists(root + "/sys/bus/usb/devices/1-4.2"));
    EXPECT_FALSE(host::Exists(root + "/sys/bus/usb/devices/1-5"));
    // The interface folders sit in their device's folder too, as sysfs nests them.
    EXPECT_TRUE(host::Exists(root + "/sys/bus/usb/devices/1-4/1-4.1/1-4.1:1.0/bInterfaceClass"));

    // A set drops duplicates, so two devices sharing a number would leave fewer than five entries.
    std::set<std::string> devnums;
    for (const char* name : {"1-1", "1-2", "1-3", "1-4", "1-4.1"})
        devnums.insert(attr(name, "devnum"));
    EXPECT_EQ(devnums.size(), 5u);
    EXPECT_EQ(station_.Ports(), (std::vector<std::string>{"1", "2", "3", "4.1", "4.2", "5"}));
}

TEST_F(StationTest, UnplugRemovesTheEntriesAndPlugBringsANewDevnum) {
    ASSERT_EQ(Start("fastboot,dmss"), "");
    // The socket path and devnum are read now because the files that hold them disappear with the
    // device.
    std::string root = Root(), socket = SocketOf("1");
    std::string devnum = host::Attribute(root, "1-1", "devnum").value_or("");
    bool quit = false;
    EXPECT_EQ(station_.RunCommand("unplug 1", &quit), "unplugged 1");
    EXPECT_EQ(station_.RunCommand("unplug 2", &quit), "unplugged 2");
    for (const char* gone :
         {"/sys/bus/usb/devices/1-1", "/sys/bus/usb/devices/1-1:1.0",
          "/sys/devices/varnek/usb1/1-1", "/sys/bus/usb/devices/1-2", "/dev/ttyUSB1"}) {
        EXPECT_FALSE(host::Exists(root + gone)) << gone;
    }
    EXPECT_FALSE(host::Exists(socket));
    EXPECT_FALSE(station_.Status("1").plugged);

    EXPECT_EQ(station_.RunCommand("plug 1 fastboot", &quit), "plugged 1 fastboot");
    // Falling back to the old devnum makes a missing attribute count as unchanged, so the check
    // fails instead of passing by accident.
    EXPECT_NE(host::Attribute(root, "1-1", "devnum").value_or(devnum), devnum);
    host::Fastboot link(SocketOf("1"));
    EXPECT_EQ(link.Command("getvar:version"), "OKAY0.4");

    // At this point port 1 holds a phone and port 2 is empty, and the refusals depend on that:
    // there is nothing on 2 to unplug, and 1 is taken. Port 9 does not exist, and the others carry
    // a bad phone, a bad fault or an unknown verb. An error must also leave quit untouched.
    for (const char* bad : {"unplug 2", "plug 1 dmss", "plug 9 sahara", "plug 2 hub(dmss)",
                            "plug 2 sahara:dmss", "plug 2 dmss nak=x", "jump 1"}) {
        EXPECT_EQ(station_.RunCommand(bad, &quit).rfind("error: ", 0), 0u) << bad;
    }
    EXPECT_FALSE(quit);
    // Success here also shows that the refused plugs left port 2 free. The word none adds nothing
    // to the reply.
    EXPECT_EQ(station_.RunCommand("plug 2 dmss none", &quit), "plugged 2 dmss");
    EXPECT_EQ(station_.RunCommand("quit", &quit), "bye");
    EXPECT_TRUE(quit);
}

TEST_F(StationTest, ThirtyTwoPhonesComeUpWithBoundedDescriptors) {
    // Counted before Start, so descriptors the test process already holds don't weigh on the
    // bound. Listing the folder opens a descriptor of its own, but it does so in both counts and
    // cancels out. The allowance for the station is 32 * 5 + 4 = 164.
    std::size_t fdsBefore = CountEntries("/proc/self/fd");
    std::string list = "sahara";
    for (int i = 1; i < 32; ++i)
        list += ",sahara";
    ASSERT_EQ(Start(list), "");
    // Per phone a pty master, the phone's own slave end and its transcript; per loop thread
    // its wake-up and its watch of the pty opens.
    EXPECT_LE(CountEntries("/proc/self/fd"), fdsBefore + 32 * 5 + 4);
    // The host's ends are opened after the count, so they are not part of it. All 32 are open
    // before the first read, which makes the phones share the loop with every port in use.
    std::vector<std::unique_ptr<host::Serial>> ports;
    for (int k = 0; k < 32; ++k)
        ports.push_back(std::make_unique<host::Serial>(Tty(k)));
    for (int k = 0; k < 32; ++k) {
        Bytes hello = ports[static_cast<std::size_t>(k)]->Read(48, 3000);
        EXPECT_EQ(hello.size(), 48u) << "ttyUSB" << k;
    }
}

TEST_F(StationTest, StopRemovesWhatItMadeAndKeepsTheRecords) {
    ASSERT_EQ(Start("fastboot,sahara"), "");
    // Stop removes the tree, including the file that names the socket, so the path has to be
    // fetched first. The link stays open across Stop.
    std::string socket = SocketOf("1");
    host::Fastboot link(socket);
    EXPECT_EQ(link.Download(Bytes(16, 7)), "OKAY");
    EXPECT_EQ(link.Command("flash:boot"), "OKAY");
    station_.Stop();
    EXPECT_FALSE(host::Exists(Root() + "/sys"));
    EXPECT_FALSE(host::Exists(Root() + "/dev"));
    EXPECT_FALSE(host::Exists(socket));
    // The record must hold exactly the 16 downloaded bytes, which shows the flash reached the disk
    // before the station went away.
    EXPECT_EQ(host::ReadFile(Record("1", "fastboot-boot.img")), std::string(16, '\7'));
    EXPECT_TRUE(host::Exists(Record("2", "transcript.txt")));
    EXPECT_FALSE(host::Exists(Record("1", ".download")));
    station_.Stop();  // twice is harmless
}

// Only TooManyForTheHub sets hubPorts, with three phones against 2 ports. The other cases pass 0
// and must be refused for their phone list or their fault.
struct StartRefusalCase {
    const char* name;
    const char* phones;
    std::vector<std::string> faults;
    int hubPorts;
};
VARNEK_CASE_NAME(StartRefusalCase)

class StartRefusals : public StationTest, public ::testing::WithParamInterface<StartRefusalCase> {};

// Options are filled in by hand because the fixture's Start has no parameter for hubPorts. Start
// returns an empty string on success, so any text counts as a refusal.
TEST_P(StartRefusals, LeaveNothingBehind) {
    sim::StationOptions options;
    options.root = Root();
    options.phones = GetParam().phones;
    options.faults = GetParam().faults;
    options.hubPorts = GetParam().hubPorts;
    EXPECT_NE(station_.Start(options), "");
    EXPECT_FALSE(host::Exists(Root() + "/sys"));
}

INSTANTIATE_TEST_SUITE_P(
    Station, StartRefusals,
    ::testing::Values(StartRefusalCase{"UnknownMode", "sahara,phone", {}, 0},
                      StartRefusalCase{"UnclosedHub", "hub(sahara", {}, 0},
                      StartRefusalCase{"ComesBackInBootRom", "sahara:dmss", {}, 0},
                      StartRefusalCase{"TooManyForTheHub", "sahara,sahara,sahara", {}, 2},
                      StartRefusalCase{"FaultOnNoPort", "sahara", {"7:silent"}, 0},
                      StartRefusalCase{"FaultOnAHub", "hub(sahara)", {"1:silent"}, 0},
                      StartRefusalCase{"UnknownFault", "sahara", {"1:explode"}, 0},
                      StartRefusalCase{"FaultWithoutValue", "sahara", {"1:slow"}, 0}),
    [](const auto& info) { return info.param.name; });

// A sys folder without the station's marker file must be refused and left alone. Once it is
// removed, the same station object starts normally, so a refused start does not spoil it for later
// use.
TEST_F(StationTest, TreesThatAreNotOursOrInUseAreRefused) {
    std::filesystem::create_directories(Root() + "/sys/class");
    EXPECT_NE(Start("sahara"), "");
    EXPECT_TRUE(host::Exists(Root() + "/sys/class"));  // untouched
    std::filesystem::remove_all(Root() + "/sys");

    ASSERT_EQ(Start("sahara"), "");
    sim::Station second;
    sim::StationOptions options;
    options.root = Root();
    options.phones = "dmss";
    EXPECT_NE(second.Start(options), "");
    EXPECT_EQ(host::Attribute(Root(), "1-1", "idProduct"), "9008");  // the first one's

    sim::StationOptions slash;
    slash.root = "/";
    slash.phones = "sahara";
    EXPECT_NE(second.Start(slash), "");
}

// The marker file under sys is what sets this tree apart from the refused one in the test above. A
// station with one phone creates neither 1-9 nor ttyUSB9, so their absence shows the old tree was
// cleared rather than written over.
TEST_F(StationTest, TreeLeftByADeadStationIsReplaced) {
    std::filesystem::create_directories(Root() + "/sys/bus/usb/devices/1-9");
    std::filesystem::create_directories(Root() + "/dev");
    std::filesystem::create_symlink("/dev/pts/999", Root() + "/dev/ttyUSB9");
    ASSERT_TRUE(
        host::WriteFile(Root() + "/sys/.varnek-sim", {'9', '9', '9', '9', '9', '9', '9', '\n'}));
    ASSERT_EQ(Start("sahara"), "");
    EXPECT_FALSE(host::Exists(Root() + "/sys/bus/usb/devices/1-9"));
    EXPECT_FALSE(host::Exists(Root() + "/dev/ttyUSB9"));
}

struct GarbageCase {
    const char* name;
    const char* phones;
    std::vector<std::string> faults = {};
};
VARNEK_CASE_NAME(GarbageCase)

class Garbage : public StationTest, public ::testing::WithParamInterface<GarbageCase> {};

// Each mode gets random noise, then one oversized message, then an ordinary exchange on a fresh
// connection to show the phone still answers.
TEST_P(Garbage, NeverStopsAPhone) {
    ASSERT_EQ(Start(GetParam().phones, GetParam().faults), "");
    Bytes noise = host::RandomBytes(200000, 21);
    std::string mode = GetParam().phones;
    if (mode == "fastboot") {
        {
            // The inner scope closes this link before the next one opens.
            host::Fastboot link(SocketOf("1"));
            // 200000 bytes make 666 packets of 300 and a last one of 200, which is why the length
            // is clamped.
            for (std::size_t at = 0; at < noise.size(); at += 300) {
                link.SendPacket(noise.data() + at, std::min<std::size_t>(300, noise.size() - at));
                // The content doesn't matter, but the reply has to be taken off the link, or the
                // check after the huge packet would read an old answer.
                link.ReadPacket(1000);
            }
            Bytes huge(150000, 0x41);  // one transfer far over any packet
            link.SendPacket(huge.data(), huge.size());
            EXPECT_EQ(link.ReadPacket(), "FAILcommand too long");
        }
        host::Fastboot again(SocketOf("1"));
        EXPECT_EQ(again.Command("getvar:version"), "OKAY0.4");
        return;
    }
    {
        host::Serial port(Tty(0));
        // Discards what the phone sent on opening before the noise goes out.
        port.Drain(100);
        ASSERT_TRUE(port.Write(noise));
        Bytes frame(20000, 0x42);  // one frame longer than any packet
        // The closing 0x7E ends the long frame, so the question asked later begins a frame of its
        // own.
        frame.push_back(0x7E);
        ASSERT_TRUE(port.Write(frame));
        port.Drain(300);
    }
    // Leaves the station a moment to notice the close before the port is opened again.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    host::Serial port(Tty(0));
    if (mode == "sahara") {
        Bytes hello = port.Read(48, 3000);
        EXPECT_EQ(host::Word(hello, 0), 1u);
    } else {
        auto reply = port.Exchange({0x07});
        // Must stop the test here, since the next line dereferences the reply.
        ASSERT_TRUE(reply.has_value());
        EXPECT_EQ((*reply)[0], mode == "dmss" ? 0x08 : 0x03);
    }
}

// The Sahara case alone carries a fault, and its last check expects a Hello from the second
// opening of the port.
INSTANTIATE_TEST_SUITE_P(Station, Garbage,
                         ::testing::Values(GarbageCase{"Sahara", "sahara", {"1:helloopen"}},
                                           GarbageCase{"Dmss", "dmss"},
                                           GarbageCase{"Fastboot", "fastboot"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace simtest
