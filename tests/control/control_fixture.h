#pragma once
// The download control over a virtual station in the test process: the station's phones, the
// positions found on it, device events polled from its tree, and a download load in a scratch
// folder. Host and phones run on one sped-up clock.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/download_control.h"
#include "app/job/progress_table.h"
#include "discovery/position_table.h"
#include "fastboot/engine.h"
#include "fastboot/stage.h"
#include "platform/clock.h"
#include "platform/device_events.h"
#include "platform/device_tree.h"
#include "platform/operator_prompt.h"
#include "sim/station.h"
#include "tests/emergency/station_fixture.h"
#include "tests/job/job_fixture.h"

namespace controltest {

using jobtest::Pattern;

// The station's clock runs this much faster than real time.
constexpr std::uint32_t kClockScale = emergencytest::kClockScale;
// Real time a run may take before the test calls it hung.
constexpr std::uint32_t kRunLimitMs = 60000;
// Every test's phones accept this much in one download: the large fastboot image of the full
// load goes in sparse parts.
constexpr std::uint64_t kMaxDownloadSize = 256 * 1024;

// The scan's pause after a job it started, held until the test lets it go: what happens
// meanwhile happens during the scan, however slow the machine. Every other wait runs on the
// fixture's clock as before.
constexpr std::uint32_t kHeldStaggerMs = 1237;

class HeldStaggerClock : public platform::Clock {
  public:
    explicit HeldStaggerClock(platform::Clock& inner) : inner_(inner) {}
    std::uint32_t TickCount() override { return inner_.TickCount(); }
    platform::WallTime Now() override { return inner_.Now(); }
    void Sleep(std::uint32_t ms) override {
        if (ms == kHeldStaggerMs) {
            std::unique_lock<std::mutex> guard(lock_);
            ++waiting_;
            changed_.notify_all();
            changed_.wait(guard, [this] { return open_; });
            return;
        }
        inner_.Sleep(ms);
    }
    // Waits until a pause is being held.
    bool WaitHeld(std::uint32_t timeoutMs) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [this] { return waiting_ > 0; });
    }
    // From now on no pause is held.
    void Open() {
        std::lock_guard<std::mutex> guard(lock_);
        open_ = true;
        changed_.notify_all();
    }

  private:
    platform::Clock& inner_;
    std::mutex lock_;
    std::condition_variable changed_;
    int waiting_ = 0;
    bool open_ = false;
};

class ControlFixture : public emergencytest::ScratchStationFixture {
  protected:
    void TearDown() override {
        held_.Open();  // a failed test must not leave a scan held
        if (control_) {
            control_->StopFollowingDeviceEvents();
            for (int i = 0; i < control_->PositionCount(); ++i)
                EXPECT_TRUE(job::WaitForJobThread(control_->Position(i), kRunLimitMs));
        }
        table_.SetObserver(nullptr);
        control_.reset();
        station_.Stop();
        ScratchStationFixture::TearDown();
    }

    void StartStation(const std::string& phones, const std::vector<std::string>& faults = {}) {
        sim::StationOptions options = StationOptionsFor(phones, faults);
        options.maxDownloadSize = kMaxDownloadSize;
        ASSERT_EQ(station_.Start(options), "");
    }

    // The window's start-up: the position table and the control, following the station's
    // device events.
    void MakeControl(ControlOptions options = {}) {
        discovery::PositionTable& table = hostStation_.positions;
        ASSERT_GT(discovery::BuildPositionTable(table, *hostTree_), 0);
        control_ = std::make_unique<DownloadControl>(hostStation_, table, options);
        ASSERT_TRUE(
            control_->FollowDeviceEvents(platform::MakePollingDeviceEvents(*hostTree_, 50)));
    }

    // A load for phones already in fastboot mode: one small fastboot image.
    void WriteFastbootLoad() {
        images_["fb.img"] = WriteImage("fb.img", Pattern(8 * 1024, 5));
        jobtest::DownloadFile file{"2.0", "", {}, {}, {}};
        file.fastboot.push_back({"boot", "0", "boot", "fb.img", ""});
        jobtest::LoadDownloadFile(hostStation_.config, loadDir_, file);
    }

