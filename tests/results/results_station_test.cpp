// Whole jobs on the virtual station, all at once and again on one position: the day's
// results file beside the positions' logs holds the header and exactly one correct line per
// job; without a writable log root the jobs run as they always do.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>

#include "app/job/result_codes.h"
#include "app/job/results_file.h"
#include "config/xml_checksum_stamp.h"
#include "fastboot/stage.h"
#include "platform/clock.h"
#include "tests/results/csv_reader.h"
#include "tests/stage/stage_fixture.h"

namespace {

namespace fs = std::filesystem;
using resultstest::CsvRecord;
using resultstest::ParseIsoTime;

// How a job left its position, taken when it ended.
struct EndedJob {
    int index = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::int32_t code = 0;
    discovery::PortInfo port;
};

std::int64_t WallSeconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               platform::SystemClock().Now().time_since_epoch())
        .count();
}

class ResultsStationTest : public stagetest::StageFixture {
  protected:
    // Gives the loaded download file a valid checksum and checks it, as the setting dialog
    // does before any job.
    std::uint32_t StampAndCheck() {
        const std::string path = loadDir_ + "/download.xml";
        std::string stamped, error;
        std::uint32_t checksum = 0;
        EXPECT_TRUE(StampChecksum(jobtest::ReadFile(path), stamped, checksum, error)) << error;
        jobtest::WriteFile(path, stamped);
        CDldXmlParser& parser = hostStation_.config.xmlParser;
        EXPECT_TRUE(parser.Load(path, error)) << error;
        EXPECT_TRUE(parser.VerifyChecksum(error)) << error;
        EXPECT_TRUE(parser.Parse(error)) << error;
        return checksum;
    }

    std::vector<EndedJob> RunTogether(const std::vector<int>& indexes) {
        for (int i : indexes)
            EXPECT_TRUE(job::StartDownloadJob(Slot(i))) << i;
        std::vector<EndedJob> ended;
        for (int i : indexes) {
            EXPECT_TRUE(job::WaitForJobThread(Slot(i), emergencytest::kJobLimitMs)) << i;
            const job::PositionSlot& s = Slot(i);
            ended.push_back({i, s.startTime, s.endTime, s.info.resultCode, s.GetPortInfo()});
        }
        return ended;
    }

    // The line of a job holds what the job did, each field read back as a spreadsheet would.
    void ExpectLineOf(const CsvRecord& record, const EndedJob& job, std::int32_t code,
                      const std::string& checksum) {
        SCOPED_TRACE("position " + std::to_string(job.index + 1) + ": " + record.raw);
        ASSERT_EQ(record.fields.size(), 11u);
        EXPECT_EQ(job.code, code);
        EXPECT_EQ(record.fields[0], std::to_string(job.index + 1));
        EXPECT_FALSE(job.port.hubPath.empty());
        EXPECT_EQ(record.fields[1], job.port.hubPath);
        EXPECT_EQ(record.fields[2], std::to_string(job.port.hubPort));
        if (code == kResultDownloadSuccess) {
            // The phone ended in fastboot mode: its interface, not its old COM port.
            EXPECT_EQ(job.port.kind, discovery::kPortKindFastboot);
            EXPECT_FALSE(job.port.interfacePath.empty());
            EXPECT_EQ(record.fields[3], job.port.interfacePath);
        } else {
            EXPECT_NE(job.port.comNumber, 0);
            EXPECT_EQ(record.fields[3], "COM" + std::to_string(job.port.comNumber));
        }
        EXPECT_EQ(record.fields[4], std::to_string(code));
        EXPECT_EQ(record.fields[5], job::ResultCodeText(code));
        EXPECT_EQ(ParseIsoTime(record.fields[6]), job.start) << record.fields[6];
        EXPECT_EQ(ParseIsoTime(record.fields[7]), job.end) << record.fields[7];
        EXPECT_GE(job.start, before_);
        EXPECT_LE(job.end, WallSeconds());
        EXPECT_EQ(record.fields[8], std::to_string(job.end - job.start));
        EXPECT_EQ(record.fields[9], loadDir_ + "/download.xml");
        EXPECT_EQ(record.fields[10], checksum);
    }

