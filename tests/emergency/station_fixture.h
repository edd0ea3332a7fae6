#pragma once
// A virtual station in the test process, the positions found on it, and a download load in a
// scratch folder. Host and phones run on one sped-up clock.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "app/job/download_job.h"
#include "app/job/position_slot.h"
#include "app/job/progress_table.h"
#include "app/job/station.h"
#include "discovery/port_enumeration.h"
#include "discovery/position_table.h"
#include "fastboot/engine.h"
#include "fastboot/stage.h"
#include "platform/clock.h"
#include "platform/diagnostics.h"
#include "platform/operator_prompt.h"
#include "sim/station.h"
#include "tests/job/job_fixture.h"

namespace emergencytest {

// Host pauses, time-outs and the phones' delays all run this much faster than real time.
// The component's own serial time-outs stay real. At 20 the 4.6 s write time-out of a 512-byte
// fastboot transfer was 230 ms of real time, which a virtual phone on a loaded 2-core machine
// did not always meet; at 10 it is 460 ms. Sanitized builds run host and phones several times
// slower, so their clock is sped up less.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::uint32_t kClockScale = 4;
#else
constexpr std::uint32_t kClockScale = 10;
#endif
// Real time a whole job may take before the test calls it hung.
constexpr std::uint32_t kJobLimitMs = 60000;

class RecordingPrompt : public platform::OperatorPrompt {
  public:
    void ShowMessage(const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        texts_.push_back(text);
    }
    std::vector<std::string> Texts() const {
        std::lock_guard<std::mutex> guard(lock_);
        return texts_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<std::string> texts_;
};

// Every diagnostic line of the positions, with the position it names.
class RecordingDiagnostics : public platform::Diagnostics {
  public:
    struct Entry {
        int position;
        std::string text;
    };
    void Line(int position, const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.push_back({position, text});
    }
    std::vector<Entry> Entries() const {
        std::lock_guard<std::mutex> guard(lock_);
        return entries_;
    }

  private:
    mutable std::mutex lock_;
    std::vector<Entry> entries_;
};

// Where the test load puts the programmer (and so the user images) and the boot image.
constexpr const char* kProgrammerAddress = "0x08000000";
constexpr const char* kBootAddress = "0x00200000";

// What the virtual Sahara boot ROMs ask for.
constexpr std::uint32_t kSaharaImageId = 13;

// A programmer the virtual Sahara ROM accepts: a 40-byte header naming the image and the
// length of what follows, then the body.
inline std::string SaharaProgrammer(std::uint32_t id, std::size_t body) {
    std::string bytes = jobtest::Pattern(40 + body, 7);
    auto put = [&](std::size_t at, std::uint32_t v) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = static_cast<char>(v >> (8 * i));
    };
    put(0, id);
    put(16, static_cast<std::uint32_t>(body));
    return bytes;
}

// The load of a test: a programmer (Sahara for solution version "2.0", else 2,500 bytes for
// DMSS), bootloader image 1 (a boot image of 5 KB and 7 bytes below images/, or a partition
// table of 600 bytes when named "partition"), user-defined images of the given sizes with
// payloads part0, part1, ..., and one fastboot image if asked.
struct LoadPlan {
    const char* solutionVersion = "2.0";
    // The programmer file's size in bytes (at least 40 for Sahara); 0: as above.
    std::size_t programmerBytes = 0;
    const char* solutionType = "";
    const char* secondImage = "boot";
    std::vector<std::size_t> userImages = {};
    bool fastbootImages = false;
    // Changes to the download file before it is loaded.
    std::function<void(jobtest::DownloadFile&)> edit = nullptr;
};

// The scratch station every station test starts from: the device root below the scratch
// folder (the station itself is started by the test), an empty load folder, the recording
// prompt, and the sped-up clock.
class ScratchStationFixture : public jobtest::ScratchFixture {
  protected:
    void SetUp() override {
        ScratchFixture::SetUp();
        oldRoot_ = getenv("VARNEK_DEVICE_ROOT") ? getenv("VARNEK_DEVICE_ROOT") : "";
        stationRoot_ = dir_ + "/station";
        loadDir_ = dir_ + "/load";
        ASSERT_EQ(::mkdir(loadDir_.c_str(), 0755), 0);
        setenv("VARNEK_DEVICE_ROOT", stationRoot_.c_str(), 1);
        hostStation_.UsePrompt(prompt_);
        RunOn(clock_);
    }
    // Runs after the derived fixture has stopped its jobs and the station.
    void TearDown() override {
        if (oldRoot_.empty()) {
            unsetenv("VARNEK_DEVICE_ROOT");
        } else {
            setenv("VARNEK_DEVICE_ROOT", oldRoot_.c_str(), 1);
        }
        ScratchFixture::TearDown();
    }

