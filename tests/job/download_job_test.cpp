/*
 * Runs whole download jobs on their own thread and checks what they leave behind: result code,
 * table row, colour, log and slot fields. A test loads a download file into the station's
 * configuration, places a port in the slot, then starts the job and waits for its thread. Fastboot
 * ports lead to the fastboot stage, which tests replace with a lambda, and emergency ports lead to
 * loading a component. The slot and the station are shared with the job thread, so they must
 * outlive it.
 */
#include "app/job/download_job.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "app/job/colours.h"
#include "app/job/fastboot_step.h"
#include "app/job/position_slot.h"
#include "app/job/result_codes.h"
#include "platform/clock.h"
#include "platform/operator_prompt.h"
#include "tests/job/job_fixture.h"

namespace {

using jobtest::LogMessages;

constexpr const char* kSeparator = "++++++++++++++++++++++++++++++++++++++++++++++";

class DownloadJobTest : public jobtest::ScratchFixture {
  protected:
    void SetUp() override {
        // The base comes first because it sets dir_ and points HOME at the scratch folder, where
        // the logs go.
        ScratchFixture::SetUp();
        slot_.station = &hostStation_;
        slot_.info.positionIndex = 2;
        slot_.info.listRow = 0;
    }
    void TearDown() override {
        // The thread must be gone before HOME is restored and the slot and station are destroyed.
        ASSERT_TRUE(job::WaitForJobThread(slot_, 20000));
        ScratchFixture::TearDown();
    }
    void Place(int kind, std::uint16_t com) {
        discovery::PortInfo port;
        port.present = true;
        port.kind = kind;
        port.comNumber = com;
        if (kind == discovery::kPortKindFastboot)
            port.interfacePath = "/sys/bus/usb/devices/1-2:1.0";
        slot_.SetPortInfo(port);
    }
    // A failed ASSERT leaves only this helper, and the calling test still goes on to its own
    // checks.
    void RunToEnd() {
        ASSERT_TRUE(job::StartDownloadJob(slot_));
        ASSERT_TRUE(job::WaitForJobThread(slot_, 20000));
    }
    std::string Row() const { return table_.Text(0, job::ProgressTable::kColumnInfo); }

    job::PositionSlot slot_;
};

TEST_F(DownloadJobTest, FastbootPhoneWithoutFastbootImagesSucceedsAtOnce) {
    jobtest::LoadDownloadFile(hostStation_.config, dir_, {"2.0", "", {}, {}, {}});
    Place(discovery::kPortKindFastboot, 0);
    RunToEnd();

    EXPECT_EQ(slot_.info.resultCode, kResultDownloadSuccess);
    EXPECT_EQ(slot_.info.jobState, job::kJobEnded);
    EXPECT_EQ(slot_.emergencyPhase, 0);
    EXPECT_EQ(slot_.loader.Module(), nullptr);  // no component for a fastboot phone
    EXPECT_EQ(Row(), "Download Success");
    EXPECT_EQ(table_.Colour(0), job::kColourBlue);
    EXPECT_EQ(table_.Text(0, job::ProgressTable::kColumnPercent), "00:00");

    const auto lines = LogMessages(slot_.log.Path());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], kSeparator);
    EXPECT_EQ(lines[1], "Download Success");
    EXPECT_EQ(lines[2], "Elapse Time: 00:00");
    // The job has closed its log by the time its thread counts as finished.
    EXPECT_FALSE(slot_.log.IsOpen());
}

TEST_F(DownloadJobTest, ComponentThatCannotBeHadEndsWithCode3) {
    jobtest::LoadDownloadFile(hostStation_.config, dir_, {"1.0", "", {}, {}, {}});
    Place(discovery::kPortKindEmergency, 5);
    // Missing library, library without CreateObject, CreateObject without an object.
    for (const char* name :
         {"NoSuchComponent.dll", "varnek_test_no_export.dll", "varnek_test_null_component.dll"}) {
        hostStation_.hdlcComponent = name;
        // All three passes use the same slot, so a failed load must also leave it ready for
        // another start.
        RunToEnd();
        EXPECT_EQ(slot_.info.resultCode, kResultLoadComponentFail) << name;
        // The row shows this fixed file name whatever hdlcComponent was set to.
        EXPECT_EQ(Row(), "Can not load PcomVeltraHDLCPort.dll") << name;
        EXPECT_EQ(table_.Colour(0), job::kColourRed) << name;
        EXPECT_EQ(slot_.emergencyPhase, 0) << name;
        EXPECT_EQ(slot_.loader.Port(), nullptr) << name;
    }
}

