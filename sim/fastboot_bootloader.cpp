/*
 * Answers the fastboot commands of a host and keeps the image it sends. OnMessage takes bytes as
 * download data while receiving_ is set and as a command otherwise. A download command starts the
 * store; when received_ reaches expected_, EndDownload finishes it, and a flash command can then
 * write the image to a partition's file. Data bytes either already lie in the span from
 * DownloadSpace or are copied in by Append. A new host connection drops a half-received download
 * but keeps a finished one.
 */
#include "sim/fastboot_bootloader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "sim/partition_writer.h"

namespace sim {
namespace {

// The name goes into a file path, so '/' and a leading dot are refused: "boot_a" passes, while
// "../x" and ".download", the store's own file, do not.
bool ValidPartition(const std::string& name) {
    if (name.empty() || name.size() > 48 || name[0] == '.')
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '_' || c == '-' || c == '.';
    });
}

std::string Printable(std::string_view text) {
    std::string out;
    for (char c : text.substr(0, 80)) {
        // Bytes from 0x80 up become '?' too, whether char is signed (they are negative) or not.
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

std::string Hex(std::uint64_t value, int width) {
    char text[32];
    // width is a minimum: 0x1000 with width 8 gives 0x00001000, and a longer value is not cut.
    std::snprintf(text, sizeof text, "0x%0*llx", width, static_cast<unsigned long long>(value));
    return text;
}

}  // namespace

FastbootBootloader::FastbootBootloader(PhoneLink& link, const Faults& faults,
                                       std::uint64_t maxDownloadSize, std::string serial)
    : link_(link),
      faults_(faults),
      maxDownloadSize_(maxDownloadSize),
      serial_(std::move(serial)),
      store_(maxDownloadSize) {}

FastbootBootloader::~FastbootBootloader() {
    // Abort acts only on a running download. A finished one may still have its file, which the
    // unlink removes; a partition linked to it keeps the bytes.
    store_.Abort();
    ::unlink(DownloadPath().c_str());
}

std::string FastbootBootloader::DownloadPath() const {
    return link_.Record().PathOf(".download");
}

void FastbootBootloader::OnConnect() {
    if (receiving_) {
        link_.Note("fastboot: new host, download of " + std::to_string(received_) + " of " +
                   std::to_string(expected_) + " bytes dropped");
        DropDownload();
    }
}

// haveDownload_ was cleared when this download began, so flash finds no image until another one is
// complete.
void FastbootBootloader::DropDownload() {
    receiving_ = false;
    store_.Abort();
}

void FastbootBootloader::Packet(const char* code, const std::string& text) {
    // With the four letters of code the packet stays within kMaxCommand bytes; longer text is cut.
    std::string packet = std::string(code) + text.substr(0, kMaxCommand - 4);
    link_.Send(std::vector<std::uint8_t>(packet.begin(), packet.end()));
}

void FastbootBootloader::Final(const char* code, const std::string& text, const std::string& note) {
    // A host reads INFO packets until OKAY or FAIL ends the command, so these lines have to come
    // before the result.
    for (std::uint32_t i = 1; i <= faults_.infoLines; ++i) {
        Packet("INFO", "varnek-sim info line " + std::to_string(i));
    }
    Packet(code, text);
    link_.Note("fastboot: " + note + " -> " + code + text);
}

std::span<std::uint8_t> FastbootBootloader::DownloadSpace() {
    return receiving_ ? store_.Space() : std::span<std::uint8_t>();
}

void FastbootBootloader::OnMessage(std::size_t placed, const std::uint8_t* rest,
                                   std::size_t restLength, bool truncated) {
    // Nothing was placed in the store's span, so the whole message is in rest.
    if (placed == 0) {
        OnMessage(rest, restLength, truncated);
        return;
    }
    if (!receiving_)
        return;  // space is offered only while a download runs
    if (truncated) {
        DropDownload();
        Final("FAIL", "bulk transfer too large", "data");
        return;
    }
    // Keeps received_ from passing expected_. The store keeps its own count, and both must grow by
    // the same amount to reach the end together.
    placed = static_cast<std::size_t>(std::min<std::uint64_t>(placed, expected_ - received_));
    store_.Commit(placed);
    received_ += placed;
    if (received_ == expected_)
        EndDownload();
    // Once EndDownload has cleared receiving_, the rest is read as a command; before that it is
    // more data.
    if (restLength > 0)
        OnMessage(rest, restLength, false);
}

void FastbootBootloader::EndDownload() {
    // Cleared before Finish, so that the next message is a command even when storing fails.
    receiving_ = false;
    std::string note = "received " + std::to_string(received_) + " bytes";
    if (!store_.Finish()) {
        Final("FAIL", "cannot store download", note);
        return;
    }
    haveDownload_ = true;
    downloadLength_ = received_;
    Final("OKAY", "", note);
}

void FastbootBootloader::OnMessage(const std::uint8_t* data, std::size_t length, bool truncated) {
    if (receiving_) {
        if (truncated) {
            DropDownload();
            Final("FAIL", "bulk transfer too large", "data");
            return;
        }
        // With 10 bytes due and 14 arrived, 10 are stored and the other 4 are handed on below.
        std::size_t take =
            static_cast<std::size_t>(std::min<std::uint64_t>(length, expected_ - received_));
        store_.Append(data, take);
        received_ += take;
        if (received_ == expected_)
            EndDownload();
        if (take < length) {
            // Bytes past the announced size: a real device reads them as the next command.
            OnMessage(data + take, length - take, false);
        }
        return;
    }
    if (length == 0)
        return;
    if (truncated || length > kMaxCommand) {
        Final("FAIL", "command too long", "command of " + std::to_string(length) + " bytes");
        return;
    }
    OnCommand(std::string_view(reinterpret_cast<const char*>(data), length));
}

void FastbootBootloader::OnCommand(std::string_view command) {
    lastCommand_ = Printable(command);
    auto starts = [&](std::string_view prefix) {
        // substr stops at the end of the command, so one shorter than the prefix just compares
        // unequal.
        return command.substr(0, prefix.size()) == prefix;
    };
    if (starts("getvar:"))
        return GetVar(command.substr(7));
    if (starts("download:"))
        return Download(command.substr(9));
    if (starts("flash:"))
        return Flash(std::string(command.substr(6)));
    if (starts("erase:"))
        return Erase(std::string(command.substr(6)));
    if (command == "reboot" || command == "continue") {
        // The reply is sent before the reboot is asked for; with the silent fault set, no reboot
        // follows the OKAY.
        Final("OKAY", "", lastCommand_);
        if (!faults_.silent)
            link_.Reboot(PhoneMode::kNormal);
        return;
    }
    if (command == "reboot-bootloader") {
        Final("OKAY", "", lastCommand_);
        if (!faults_.silent)
            link_.Reboot(PhoneMode::kFastboot);
        return;
    }
    Final("FAIL", "unknown command", lastCommand_);
}

void FastbootBootloader::GetVar(std::string_view name) {
    const std::pair<const char*, std::string> variables[] = {
        {"version", "0.4"},
        {"version-bootloader", "VARNEK-SIM-1.0"},
        {"product", "varnek-sim"},
        {"serialno", serial_},
        {"max-download-size", Hex(maxDownloadSize_, 8)},
        {"secure", "no"},
        {"unlocked", "yes"},
        {"is-userspace", "no"},
    };
    if (name == "all") {
        for (const auto& [key, value] : variables)
            Packet("INFO", std::string(key) + ": " + value);
        Final("OKAY", "", lastCommand_);
        return;
    }
    for (const auto& [key, value] : variables) {
        if (name == key) {
            Final("OKAY", value, lastCommand_);
            return;
        }
    }
    if (name.substr(0, 15) == "partition-size:") {
        // 15 is the length of "partition-size:". The answer is the file's present size, so a
        // partition without a file ends as an unknown variable.
        std::string partition(name.substr(15));
        struct stat st {};
        if (ValidPartition(partition) &&
            ::stat(link_.Record().PathOf(PartitionFileName(partition)).c_str(), &st) == 0) {
            Final("OKAY", Hex(static_cast<std::uint64_t>(st.st_size), 16), lastCommand_);
            return;
        }
    }
    Final("FAIL", "unknown variable", lastCommand_);
}

void FastbootBootloader::Download(std::string_view digits) {
    std::uint64_t size = 0;
    // Eight hex digits keep size within 32 bits: "00100000" is 1048576. Longer input is refused
    // here, so it does not matter that its value may wrap in the loop.
    bool ok = !digits.empty() && digits.size() <= 8;
    for (char c : digits) {
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0)
            ok = false;
        size = size * 16 + static_cast<std::uint64_t>(v < 0 ? 0 : v);
    }
    if (!ok || size == 0) {
        Final("FAIL", "invalid download size", lastCommand_);
        return;
    }
    if (size > maxDownloadSize_) {
        Final("FAIL", "data too large", lastCommand_);
        return;
    }
    // The old download's bytes go; where a flashed partition shares them, they stay its.
    haveDownload_ = false;
    // haveDownload_ is cleared first because Begin may remove or reopen the old file even when it
    // then fails.
    if (!store_.Begin(DownloadPath(), size)) {
        Final("FAIL", "cannot store download", lastCommand_);
        return;
    }
    receiving_ = true;
    expected_ = size;
    received_ = 0;
    char text[24];
    // The size goes back as eight hex digits, so 1048576 is answered with DATA00100000.
    std::snprintf(text, sizeof text, "%08llx", static_cast<unsigned long long>(size));
    Packet("DATA", text);
    link_.Note("fastboot: " + lastCommand_ + " -> DATA" + text);
}

