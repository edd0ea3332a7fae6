// varnek-sim as a separate process, driven the way integration tests and operators drive it.

#include <gtest/gtest.h>
#include <signal.h>

#include "station_fixture.h"
#include "tests/support/case_name.h"
#include "tests/support/child_process.h"

namespace simtest {
namespace {

using host::Bytes;

// How long a line from varnek-sim may take on a loaded machine; it normally comes at once.
constexpr std::uint32_t kLineMs = 20000;

// Uses only what an outside program has: the root folder, the paths below it, and the process's
// input and output.
TEST(VarnekSim, IndependentHostReadsHelloAndFlashesOverTheNamedSocket) {
    ScratchFolder dir("vsimtest");
    std::string root = dir.path() + "/station";
    ChildProcess sim(VARNEK_SIM_BINARY,
                     {"--root", root, "--phones", "sahara,dmss,fastboot,normal"});
    // Waiting for this line comes first because the tree is opened by path right after it.
    ASSERT_EQ(sim.NextLine(kLineMs), "ready");

    host::Serial tty(root + "/dev/ttyUSB0");
    Bytes hello = tty.Read(48, 3000);
    ASSERT_EQ(hello.size(), 48u);
    EXPECT_EQ(host::Word(hello, 0), 1u);
    EXPECT_EQ(host::Word(hello, 1), 48u);

    // The socket's path is taken from the tree, so a host needs to know nothing but the root. It
    // is also kept for the check after quit, when this file is gone.
    std::string socket = host::ReadFile(root + "/sys/bus/usb/devices/1-3:1.0/varnek_socket");
    host::Fastboot link(socket);
    ASSERT_TRUE(link.Ok()) << socket;
    EXPECT_EQ(link.Command("getvar:max-download-size").substr(0, 4), "OKAY");
    Bytes boot = host::RandomBytes(300000, 31);
    EXPECT_EQ(link.Download(boot), "OKAY");
    EXPECT_EQ(link.Command("flash:boot"), "OKAY");
    EXPECT_EQ(host::ReadFile(root + "/phones/3/fastboot-boot.img"),
              std::string(boot.begin(), boot.end()));

    // Each command is answered by one line, and reading it before looking at the tree keeps the
    // check from running ahead of the change.
    sim.WriteLine("unplug 4");
    EXPECT_EQ(sim.NextLine(kLineMs), "unplugged 4");
    EXPECT_FALSE(host::Exists(root + "/sys/bus/usb/devices/1-4"));
    sim.WriteLine("plug 4 dmss");
    EXPECT_EQ(sim.NextLine(kLineMs), "plugged 4 dmss");
    EXPECT_EQ(host::Attribute(root, "1-4", "idProduct"), "9008");
    // The same command again must fail, because port 4 is now taken.
    sim.WriteLine("plug 4 dmss");
    EXPECT_EQ(sim.NextLine(kLineMs).rfind("error: ", 0), 0u);
    sim.WriteLine("quit");
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(host::Exists(root + "/sys"));
    EXPECT_FALSE(host::Exists(root + "/dev"));
    EXPECT_FALSE(host::Exists(socket));
    EXPECT_TRUE(host::Exists(root + "/phones/3/fastboot-boot.img"));
}

struct EndCase {
    const char* name;
    int signal;  // 0: end of input
};
VARNEK_CASE_NAME(EndCase)

class VarnekSimEnds : public ::testing::TestWithParam<EndCase> {};

// However the process is told to end, it must exit with 0 rather than die from the signal, and a
// port still held open by a host must not keep it from finishing.
TEST_P(VarnekSimEnds, CleanlyRemovingItsTree) {
    ScratchFolder dir("vsimtest");
    std::string root = dir.path() + "/station";
    ChildProcess sim(VARNEK_SIM_BINARY, {"--root", root, "--phones", "sahara,fastboot"});
    ASSERT_EQ(sim.NextLine(kLineMs), "ready");
    host::Serial open(root + "/dev/ttyUSB0");  // a host still holding a port
    // Signal 0 is never sent; it selects closing the input instead.
    if (GetParam().signal == 0) {
        sim.CloseInput();
    } else {
        sim.Signal(GetParam().signal);
    }
    EXPECT_EQ(sim.Wait(), 0);
    EXPECT_FALSE(host::Exists(root + "/sys"));
    EXPECT_FALSE(host::Exists(root + "/dev/ttyUSB0"));
}

INSTANTIATE_TEST_SUITE_P(VarnekSim, VarnekSimEnds,
                         ::testing::Values(EndCase{"EndOfInput", 0}, EndCase{"Sigterm", SIGTERM},
                                           EndCase{"Sigint", SIGINT}),
                         [](const auto& info) { return info.param.name; });

TEST(VarnekSim, BadArgumentsGiveTheUsage) {
    // In order: no root, no phones, a hub without ports, an unknown option, and an unknown phone
    // kind.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--phones", "sahara"},
          {"--root", "/tmp/x"},
          {"--root", "/tmp/x", "--phones", "sahara", "--hub-ports", "0"},
          {"--root", "/tmp/x", "--phones", "sahara", "--frobnicate", "1"},
          {"--root", "/tmp/x", "--phones", "sahara,frob"}}) {
        // One line: the program, the problem, the phone kinds there are, and where help is.
        ChildProcess sim(VARNEK_SIM_BINARY, args);
        EXPECT_EQ(sim.Wait(), 2) << args.back();
        const std::string errors = sim.Err();
        EXPECT_EQ(errors.rfind("varnek-sim: ", 0), 0u) << errors;
        // The first newline must be the last character, which allows exactly one line. Empty
        // output fails the prefix check above.
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
        EXPECT_NE(errors.find("varnek-sim --help"), std::string::npos) << errors;
        // Only the unknown-option case ends in "1", and it alone need not list the phone kinds.
        if (args.back() != "1") {
            EXPECT_NE(errors.find("sahara, dmss, fastboot, normal, empty"), std::string::npos)
                << errors;
        }
    }
    // These flags must work without --root or --phones.
    for (const char* flag : {"--help", "-h", "--version"}) {
        ChildProcess sim(VARNEK_SIM_BINARY, {flag});
        EXPECT_EQ(sim.Wait(), 0) << flag;
    }
}

