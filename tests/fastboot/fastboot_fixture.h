#pragma once
// What every fastboot engine test starts from: a scratch folder of its own, a fastboot plan of
// its own (an empty queue, no download limit learned), and a prompt and notes that keep what they
// were given.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "fastboot/engine.h"
#include "platform/operator_prompt.h"

namespace fastboot_test {

class RecordingPrompt : public platform::OperatorPrompt {
  public:
    void ShowMessage(const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock);
        messages.push_back(text);
    }
    std::mutex lock;
    std::vector<std::string> messages;
};

// The lines a session had for a person, each ended by a newline.
class RecordingNotes : public fastboot::FastbootNotes {
  public:
    void Note(const std::string& text) override {
        std::lock_guard<std::mutex> guard(lock_);
        text_ += text + "\n";
    }
    std::string Text() const {
        std::lock_guard<std::mutex> guard(lock_);
        return text_;
    }

  private:
    mutable std::mutex lock_;
    std::string text_;
};

class FastbootFixture : public ::testing::Test {
  protected:
    // The scratch folder is /tmp/<scratchName>-XXXXXX.
    explicit FastbootFixture(std::string scratchName) : scratchName_(std::move(scratchName)) {}

    void SetUp() override {
        std::string pattern = "/tmp/" + scratchName_ + "-XXXXXX";
        dir_ = ::mkdtemp(pattern.data());
    }
    void TearDown() override {
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Writes bytes as name in the scratch folder; returns its path.
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    std::string scratchName_;
    std::string dir_;
    RecordingPrompt prompt_;
    fastboot::FastbootPlan plan_;  // the test's own station's
};

}  // namespace fastboot_test