TEST_F(DownloadJobTest, FastbootStageDecidesBetweenSuccessAndCode18) {
    jobtest::LoadDownloadFile(hostStation_.config, dir_,
                              {"", "", {}, {{"system", "0", "system", "system.img", ""}}, {}});
    Place(discovery::kPortKindFastboot, 0);
    for (bool stageResult : {false, true}) {
        // Atomic because the stage runs on the job's thread. The lambda holds references to these
        // locals, which is sound because RunToEnd waits for the thread before they go out of
        // scope.
        std::atomic<int> calls{0};
        std::atomic<int> phaseSeen{-1};
        hostStation_.fastbootStage = [&](job::PositionSlot& slot) {
            ++calls;
            phaseSeen = slot.emergencyPhase.load();
            EXPECT_EQ(slot.info.jobState, job::kJobRunning);
            // While the job runs, the result code holds this value as a placeholder; success or
            // failure replaces it at the end.
            EXPECT_EQ(slot.info.resultCode, kResultTotalDownloadCount);
            return stageResult;
        };
        RunToEnd();
        EXPECT_EQ(calls, 1);
        EXPECT_EQ(phaseSeen, 0);
        EXPECT_EQ(slot_.info.resultCode,
                  stageResult ? kResultDownloadSuccess : kResultFastbootFail);
        EXPECT_EQ(Row(), stageResult ? "Download Success" : "Download fastboot fail");
        EXPECT_EQ(table_.Colour(0), stageResult ? job::kColourBlue : job::kColourRed);
    }
}

TEST_F(DownloadJobTest, SecondStartIsRefusedWhileTheThreadLives) {
    jobtest::LoadDownloadFile(hostStation_.config, dir_,
                              {"", "", {}, {{"system", "0", "system", "system.img", ""}}, {}});
    Place(discovery::kPortKindFastboot, 0);
    std::mutex lock;
    std::condition_variable cv;
    bool release = false;
    // Blocking in the stage keeps the thread alive for as long as the test needs. The predicate
    // covers a release that is set before the wait begins, and spurious wakeups.
    hostStation_.fastbootStage = [&](job::PositionSlot&) {
        std::unique_lock<std::mutex> guard(lock);
        cv.wait(guard, [&] { return release; });
        return true;
    };
    ASSERT_TRUE(job::StartDownloadJob(slot_));
    // An abnormal removal sets the state back to idle while the thread still runs.
    slot_.info.jobState = job::kJobIdle;
    // The refusal rests on the living thread and not on jobState, which was just set to idle.
    // Going by the state alone would put two threads on one slot.
    EXPECT_FALSE(job::StartDownloadJob(slot_));
    // The stage is still blocked, so this short wait must run out and report false.
    EXPECT_FALSE(job::WaitForJobThread(slot_, 50));
    {
        // Setting the flag under the lock keeps the change from falling between the waiter's test
        // of it and its sleep, where the notification would be lost.
        std::lock_guard<std::mutex> guard(lock);
        release = true;
    }
    cv.notify_all();
    ASSERT_TRUE(job::WaitForJobThread(slot_, 20000));
    EXPECT_EQ(slot_.info.jobState, job::kJobEnded);
    // Replaced only after the thread has ended, since the job calls this function from there. The
    // last run checks just that the slot can start again, not its result.
    hostStation_.fastbootStage = nullptr;
    EXPECT_TRUE(job::StartDownloadJob(slot_));
    EXPECT_TRUE(job::WaitForJobThread(slot_, 20000));
}

