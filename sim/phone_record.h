#pragma once
// What one phone received, kept under DIR/phones/<port>/ so tests can compare bytes with the
// load: the programmer, each streamed image, the partition table, each fastboot partition,
// a transcript of commands (one line each: "<ms> <text>", ms on the station's clock), and the
// address each image was written at (addresses.txt: one line "<record file> 0x%08X" each).

#include <cstdint>
#include <string>

#include "platform/clock.h"
#include "sim/unique_fd.h"

namespace sim {

class PhoneRecord {
  public:
    // folder is made when missing and emptied of earlier records; the transcript's ticks are
    // clock's (which outlives the record) since startTick.
    bool Open(const std::string& folder, platform::Clock& clock, std::uint32_t startTick,
              std::string* error);

    const std::string& Folder() const { return folder_; }
    std::string PathOf(const std::string& name) const { return folder_ + "/" + name; }

    // Appends one transcript line. A transcript ends after kMaxTranscript bytes with a last
    // line saying so, however much a host sends.
    void Note(const std::string& text);
    static constexpr std::uint64_t kMaxTranscript = 32ull << 20;
    // Appends the line "<file> 0x<base>" to the address record.
    void NoteAddress(const std::string& file, std::uint32_t base);

  private:
    std::string folder_;
    UniqueFd transcript_;
    platform::Clock* clock_ = nullptr;
    std::uint32_t startTick_ = 0;
    std::uint64_t written_ = 0;
};

// A record file name from a text the host chose: letters, digits, '-', '_' and '.' stay,
// anything else becomes '_', so no name can leave the folder. Never empty.
std::string SafeFileName(const std::string& text);

// The record files.
constexpr const char* kProgrammerFile = "programmer.bin";
constexpr const char* kPartitionTableFile = "partition-table.bin";
constexpr const char* kTranscriptFile = "transcript.txt";
constexpr const char* kAddressFile = "addresses.txt";
// "stream-<name>.bin" for a streamed image, "fastboot-<partition>.img" for a partition.
std::string StreamFileName(const std::string& imageName);
std::string PartitionFileName(const std::string& partition);

}  // namespace sim