    // A station below stationRoot_ with these phones and faults.
    sim::StationOptions StationOptionsFor(const std::string& phones,
                                          const std::vector<std::string>& faults) const {
        sim::StationOptions options;
        options.root = stationRoot_;
        options.clock = phonesClock_;
        options.phones = phones;
        options.faults = faults;
        return options;
    }

    std::string WriteImage(const std::string& name, const std::string& bytes) {
        jobtest::WriteFile(loadDir_ + "/" + name, bytes);
        return bytes;
    }

    // The host station and the virtual phones both run on clock (which outlives them); set
    // before the station starts.
    void RunOn(platform::Clock& clock) {
        hostStation_.UseClock(clock);
        phonesClock_ = &clock;
    }

    platform::ScaledClock clock_{kClockScale};
    platform::Clock* phonesClock_ = &clock_;
    RecordingPrompt prompt_;
    sim::Station station_;  // the virtual phones
    std::map<std::string, std::string> images_;
    std::string stationRoot_;
    std::string loadDir_;
    std::string oldRoot_;
};

class StationFixture : public ScratchStationFixture {
  protected:
    void TearDown() override {
        if (slots_) {
            for (int i = 0; i < count_; ++i)
                EXPECT_TRUE(job::WaitForJobThread(slots_[i], kJobLimitMs));
        }
        slots_.reset();  // releases the component objects before the station goes
        station_.Stop();
        ScratchStationFixture::TearDown();
    }

    // Starts the station and finds its phones as a scan does: every position with a phone
    // gets a row (its index) and shows "Ready".
    void StartStation(const std::string& phones, const std::vector<std::string>& faults = {}) {
        StartStation(StationOptionsFor(phones, faults));
    }
    void StartStation(const sim::StationOptions& options) {
        const std::string error = station_.Start(options);
        ASSERT_EQ(error, "");
        discovery::PositionTable& table = hostStation_.positions;
        ASSERT_GT(discovery::BuildPositionTable(table, *hostTree_), 0);
        ASSERT_TRUE(discovery::ScanPorts(table, *hostTree_));
        count_ = static_cast<int>(table.size());
        slots_ = job::AllocatePositions(count_, hostStation_);
        for (int i = 0; i < count_; ++i) {
            if (!table[i].present)
                continue;
            slots_[i].SetPortInfo(table[i]);
            slots_[i].info.listRow = i;
            slots_[i].diagnostics = &diagnostics_;
        }
    }

    job::PositionSlot& Slot(int index) { return slots_[index]; }

    RecordingDiagnostics diagnostics_;  // outlives the positions

    void LoadFile(const jobtest::DownloadFile& file) {
        jobtest::LoadDownloadFile(hostStation_.config, loadDir_, file);
    }

