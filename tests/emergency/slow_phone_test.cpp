// A phone whose boot ROM takes seconds to answer is slow, not failed: its whole job succeeds,
// and no exchange gives up on an answer that was coming. Real time throughout: the component's
// serial time-outs are real, so only on the real clock do the host's waits meet a slow phone
// as they would on the bench. Small programmers keep each case to about ten seconds.

#include <gtest/gtest.h>

#include "dload/result_code.h"
#include "tests/emergency/station_fixture.h"
#include "tests/support/case_name.h"

namespace {

struct SlowCase {
    const char* name;
    const char* phones;
    emergencytest::LoadPlan load;
};

VARNEK_CASE_NAME(SlowCase)

class SlowPhoneTest : public emergencytest::StationFixture,
                      public ::testing::WithParamInterface<SlowCase> {
  protected:
    void SetUp() override {
        StationFixture::SetUp();
        RunOn(realClock_);
    }
    platform::ScaledClock realClock_{1};
};

TEST_P(SlowPhoneTest, FinishesItsJob) {
    const SlowCase& c = GetParam();
    // Every answer of the boot ROM 2.5 s late: DMSS acknowledgements, or the Sahara Hello,
    // read requests, end of transfer and the Done reply. The programmer answers at once.
    StartStation(c.phones, {"1:slowrom=2500"});
    ASSERT_TRUE(Slot(0).IsPresent());
    WriteLoad(c.load);
    RunJob(0);

    const std::vector<std::string> log = LogOf(0);
    std::string all;
    for (const auto& line : log)
        all += "  " + line + "\n";
    SCOPED_TRACE(all);
    EXPECT_EQ(Slot(0).info.resultCode, kResultDownloadSuccess);
    EXPECT_TRUE(Record(0, "programmer.bin") == images_["prog.mbn"]);
    EXPECT_TRUE(Record(0, "partition-table.bin") == images_["partition.bin"]);
    // The host's failure lines all start so; ChangeMode's answer is not waited for.
    for (const std::string& line : log) {
        if (line.find("ChangeMode") == std::string::npos) {
            EXPECT_NE(line.rfind("Execute", 0), 0u) << line;
        }
    }
}

const SlowCase kSlowCases[] = {
    {.name = "DmssBootRom",
     .phones = "dmss",
     .load = {.solutionVersion = "1.0", .programmerBytes = 1000, .secondImage = "partition"}},
    {.name = "SaharaBootRom",
     .phones = "sahara",
     .load = {.solutionVersion = "2.0", .programmerBytes = 4000, .secondImage = "partition"}},
};

INSTANTIATE_TEST_SUITE_P(Station, SlowPhoneTest, ::testing::ValuesIn(kSlowCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
