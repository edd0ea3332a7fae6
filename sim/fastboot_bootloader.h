#pragma once
// The fastboot bootloader of a phone: commands and status packets over the bulk pipe
// (getvar, download, flash, erase, reboot), downloads kept in a file, partitions written as
// files of the phone's record.

#include <cstdint>
#include <string>
#include <string_view>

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

  private:
    void OnCommand(std::string_view command);
    void GetVar(std::string_view name);
    void Download(std::string_view digits);
    void Flash(const std::string& partition);
    void Erase(const std::string& partition);
    void Final(const char* code, const std::string& text, const std::string& note);
    void Packet(const char* code, const std::string& text);
    std::string DownloadPath() const;

    PhoneLink& link_;
    const Faults& faults_;
    std::uint64_t maxDownloadSize_;
    std::string serial_;
    std::string lastCommand_;

    bool receiving_ = false;
    std::uint64_t expected_ = 0;
    std::uint64_t received_ = 0;
    bool storeFailed_ = false;
    UniqueFd downloadFd_;
    bool haveDownload_ = false;
    std::uint64_t downloadLength_ = 0;
};

}  // namespace sim
