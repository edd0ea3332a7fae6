// The station check on a running virtual station: the phones' ptys and sockets as varnek-sim
// makes them.
#include <gtest/gtest.h>

#include <string>

#include "app/doctor/station_check.h"
#include "station_fixture.h"
#include "tests/support/child_process.h"

namespace {

using doctor::Severity;

// Starts the simulator with two phones and one empty position, then runs the real check on the
// tree it makes. The empty position must not yield an access finding, hence two findings for three
// entries.
TEST(StationCheckOnVirtualStation, FindsThePhonesAndOpensTheirNodes) {
    doctor_test::TempTree host;
    doctor_test::TempTree station;
    ChildProcess sim(VARNEK_SIM_BINARY, {"--root", station.Root(), "--phones",
                                         "sahara,fastboot,empty", "--hub-ports", "4"});
    // The check reads the tree as it stands, so it has to wait until the simulator reports that it
    // is ready.
    ASSERT_TRUE(sim.WaitForOutput("ready\n", ChildProcess::kEndMs)) << sim.Err();

    auto options = doctor_test::FixtureOptions(host, station);
    options.virtualStation = true;
    // Replaces the fixture's component path, which was only named, with a folder of the test
    // build.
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
    // The four positions come from --hub-ports 4, not from the number of phones.
    EXPECT_EQ(positions[0].what, "4 positions on 1 hub (root hubs included)");
    // Only the missing download file is left to warn about.
    EXPECT_EQ(doctor::ExitCodeFor(findings), 0) << doctor::FormatFindings(findings);
    // Ends the simulator in an orderly way, so its exit status can be checked as well.
    sim.WriteLine("quit");
    EXPECT_EQ(sim.Wait(), 0) << sim.Err();
}

}  // namespace