    std::int64_t before_ = WallSeconds();
};

TEST_F(ResultsStationTest, OneCorrectLinePerJobBesideTheLogs) {
    StartStation("sahara,sahara,fastboot,sahara", {"2:nak=6"});
    ASSERT_GE(count_, 4);
    WriteLoad({.solutionVersion = "2.0", .fastbootImages = true});
    const std::string checksum = FormatChecksum(StampAndCheck());
    const std::map<int, std::int32_t> codes = {{0, kResultDownloadSuccess},
                                               {1, kResultBootloaderFail},
                                               {2, kResultDownloadSuccess},
                                               {3, kResultDownloadSuccess}};

    const std::vector<EndedJob> together = RunTogether({0, 1, 2, 3});
    // Plugged in again as a phone in emergency mode, position 1 runs a second job.
    station_.Unplug(station_.Ports()[0]);
    ASSERT_EQ(station_.Plug(station_.Ports()[0], "sahara"), "");
    discovery::PortInfo again = Slot(0).GetPortInfo();
    ASSERT_TRUE(discovery::RefreshPortInfo(discovery::kRefreshEmergencyComPort, again, *hostTree_));
    Slot(0).SetPortInfo(again);
    const std::vector<EndedJob> second = RunTogether({0});

    // The file of the day, beside the logs of that day.
    const std::string folder = fs::path(Slot(0).log.Path()).parent_path();
    const std::string path = folder + "/" + job::kResultsFileName;
    const auto records = resultstest::ReadCsv(resultstest::ReadText(path));
    ASSERT_EQ(records.size(), 1u + together.size() + second.size());
    EXPECT_EQ(records[0].raw, job::ResultsHeader());

    // The jobs that ran together ended in any order; each left one line.
    for (const EndedJob& job : together) {
        const std::string position = std::to_string(job.index + 1);
        const auto line = std::find_if(records.begin() + 1, records.begin() + 5,
                                       [&](const CsvRecord& r) { return r.fields[0] == position; });
        ASSERT_NE(line, records.begin() + 5) << "no line of position " << position;
        EXPECT_EQ(std::count_if(records.begin() + 1, records.begin() + 5,
                                [&](const CsvRecord& r) { return r.fields[0] == position; }),
                  1);
        ExpectLineOf(*line, job, codes.at(job.index), checksum);
    }
    ExpectLineOf(records[5], second[0], kResultDownloadSuccess, checksum);

    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Pos1.txt", "Pos2.txt", "Pos3.txt", "Pos4.txt",
                                               "results.csv"}));
    EXPECT_TRUE(prompt_.Texts().empty());
}

TEST_F(ResultsStationTest, JobsRunAsBeforeWithoutAWritableLogRoot) {
    jobtest::WriteFile(dir_ + "/plain", "not a folder");
    setenv("HOME", (dir_ + "/plain").c_str(), 1);  // the fixture puts HOME back
    StartStation("sahara,fastboot");
    WriteLoad({.solutionVersion = "2.0", .fastbootImages = true});
    StampAndCheck();

    const std::vector<EndedJob> ended = RunTogether({0, 1});
    for (const EndedJob& job : ended) {
        SCOPED_TRACE(job.index);
        EXPECT_EQ(job.code, kResultDownloadSuccess);
        EXPECT_EQ(table_.Text(job.index, job::ProgressTable::kColumnInfo), "Download Success");
        EXPECT_EQ(Slot(job.index).info.jobState, job::kJobEnded);
    }
    for (const auto& entry : fs::recursive_directory_iterator(dir_))
        EXPECT_NE(entry.path().filename(), job::kResultsFileName) << entry.path();
    EXPECT_TRUE(prompt_.Texts().empty());
}

}  // namespace
