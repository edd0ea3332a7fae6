// A firehose phone with no tty plugged in during a run: the device events find it by its bulk
// interface and the control downloads it at once, like any emergency-download phone.

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "app/job/result_codes.h"
#include "sim/firehose_sample.h"
#include "tests/control/control_fixture.h"

namespace {

constexpr std::uint32_t kRunLimitMs = 300000;

class FirehoseControlTest : public controltest::ControlFixture {};

TEST_F(FirehoseControlTest, PhoneWithoutTtyPluggedInDuringARunIsDownloaded) {
    std::string error;
    ASSERT_TRUE(sim::WriteFirehoseSampleLoad(loadDir_, &error)) << error;
    const std::string xml = loadDir_ + "/download.xml";
    DownloadConfig& config = hostStation_.config;
    ASSERT_TRUE(config.xmlParser.Load(xml, error) && config.xmlParser.Parse(error)) << error;
    config.xmlPath = xml;
    StartStation("firehose,empty");
    MakeControl();
    ASSERT_TRUE(Control().ScanAndDownload());
    ASSERT_TRUE(WaitForJobsEnded(1, kRunLimitMs));

    // The row names the bulk interface while the job runs; once the phone has reset and left,
    // the row may show something else, so the name is watched for rather than read at the end.
    auto namedUsb = std::make_shared<std::atomic<bool>>(false);
    table_.SetObserver([this, namedUsb](int row) {
        if (row == 1 && table_.Text(row, job::ProgressTable::kColumnCom) == "QDLoader USB")
            *namedUsb = true;
    });
    ASSERT_EQ(station_.Plug("2", "firehoseusb"), "");
    ASSERT_TRUE(WaitForJobsEnded(2, kRunLimitMs));
    const auto jobs = Control().Jobs();
    ASSERT_EQ(jobs.size(), 2u);
    for (const auto& job : jobs)
        EXPECT_EQ(job.resultCode, kResultDownloadSuccess) << job::ResultCodeText(job.resultCode);
    EXPECT_EQ(jobs[1].portAtStart.kind, discovery::kPortKindEmergency);
    EXPECT_EQ(jobs[1].portAtStart.comNumber, 0);
    EXPECT_FALSE(jobs[1].portAtStart.interfacePath.empty());
    EXPECT_TRUE(*namedUsb);
    for (const char* port : {"1", "2"}) {
        EXPECT_TRUE(
            sim::CheckStorage(xml, sim::StorageLayout{}, station_.RecordFolder(port), &error))
            << port << ": " << error;
    }
}

}  // namespace