    // Writes the load and the download file naming it; images_ keeps every image's bytes.
    void WriteLoad(const LoadPlan& s) {
        const bool sahara = std::string(s.solutionVersion) == "2.0";
        const std::size_t programmer = s.programmerBytes != 0 ? s.programmerBytes
                                       : sahara               ? 40 + 10000
                                                              : 2500;
        images_["prog.mbn"] =
            WriteImage("prog.mbn", sahara ? SaharaProgrammer(kSaharaImageId, programmer - 40)
                                          : jobtest::Pattern(programmer, 1));
        images_["boot.img"] = jobtest::Pattern(5 * 1024 + 7, 2);
        images_["partition.bin"] = WriteImage("partition.bin", jobtest::Pattern(600, 3));
        ::mkdir((loadDir_ + "/images").c_str(), 0755);
        jobtest::WriteFile(loadDir_ + "/images/boot.img", images_["boot.img"]);

        jobtest::DownloadFile file{s.solutionVersion, s.solutionType, {}, {}, {}};
        file.bootloader.push_back(
            {"prog", kProgrammerAddress, sahara ? "0xd" : "MPRG", "prog.mbn", ""});
        const bool partition = std::string(s.secondImage) == "partition";
        // Distinct addresses, none zero: the phone's address record shows which one each image
        // went to (the boot image to its own, user images to the programmer's).
        file.bootloader.push_back({s.secondImage, kBootAddress, partition ? "partition" : "boot",
                                   partition ? "partition.bin" : "images\\boot.img", ""});
        for (std::size_t i = 0; i < s.userImages.size(); ++i) {
            const std::string name = "user" + std::to_string(i) + ".img";
            images_[name] = WriteImage(name, jobtest::Pattern(s.userImages[i], 10 + unsigned(i)));
            file.userDefined.push_back({"user" + std::to_string(i),
                                        "0x3" + std::to_string(i) + "000000", "u", name,
                                        "part" + std::to_string(i)});
        }
        if (s.fastbootImages) {
            images_["system.img"] = WriteImage("system.img", jobtest::Pattern(4096, 4));
            file.fastboot.push_back({"system", "0", "system", "system.img", ""});
        }
        if (s.edit)
            s.edit(file);
        LoadFile(file);
    }

    // Runs one job on the position and waits for its thread to end.
    void RunJob(int index) {
        ASSERT_TRUE(job::StartDownloadJob(Slot(index)));
        ASSERT_TRUE(job::WaitForJobThread(Slot(index), kJobLimitMs)) << "job did not end";
    }

    // The phone's address record: each record file and the address it was written at.
    std::map<std::string, std::string> Addresses(int index) {
        std::map<std::string, std::string> out;
        std::istringstream lines(Record(index, "addresses.txt"));
        std::string file, address;
        while (lines >> file >> address)
            out[file] = address;
        return out;
    }

    std::string Record(int index, const std::string& file) {
        return jobtest::ReadFile(station_.RecordFolder(station_.Ports()[index]) + "/" + file);
    }
    std::vector<std::string> LogOf(int index) {
        return jobtest::LogMessages(Slot(index).log.Path());
    }

    std::unique_ptr<job::PositionSlot[]> slots_;
    int count_ = 0;
};

// The expected lines appear in the log in this order (others may lie between). An expected
// line ending in "*" matches any line that starts with the rest, one starting with "*" any
// line that ends with it.
inline void ExpectLinesInOrder(const std::vector<std::string>& log,
                               const std::vector<std::string>& expected) {
    std::size_t at = 0;
    for (const std::string& want : expected) {
        const bool prefix = !want.empty() && want.back() == '*';
        const bool suffix = !want.empty() && want.front() == '*';
        const std::string text = prefix   ? want.substr(0, want.size() - 1)
                                 : suffix ? want.substr(1)
                                          : want;
        auto matches = [&](const std::string& line) {
            if (prefix)
                return line.compare(0, text.size(), text) == 0;
            if (suffix) {
                return line.size() >= text.size() &&
                       line.compare(line.size() - text.size(), text.size(), text) == 0;
            }
            return line == text;
        };
        bool found = false;
        for (; at < log.size() && !found; ++at)
            found = matches(log[at]);
        if (!found) {
            std::string all;
            for (const auto& line : log)
                all += "  " + line + "\n";
            ADD_FAILURE() << "log line \"" << want << "\" missing (in order); log:\n" << all;
            return;
        }
    }
}

}  // namespace emergencytest
