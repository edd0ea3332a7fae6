#pragma once
// The emergency tests' virtual station, with a download limit of the test's choosing, the
// fixture's own fastboot plan, and fastboot images written into the load:
// plain, or made sparse by img2simg.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "fastboot/stage.h"
#include "tests/emergency/station_fixture.h"

namespace stagetest {

// Data, zero and fill blocks of 4,096 bytes, so that sparse forms hold every kind of chunk.
inline std::string MixedImage(std::size_t blocks, unsigned seed) {
    std::string image = jobtest::Pattern(blocks * 4096, seed);
    for (std::size_t b = 0; b < blocks; ++b) {
        if (b % 7 == 2)
            std::fill_n(image.begin() + static_cast<std::ptrdiff_t>(b * 4096), 4096, '\0');
        if (b % 7 == 5) {
            for (std::size_t i = 0; i < 4096; i += 4)
                image.replace(b * 4096 + i, 4, "\x5a\xa5\x0f\xf0");
        }
    }
    return image;
}

inline int CountOf(const std::string& text, const std::string& what) {
    int count = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

class StageFixture : public emergencytest::StationFixture {
  protected:
    // The fastboot plan of the fixture's station, which every position of the test shares.
    fastboot::FastbootPlan& Plan() { return hostStation_.fastboot; }

    // StartStation with the phones' download limit.
    void StartPhones(const std::string& phones, const std::vector<std::string>& faults,
                     std::uint64_t maxDownloadSize) {
        sim::StationOptions options = StationOptionsFor(phones, faults);
        options.maxDownloadSize = maxDownloadSize;
        StartStation(options);
    }

    // Writes bytes as the load's file name; what the phone's partition must then hold.
    std::string PlainImage(const std::string& name, const std::string& bytes) {
        return WriteImage(name, bytes);
    }
    // Writes bytes made sparse by img2simg as the load's file name; returns what simg2img
    // makes of that file, which the phone's partition must then hold.
    std::string SparseImage(const std::string& name, const std::string& bytes) {
        const std::string raw = dir_ + "/" + name + ".raw";
        const std::string back = dir_ + "/" + name + ".back";
        jobtest::WriteFile(raw, bytes);
        const std::string sparse = loadDir_ + "/" + name;
        EXPECT_EQ(std::system(("img2simg '" + raw + "' '" + sparse + "' >/dev/null").c_str()), 0);
        EXPECT_EQ(std::system(("simg2img '" + sparse + "' '" + back + "' >/dev/null").c_str()), 0);
        return jobtest::ReadFile(back);
    }

    std::string Partition(int index, const std::string& partition) {
        return Record(index, "fastboot-" + partition + ".img");
    }
    std::string Transcript(int index) { return Record(index, "transcript.txt"); }
    // How many phones of the station were asked for their download limit, in all.
    int LimitQueries() {
        int count = 0;
        for (int i = 0; i < static_cast<int>(station_.Ports().size()); ++i)
            count += CountOf(Transcript(i), "getvar:max-download-size");
        return count;
    }
    // Waits (real time) until the phone's transcript holds text.
    bool TranscriptGets(int index, const std::string& text, std::uint32_t timeoutMs = 5000) {
        for (std::uint32_t waited = 0; waited < timeoutMs; waited += 10) {
            if (Transcript(index).find(text) != std::string::npos)
                return true;
            ::usleep(10000);
        }
        return false;
    }
};

}  // namespace stagetest