TEST_F(DownloadJobTest, StartResetsTheFieldsOfTheLastJob) {
    jobtest::LoadDownloadFile(hostStation_.config, dir_, {"", "", {}, {}, {}});
    Place(discovery::kPortKindFastboot, 0);
    // Leftovers such as an earlier job could leave; the start must clear them even though this job
    // streams and maps nothing.
    slot_.bytesStreamed = 1234;
    slot_.imageMapping = std::make_unique<CFileMapping>();
    slot_.info.resultCode = kResultFastbootFail;
    RunToEnd();
    EXPECT_EQ(slot_.bytesStreamed, 0u);
    EXPECT_EQ(slot_.imageMapping, nullptr);
    EXPECT_EQ(slot_.mappedView, nullptr);
    EXPECT_EQ(slot_.info.resultCode, kResultDownloadSuccess);
    EXPECT_GT(slot_.startTime, 0);
    // A quick job can start and end at the same clock reading, so equal times are allowed.
    EXPECT_GE(slot_.endTime, slot_.startTime);
}

// Messages arrive on the job's thread, hence the lock. The test touches texts without it only
// while no job runs.
class RecordingPrompt : public platform::OperatorPrompt {
  public:
    void ShowMessage(const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock);
        texts.push_back(text);
    }
    std::mutex lock;
    std::vector<std::string> texts;
};

TEST_F(DownloadJobTest, ExceptionInAPortWaitIsShownAndEndsWithCode2) {
    Place(discovery::kPortKindEmergency, 5);
    hostStation_.hdlcComponent = "varnek_test_throwing_component.dll";
    platform::ManualClock clock;  // the waits' pauses pass at once
    hostStation_.UseClock(clock);
    RecordingPrompt prompt;
    hostStation_.UsePrompt(prompt);
    // The solution version picks the wait that is entered: 1.0 goes to WaitPortReady and 2.0 to
    // SaharaWaitPortReady. Both end with the same code and row text, so only the message tells
    // them apart.
    struct Case {
        const char* version;
        const char* message;
    } cases[] = {{"1.0", "Exceptional in WaitPortReady."},
                 {"2.0", "Exceptional in SaharaWaitPortReady."}};
    for (const Case& c : cases) {
        jobtest::LoadDownloadFile(hostStation_.config, dir_, {c.version, "", {}, {}, {}});
        // Cleared for each case, so the comparison below also proves that a job shows exactly one
        // message.
        prompt.texts.clear();
        RunToEnd();
        EXPECT_EQ(slot_.info.resultCode, kResultPortNotReady) << c.version;
        EXPECT_EQ(Row(), "Port isn't ready to download");
        EXPECT_EQ(prompt.texts, std::vector<std::string>{c.message});
    }
}

// Plain numbers instead of the constants, so renumbering a code fails here. The codes 30 and -1
// must give an empty string and not null, which EXPECT_STREQ tells apart.
TEST(ResultCodes, TextsOfTheFinalCodes) {
    EXPECT_STREQ(job::ResultCodeText(0), "Download Success");
    EXPECT_STREQ(job::ResultCodeText(2), "Port isn't ready to download");
    EXPECT_STREQ(job::ResultCodeText(3), "Can not load PcomVeltraHDLCPort.dll");
    EXPECT_STREQ(job::ResultCodeText(15), "Reboot Timeout");
    EXPECT_STREQ(job::ResultCodeText(17), "Download bootloader fail");
    EXPECT_STREQ(job::ResultCodeText(18), "Download fastboot fail");
    EXPECT_STREQ(job::ResultCodeText(20), "Total Download Count");
    EXPECT_STREQ(job::ResultCodeText(21), "Firehose configure fail");
    EXPECT_STREQ(job::ResultCodeText(28), "Firehose phone lost");
    EXPECT_STREQ(job::ResultCodeText(29), "Firehose image fail");
    EXPECT_STREQ(job::ResultCodeText(30), "");
    EXPECT_STREQ(job::ResultCodeText(-1), "");
}

}  // namespace
