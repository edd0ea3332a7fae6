// Two stations in one process, each over its own virtual phones below its own device root,
// with its own positions, rows, fastboot plan, logs, clock and prompt, downloading at the same
// time. The phones
// are in fastboot mode: the HDLC component finds a COM port below the process's device root, so an
// emergency phone of a second root cannot be reached from the same process.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/download_control.h"
#include "app/job/download_job.h"
#include "app/job/station.h"
#include "discovery/position_table.h"
#include "fastboot/engine.h"
#include "platform/clock.h"
#include "platform/device_tree.h"
#include "sim/station.h"
#include "tests/control/control_fixture.h"

namespace {

using controltest::kRunLimitMs;
using jobtest::Pattern;

// Time running as the fixture's sped-up clock does, whose wall clock reads a day of its own
// from noon on: a station's day folder and its jobs' start times show whose clock it read.
class DayClock : public platform::Clock {
  public:
    DayClock(platform::Clock& ticks, int year, int month, int day) : ticks_(ticks) {
        std::tm noon{};
        noon.tm_year = year - 1900;
        noon.tm_mon = month - 1;
        noon.tm_mday = day;
        noon.tm_hour = 12;
        noon.tm_isdst = -1;
        noon_ = std::chrono::system_clock::from_time_t(std::mktime(&noon));
        char folder[16];
        std::snprintf(folder, sizeof folder, "%04d-%02d-%02d", year, month, day);
        dayFolder_ = folder;
    }
    std::uint32_t TickCount() override { return ticks_.TickCount(); }
    void Sleep(std::uint32_t ms) override { ticks_.Sleep(ms); }
    platform::WallTime Now() override {
        return noon_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::steady_clock::now() - start_);
    }
    // The log day folder's name, and whether a time falls on the day's afternoon.
    const std::string& DayFolder() const { return dayFolder_; }
    bool OnTheDay(platform::WallTime t) const {
        return t >= noon_ && t < noon_ + std::chrono::hours(12);
    }

  private:
    platform::Clock& ticks_;
    platform::WallTime noon_;
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::string dayFolder_;
};

// One station of the test: its clock and prompt, its virtual phones, its tree, its station
// object, its positions and its control. Members go in reverse order, so the control is gone
// before the phones, and the phones before their clock.
struct Side {
    Side(const std::string& root, const std::string& phones, std::uint64_t limit,
         platform::Clock& ticks, int year, int month, int day)
        : clock(ticks, year, month, day) {
        sim::StationOptions options;
        options.root = root;
        options.phones = phones;
        options.maxDownloadSize = limit;
        options.clock = &clock;
        error = phones_.Start(options);
        if (!error.empty())
            return;
        tree = platform::MakeSysfsDeviceTree(root);
        logRoot = root + "/logs/";
        station = std::make_unique<job::Station>(*tree, logRoot);
        station->UseClock(clock);
        station->UsePrompt(prompt);
        discovery::BuildPositionTable(table, *tree);
        control = std::make_unique<DownloadControl>(*station, table);
    }
    ~Side() {
        control.reset();
        phones_.Stop();
    }
    bool AllEnded(std::size_t count) {
        const std::vector<JobRecord> jobs = control->Jobs();
        if (jobs.size() < count)
            return false;
        for (const JobRecord& job : jobs) {
            if (!job.ended)
                return false;
        }
        return true;
    }
    std::string Record(int position, const std::string& file) const {
        return jobtest::ReadFile(phones_.RecordFolder(phones_.Ports()[position]) + "/" + file);
    }
    // Whether the station's day folder below its own log root holds the file.
    bool HasDayFile(const std::string& name) const {
        std::error_code ec;
        for (const auto& day : std::filesystem::directory_iterator(logRoot, ec)) {
            if (day.is_directory(ec) && std::filesystem::exists(day.path() / name, ec))
                return true;
        }
        return false;
    }

    DayClock clock;
    emergencytest::RecordingPrompt prompt;
    std::string error;
    std::string logRoot;
    sim::Station phones_;
    std::unique_ptr<platform::DeviceTree> tree;
    std::unique_ptr<job::Station> station;
    discovery::PositionTable table;
    std::unique_ptr<DownloadControl> control;
};

class TwoStations : public controltest::ControlFixture {};