    // The whole load: programmer, boot image, two user-defined partitions, and fastboot images
    // of which "system" is larger than the phones' download limit.
    // modemBytes sizes the first user-defined image, the emergency phase's largest.
    void WriteFullLoad(std::size_t modemBytes = 10 * 1024) {
        images_["prog.mbn"] = WriteImage(
            "prog.mbn", emergencytest::SaharaProgrammer(emergencytest::kSaharaImageId, 12000));
        images_["boot.img"] = WriteImage("boot.img", Pattern(6 * 1024, 2));
        images_["modem.bin"] = WriteImage("modem.bin", Pattern(modemBytes, 3));
        images_["persist.bin"] = WriteImage("persist.bin", Pattern(4 * 1024, 4));
        images_["fb.img"] = WriteImage("fb.img", Pattern(8 * 1024, 5));
        std::string system = Pattern(640 * 1024, 6);
        std::fill(system.begin() + 128 * 1024, system.begin() + 384 * 1024, '\0');
        images_["system.img"] = WriteImage("system.img", system);
        jobtest::DownloadFile file{"2.0", "", {}, {}, {}};
        file.bootloader.push_back({"prog", "0x08000000", "0xd", "prog.mbn", ""});
        file.bootloader.push_back({"boot", "0x0", "boot", "boot.img", ""});
        file.userDefined.push_back({"modem", "0", "u", "modem.bin", "modem"});
        file.userDefined.push_back({"persist", "0", "u", "persist.bin", "persist"});
        file.fastboot.push_back({"boot", "0", "boot", "fb.img", ""});
        file.fastboot.push_back({"system", "0", "system", "system.img", ""});
        jobtest::LoadDownloadFile(hostStation_.config, loadDir_, file);
    }

    // The record files of a phone of the full load and the images they must equal.
    static std::vector<std::pair<std::string, std::string>> FullLoadRecords(bool emergency) {
        std::vector<std::pair<std::string, std::string>> records = {
            {"fastboot-boot.img", "fb.img"}, {"fastboot-system.img", "system.img"}};
        if (emergency) {
            records.insert(records.end(), {{"programmer.bin", "prog.mbn"},
                                           {"stream-boot.bin", "boot.img"},
                                           {"stream-modem.bin", "modem.bin"},
                                           {"stream-persist.bin", "persist.bin"}});
        }
        return records;
    }

    // The phone's record file on port (1-based hub port as text).
    std::string Record(const std::string& port, const std::string& file) {
        return jobtest::ReadFile(station_.RecordFolder(port) + "/" + file);
    }

    DownloadControl& Control() { return *control_; }

    // The control to be made pauses after each job its scan starts until held_ is opened;
    // the station keeps its clock.
    void HoldScanStagger(ControlOptions& options) {
        options.jobStaggerMs = kHeldStaggerMs;
        hostStation_.UseClock(held_);
    }

    bool WaitForPhase(ControlPhase phase, std::uint32_t timeoutMs = kRunLimitMs) {
        return control_->WaitForState([phase](const ControlState& s) { return s.phase == phase; },
                                      timeoutMs);
    }

    // Waits until count jobs have been started and all of them have ended.
    bool WaitForJobsEnded(std::size_t count, std::uint32_t timeoutMs = kRunLimitMs) {
        return WaitUntil(
            [&] {
                const auto jobs = control_->Jobs();
                if (jobs.size() < count)
                    return false;
                for (const auto& job : jobs) {
                    if (!job.ended)
                        return false;
                }
                return true;
            },
            timeoutMs);
    }

    // Polls ready every 10 ms of real time.
    static bool WaitUntil(const std::function<bool()>& ready, std::uint32_t timeoutMs) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!ready()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    std::string Cell(int row, int column) const { return table_.Text(row, column); }
    std::string Info(int row) const { return Cell(row, job::ProgressTable::kColumnInfo); }
    std::vector<std::string> LogOf(int position) {
        return jobtest::LogMessages(control_->Position(position).log.Path());
    }

    HeldStaggerClock held_{clock_};
    std::unique_ptr<DownloadControl> control_;
};

}  // namespace controltest