void FastbootBootloader::Flash(const std::string& partition) {
    if (!ValidPartition(partition)) {
        Final("FAIL", "invalid partition name", lastCommand_);
        return;
    }
    // Tested before haveDownload_, so the fault shows even when no image was sent.
    if (faults_.failPartitions.count(partition) != 0) {
        Final("FAIL", "writing '" + partition + "' failed", lastCommand_ + " (fault)");
        return;
    }
    if (!haveDownload_) {
        Final("FAIL", "no image downloaded", lastCommand_);
        return;
    }
    std::string path = link_.Record().PathOf(PartitionFileName(partition));
    // What the partition held may go now; the last close of it, which frees it, is the helper's.
    UniqueFd old(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    // Empty when the image is in the file. A held image has no file, since the store unlinked it
    // on moving to memory.
    const std::span<const std::uint8_t> held = store_.Held();
    FlashResult result = held.empty() ? FlashPartition(DownloadPath(), downloadLength_, path)
                                      : FlashSparse(held, path);
    // Does nothing when the partition had no file, as old is then empty.
    store_.Release(std::move(old));
    std::string note = lastCommand_ + (result.sparse ? " (sparse, image of " : " (plain, ") +
                       std::to_string(result.length) + " bytes)";
    if (!result.ok) {
        Final("FAIL", result.error, note);
        return;
    }
    Final("OKAY", "", note);
}

void FastbootBootloader::Erase(const std::string& partition) {
    if (!ValidPartition(partition)) {
        Final("FAIL", "invalid partition name", lastCommand_);
        return;
    }
    std::string path = link_.Record().PathOf(PartitionFileName(partition));
    store_.Remove(path);  // never truncate: the name may share bytes with the download
    // Leaves an empty file, so the partition still exists and its size is told as zero.
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd) {
        Final("FAIL", "erase failed", lastCommand_);
        return;
    }
    Final("OKAY", "", lastCommand_);
}

}  // namespace sim
