// The station check on a running virtual station: the phones' ptys and sockets as varnek-sim
// makes them.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "app/doctor/station_check.h"
#include "station_fixture.h"

namespace {

using doctor::Severity;

// varnek-sim as a child process: started, waited for until it prints "ready", told to quit.
class SimProcess {
  public:
    SimProcess(const std::string& root, const std::string& phones) {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::execl(VARNEK_SIM_BINARY, "varnek-sim", "--root", root.c_str(), "--phones",
                    phones.c_str(), "--hub-ports", "4", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
    }
    ~SimProcess() {
        if (stdin_ >= 0) {
            (void)!::write(stdin_, "quit\n", 5);
            ::close(stdin_);
        }
        if (pid_ > 0) {
            for (int i = 0; i < 100 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) {
                ::usleep(50 * 1000);
            }
            if (::waitpid(pid_, nullptr, WNOHANG) == 0) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        if (stdout_ >= 0)
            ::close(stdout_);
    }
    SimProcess(const SimProcess&) = delete;
    SimProcess& operator=(const SimProcess&) = delete;

    // True once "ready" was printed, within about timeoutMs.
    bool WaitReady(int timeoutMs) {
        std::string seen;
        while (seen.find("ready\n") == std::string::npos) {
            pollfd p{stdout_, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return false;
            char buf[256];
            ssize_t n = ::read(stdout_, buf, sizeof buf);
            if (n <= 0)
                return false;
            seen.append(buf, static_cast<std::size_t>(n));
        }
        return true;
    }

  private:
    pid_t pid_ = -1;
    int stdin_ = -1;
    int stdout_ = -1;
};

TEST(StationCheckOnVirtualStation, FindsThePhonesAndOpensTheirNodes) {
    doctor_test::TempTree host;
    doctor_test::TempTree station;
    SimProcess sim(station.Root(), "sahara,fastboot,empty");
    ASSERT_TRUE(sim.WaitReady(20000));

    auto options = doctor_test::FixtureOptions(host, station);
    options.virtualStation = true;
    options.componentFolder = FAKE_COMPONENT_DIR "/good";
    auto findings = doctor::StationCheck(options).Run();

    auto access = doctor_test::Of(findings, "access");
    ASSERT_EQ(access.size(), 2u);
    for (const auto& f : access) {
        EXPECT_EQ(f.severity, Severity::Ok) << f.what << " / " << f.fix;
    }
    EXPECT_NE(access[0].what.find("emergency download phone at 1-1: " + station.Path("dev/")),
              std::string::npos)
        << access[0].what;
    EXPECT_NE(access[1].what.find("fastboot phone at 1-2: "), std::string::npos) << access[1].what;
    auto positions = doctor_test::Of(findings, "positions");
    ASSERT_EQ(positions.size(), 1u);
    EXPECT_EQ(positions[0].what, "4 positions on 1 hub (root hubs included)");
    // Only the missing download file is left to warn about.
    EXPECT_EQ(doctor::ExitCodeFor(findings), 0) << doctor::FormatFindings(findings);
}

}  // namespace
