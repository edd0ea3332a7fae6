// varnek-sim as a separate process, driven the way integration tests and operators drive it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "station_fixture.h"
#include "tests/support/case_name.h"

namespace simtest {
namespace {

using host::Bytes;

class Process {
  public:
    explicit Process(const std::vector<std::string>& args) {
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
            ::pipe2(err, O_CLOEXEC) != 0) {
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            std::vector<char*> argv;
            std::string program = VARNEK_SIM_BINARY;
            argv.push_back(program.data());
            std::vector<std::string> copy = args;
            for (auto& a : copy)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        stderr_ = err[0];
    }
    ~Process() {
        CloseInput();
        if (pid_ > 0 && !reaped_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (int fd : {stdout_, stderr_}) {
            if (fd >= 0)
                ::close(fd);
        }
    }

    void Send(const std::string& line) {
        std::string text = line + "\n";
        EXPECT_EQ(::write(stdin_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseInput() {
        if (stdin_ >= 0)
            ::close(stdin_);
        stdin_ = -1;
    }
    // The next stdout line, or empty after timeoutMs.
    std::string Line(int timeoutMs = 5000) {
        for (;;) {
            auto end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                return line;
            }
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return "";
            char chunk[512];
            ssize_t n = ::read(stdout_, chunk, sizeof chunk);
            if (n <= 0)
                return "";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    std::string Errors() {
        std::string text;
        char chunk[512];
        ssize_t n;
        while ((n = ::read(stderr_, chunk, sizeof chunk)) > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        return text;
    }
    void Signal(int signal) { ::kill(pid_, signal); }
    // Exit status, or -1 when the process did not end within timeoutMs.
    int Wait(int timeoutMs = 5000) {
        for (int waited = 0; waited < timeoutMs; waited += 10) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

  private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int stdin_ = -1, stdout_ = -1, stderr_ = -1;
    std::string buffer_;
};

TEST(VarnekSim, IndependentHostReadsHelloAndFlashesOverTheNamedSocket) {
    ScratchFolder dir("vsimtest");
    std::string root = dir.path() + "/station";
    Process sim({"--root", root, "--phones", "sahara,dmss,fastboot,normal"});
    ASSERT_EQ(sim.Line(), "ready");

    host::Serial tty(root + "/dev/ttyUSB0");
    Bytes hello = tty.Read(48, 3000);
    ASSERT_EQ(hello.size(), 48u);
    EXPECT_EQ(host::Word(hello, 0), 1u);
    EXPECT_EQ(host::Word(hello, 1), 48u);

    std::string socket = host::ReadFile(root + "/sys/bus/usb/devices/1-3:1.0/varnek_socket");
    host::Fastboot link(socket);
    ASSERT_TRUE(link.Ok()) << socket;
    EXPECT_EQ(link.Command("getvar:max-download-size").substr(0, 4), "OKAY");
    Bytes boot = host::RandomBytes(300000, 31);
    EXPECT_EQ(link.Download(boot), "OKAY");
    EXPECT_EQ(link.Command("flash:boot"), "OKAY");
    EXPECT_EQ(host::ReadFile(root + "/phones/3/fastboot-boot.img"),
              std::string(boot.begin(), boot.end()));

    sim.Send("unplug 4");
    EXPECT_EQ(sim.Line(), "unplugged 4");
    EXPECT_FALSE(host::Exists(root + "/sys/bus/usb/devices/1-4"));
    sim.Send("plug 4 dmss");
    EXPECT_EQ(sim.Line(), "plugged 4 dmss");
    EXPECT_EQ(host::Attribute(root, "1-4", "idProduct"), "9008");
    sim.Send("plug 4 dmss");
    EXPECT_EQ(sim.Line().rfind("error: ", 0), 0u);
    sim.Send("quit");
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

TEST_P(VarnekSimEnds, CleanlyRemovingItsTree) {
    ScratchFolder dir("vsimtest");
    std::string root = dir.path() + "/station";
    Process sim({"--root", root, "--phones", "sahara,fastboot"});
    ASSERT_EQ(sim.Line(), "ready");
    host::Serial open(root + "/dev/ttyUSB0");  // a host still holding a port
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
    for (std::vector<std::string> args :
         {std::vector<std::string>{"--phones", "sahara"},
          {"--root", "/tmp/x"},
          {"--root", "/tmp/x", "--phones", "sahara", "--hub-ports", "0"},
          {"--root", "/tmp/x", "--phones", "sahara", "--frobnicate", "1"},
          {"--root", "/tmp/x", "--phones", "sahara,frob"}}) {
        // One line: the program, the problem, the phone kinds there are, and where help is.
        Process sim(args);
        EXPECT_EQ(sim.Wait(), 2) << args.back();
        const std::string errors = sim.Errors();
        EXPECT_EQ(errors.rfind("varnek-sim: ", 0), 0u) << errors;
        EXPECT_EQ(errors.find('\n'), errors.size() - 1) << errors;
        EXPECT_NE(errors.find("varnek-sim --help"), std::string::npos) << errors;
        if (args.back() != "1") {
            EXPECT_NE(errors.find("sahara, dmss, fastboot, normal, empty"), std::string::npos)
                << errors;
        }
    }
    for (const char* flag : {"--help", "-h", "--version"}) {
        Process sim({flag});
        EXPECT_EQ(sim.Wait(), 0) << flag;
    }
}

TEST(VarnekSim, ClockScaleSpeedsTheRebootAndEventsTellIt) {
    ScratchFolder dir("vsimtest");
    std::string root = dir.path() + "/station";
    // 100 s off the bus at 1,000 times the speed.
    Process sim({"--root", root, "--phones", "dmss", "--reboot-ms", "100000", "--clock-scale",
                 "1000", "--events"});
    ASSERT_EQ(sim.Line(), "up 1 dmss 2");
    ASSERT_EQ(sim.Line(), "ready");
    host::Serial port(root + "/dev/ttyUSB0");
    ASSERT_TRUE(StartDmssProgrammer(port));
    EXPECT_EQ(port.Exchange(host::StreamingHello()).value_or(Bytes{0})[0], 0x02);
    EXPECT_EQ(port.Exchange({0x0B}), Bytes{0x0C});
    EXPECT_EQ(sim.Line(), "down 1 reset");
    EXPECT_EQ(sim.Line(10000), "up 1 fastboot 3");
    EXPECT_EQ(host::Attribute(root, "1-1", "idVendor"), "18d1");
}

}  // namespace
}  // namespace simtest