// The scaled reboot takes 100000 / 1000 = 100 ms of real time, well within the wait for one line.
TEST(VarnekSim, ClockScaleSpeedsTheRebootAndEventsTellIt) {
    ScratchFolder dir("vsimtest");
    std::string root = dir.path() + "/station";
    // 100 s off the bus at 1,000 times the speed.
    ChildProcess sim(VARNEK_SIM_BINARY, {"--root", root, "--phones", "dmss", "--reboot-ms",
                                         "100000", "--clock-scale", "1000", "--events"});
    // With --events, a phone present from the start is announced before ready, so the lines must
    // be read in this order.
    ASSERT_EQ(sim.NextLine(kLineMs), "up 1 dmss 2");
    ASSERT_EQ(sim.NextLine(kLineMs), "ready");
    host::Serial port(root + "/dev/ttyUSB0");
    // The programmer has to be running before the streaming hello and the reset that follow.
    ASSERT_TRUE(StartDmssProgrammer(port));
    // A missing reply becomes a single 0 byte, which fails the comparison without indexing an
    // empty optional.
    EXPECT_EQ(port.Exchange(host::StreamingHello()).value_or(Bytes{0})[0], 0x02);
    EXPECT_EQ(port.Exchange({0x0B}), Bytes{0x0C});
    EXPECT_EQ(sim.NextLine(kLineMs), "down 1 reset");
    // The phone comes back in fastboot, not in the mode it was started in, and the last number
    // moves from 2 to 3.
    EXPECT_EQ(sim.NextLine(kLineMs), "up 1 fastboot 3");
    EXPECT_EQ(host::Attribute(root, "1-1", "idVendor"), "18d1");
}

}  // namespace
}  // namespace simtest
