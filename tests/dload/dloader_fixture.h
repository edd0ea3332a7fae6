#pragma once
// A protocol host on a scripted port, a manual clock and a log in a scratch home folder.

#include <stdlib.h>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "dload/dloader.h"
#include "dloader_fake_port.h"
#include "log/download_log.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "tests/support/scratch_folder.h"

using Lines = std::vector<std::string>;

class DloaderTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // A fresh folder each time: tests that run several cases call TearDown and SetUp.
        scratch_ = std::make_unique<ScratchFolder>("varnek-dloader");
        home_ = scratch_->path();
        const char* old = getenv("HOME");
        oldHome_ = old ? old : "";
        setenv("HOME", home_.c_str(), 1);
        ASSERT_TRUE(log_.Open(platform::LogRoot(), 0));
        port_.Clear();
        start_ = clock_.TickCount();
        port_.clock = &clock_;
        log_.UseClock(clock_);
        loader_ = std::make_unique<CDloader>(log_);
        loader_->UseClock(clock_);
        loader_->SetPort(&port_);
    }
    void TearDown() override {
        loader_.reset();
        log_.Close();
        setenv("HOME", oldHome_.c_str(), 1);
        scratch_.reset();
    }

    // The messages logged so far, without their timestamps. Closes the log.
    std::vector<std::string> Logged() {
        log_.Close();
        std::ifstream in(log_.Path(), std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        std::string text = s.str();
        std::vector<std::string> out;
        for (std::size_t pos = 0; pos < text.size();) {
            std::size_t end = text.find("\r\n", pos);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(pos, end - pos);
            out.push_back(line.size() >= kStamp ? line.substr(kStamp) : line);
            pos = end + 2;
        }
        return out;
    }
    std::uint32_t Elapsed() { return clock_.TickCount() - start_; }

    static constexpr std::size_t kStamp = 19;  // "%Y%m%d-%H:%M:%S: "
    platform::ManualClock clock_{1000};
    std::uint32_t start_ = 1000;
    std::unique_ptr<ScratchFolder> scratch_;
    std::string home_;
    std::string oldHome_;
    logs::CDownloadLog log_;
    FakePort port_;
    std::unique_ptr<CDloader> loader_;
};
