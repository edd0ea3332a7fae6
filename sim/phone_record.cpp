/*
 * Keeps what one phone received in a folder of its own: Open empties the folder and starts the
 * transcript, after which Note and NoteAddress append lines to their files. The name helpers below
 * turn texts chosen by the host into file names for that folder.
 */
#include "sim/phone_record.h"

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

#include "platform/clock.h"

namespace fs = std::filesystem;

namespace sim {

bool PhoneRecord::Open(const std::string& folder, platform::Clock& clock, std::uint32_t startTick,
                       std::string* error) {
    std::error_code ec;
    fs::create_directories(folder, ec);
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
        // A symlink is removed itself, not its target; subfolders stay.
        if (entry.is_regular_file(ec) || entry.is_symlink(ec))
            fs::remove(entry.path(), ec);
    }
    folder_ = folder;
    clock_ = &clock;
    startTick_ = startTick;
    written_ = 0;
    transcript_.Reset(::open(PathOf(kTranscriptFile).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644));
    // Errors in making or emptying the folder are not checked above; a folder that cannot be made
    // shows up here.
    if (!transcript_) {
        if (error)
            *error = "cannot write " + PathOf(kTranscriptFile);
        return false;
    }
    return true;
}

void PhoneRecord::Note(const std::string& text) {
    if (!transcript_)
        return;
    std::string line = std::to_string(clock_->TickCount() - startTick_) + " " + text + "\n";
    WriteAll(transcript_.Get(), line.data(), line.size());
}

void PhoneRecord::NoteAddress(const std::string& file, std::uint32_t base) {
    if (folder_.empty())
        return;
    UniqueFd fd(
        ::open(PathOf(kAddressFile).c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!fd)
        return;
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", base);
    const std::string line = file + " " + hex + "\n";
    WriteAll(fd.Get(), line.data(), line.size());
}

std::string SafeFileName(const std::string& text) {
    std::string name;
    // Names that differ only after their first 96 bytes get the same result.
    for (char c : text.substr(0, 96)) {
        bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '_' || c == '.';
        name += keep ? c : '_';
    }
    // The prefix keeps "." and ".." from being results: "../boot" becomes ".._boot" in the loop
    // and "_.._boot" here.
    if (name.empty() || name[0] == '.')
        name.insert(name.begin(), '_');
    return name;
}

std::string StreamFileName(const std::string& imageName) {
    return "stream-" + SafeFileName(imageName) + ".bin";
}

std::string PartitionFileName(const std::string& partition) {
    return "fastboot-" + SafeFileName(partition) + ".img";
}

}  // namespace sim
