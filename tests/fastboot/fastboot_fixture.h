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
#include <string_view>
#include <vector>

#include "fastboot/engine.h"
#include "platform/operator_prompt.h"
#include "tests/support/scratch_folder.h"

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
    explicit FastbootFixture(std::string_view scratchName)
        : scratch_(scratchName), dir_(scratch_.path()) {}

    // Writes bytes as name in the scratch folder; returns its path.
    std::string Write(const std::string& name, const std::string& bytes) {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }

    ScratchFolder scratch_;
    std::string dir_;
    RecordingPrompt prompt_;
    fastboot::FastbootPlan plan_;  // the test's own station's
};

}  // namespace fastboot_test