TEST_F(TwoStations, DownloadAtOnceEachWithItsOwnPhonesRowsPlanAndFile) {
    images_["fb.img"] = WriteImage("fb.img", Pattern(8 * 1024, 5));
    images_["system.img"] = WriteImage("system.img", Pattern(640 * 1024, 6));

    // The phones of the two stations report different limits: each plan must hold its own.
    // Each runs on its own clock, whose wall time is on a day of its own.
    Side first(dir_ + "/first", "fastboot,fastboot", 128 * 1024, clock_, 2031, 3, 4);
    ASSERT_EQ(first.error, "");
    Side second(dir_ + "/second", "fastboot,fastboot,fastboot", 1024 * 1024, clock_, 2032, 5, 6);
    ASSERT_EQ(second.error, "");
    // And each its own download file: the second's has no boot image.
    jobtest::DownloadFile both{"2.0", "", {}, {}, {}};
    both.fastboot.push_back({"boot", "0", "boot", "fb.img", ""});
    both.fastboot.push_back({"system", "0", "system", "system.img", ""});
    jobtest::DownloadFile systemOnly{"2.0", "", {}, {}, {}};
    systemOnly.fastboot.push_back({"system", "0", "system", "system.img", ""});
    jobtest::LoadDownloadFile(first.station->config, loadDir_, both, "first.xml");
    jobtest::LoadDownloadFile(second.station->config, loadDir_, systemOnly, "second.xml");
    ASSERT_EQ(first.control->PositionCount(), 2);
    ASSERT_EQ(second.control->PositionCount(), 3);

    ASSERT_TRUE(first.control->ScanAndDownload());
    ASSERT_TRUE(second.control->ScanAndDownload());
    ASSERT_TRUE(WaitUntil([&] { return first.AllEnded(2) && second.AllEnded(3); }, kRunLimitMs));

    for (Side* side : {&first, &second}) {
        SCOPED_TRACE(side == &first ? "first station" : "second station");
        const std::vector<JobRecord> jobs = side->control->Jobs();
        ASSERT_EQ(jobs.size(), static_cast<std::size_t>(side->control->PositionCount()));
        for (const JobRecord& job : jobs) {
            SCOPED_TRACE(job.position);
            EXPECT_EQ(job.resultCode, kResultDownloadSuccess);
            EXPECT_TRUE(side->clock.OnTheDay(job.started)) << "started on its station's clock";
            EXPECT_TRUE(side->clock.OnTheDay(job.finished));
            const int row = side->control->Position(job.position).info.listRow;
            EXPECT_EQ(side->station->progress.Text(row, job::ProgressTable::kColumnInfo),
                      "Download Success");
            EXPECT_TRUE(side->Record(job.position, "fastboot-boot.img") ==
                        (side == &first ? images_["fb.img"] : std::string()));
            EXPECT_TRUE(side->Record(job.position, "fastboot-system.img") == images_["system.img"]);
        }
        // No row beyond the station's own phones was written.
        EXPECT_EQ(side->station->progress.Text(side->control->PositionCount(),
                                               job::ProgressTable::kColumnInfo),
                  "");
    }
    // Each position's log and the results file are the station's own, below its log root.
    for (Side* side : {&first, &second}) {
        SCOPED_TRACE(side == &first ? "first station's logs" : "second station's logs");
        const int count = side->control->PositionCount();
        const std::string day = side->logRoot + side->clock.DayFolder() + "/";
        for (int p = 0; p < count; ++p) {
            ASSERT_TRUE(job::WaitForJobThread(side->control->Position(p), kRunLimitMs));
            EXPECT_TRUE(side->HasDayFile("Pos" + std::to_string(p + 1) + ".txt")) << p;
            EXPECT_TRUE(std::filesystem::exists(day + "Pos" + std::to_string(p + 1) + ".txt"))
                << "the day of its station's clock: " << p;
        }
        EXPECT_FALSE(side->HasDayFile("Pos" + std::to_string(count + 1) + ".txt"));
        EXPECT_TRUE(side->HasDayFile("results.csv"));
        EXPECT_TRUE(std::filesystem::exists(day + "results.csv"));
    }
    EXPECT_EQ(first.station->fastboot.maxDownloadSize.load(), 128 * 1024);
    EXPECT_EQ(second.station->fastboot.maxDownloadSize.load(), 1024 * 1024);
    auto parts = [](const job::Station& station) {
        int count = 0;
        for (const auto& action : station.fastboot.queue)
            count += action->kind == fastboot::FastbootActionKind::kSparseDownload;
        return count;
    };
    EXPECT_GT(parts(*first.station), parts(*second.station)) << "split for its own limit";
    EXPECT_TRUE(first.prompt.Texts().empty());
    EXPECT_TRUE(second.prompt.Texts().empty());

    for (Side* side : {&first, &second}) {
        ASSERT_TRUE(side->control->StopAndRemove());
        ASSERT_TRUE(side->control->WaitForState(
            [](const ControlState& s) { return s.phase == ControlPhase::kIdle; }, kRunLimitMs));
    }
}

}  // namespace
