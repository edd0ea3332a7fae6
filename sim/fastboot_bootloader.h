#pragma once
// The fastboot bootloader of a phone: commands and status packets over the bulk pipe
// (getvar, download, flash, erase, reboot), downloads kept in a file, partitions written as
// files of the phone's record.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sim/download_store.h"
#include "sim/phone_link.h"
#include "sim/unique_fd.h"

namespace sim {

class FastbootBootloader {
  public:
    static constexpr std::size_t kMaxCommand = 64;

    FastbootBootloader(PhoneLink& link, const Faults& faults, std::uint64_t maxDownloadSize,
                       std::string serial);
    ~FastbootBootloader();

    // A host took the interface: any half-done download is dropped.
    void OnConnect();
    // One bulk transfer of the host. truncated: it was longer than the phone could take.
    void OnMessage(const std::uint8_t* data, std::size_t length, bool truncated);
    // While a download runs: where the start of the next bulk transfer may be received, at
    // most the bytes still due, so download data needs no copy. Empty otherwise.
    std::span<std::uint8_t> DownloadSpace();
    // One bulk transfer whose first placed bytes were received into DownloadSpace() and whose
    // other restLength bytes are at rest.
    void OnMessage(std::size_t placed, const std::uint8_t* rest, std::size_t restLength,
                   bool truncated);

  private:
    void OnCommand(std::string_view command);
    void GetVar(std::string_view name);
    void Download(std::string_view digits);
    void Flash(const std::string& partition);
    void Erase(const std::string& partition);
    void Final(const char* code, const std::string& text, const std::string& note);
    void Packet(const char* code, const std::string& text);
    void DropDownload();
    void EndDownload();
    std::string DownloadPath() const;

    PhoneLink& link_;
    const Faults& faults_;
    std::uint64_t maxDownloadSize_;
    std::string serial_;
    std::string lastCommand_;

    bool receiving_ = false;
    std::uint64_t expected_ = 0;
    std::uint64_t received_ = 0;
    DownloadStore store_;
    bool haveDownload_ = false;
    std::uint64_t downloadLength_ = 0;
};

}  // namespace sim
