#pragma once
// The flash programmer of a virtual firehose phone: XML commands in <data> documents, raw
// sector data after a program command, answers as <response value="ACK|NAK"/> with <log/>
// lines before them. Every command is checked strictly (known attributes, numbers, sector
// size, sectors inside the disk); what fails gets a log line saying why and a NAK.
// Loop thread only.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/flash_storage.h"
#include "sim/phone_link.h"

namespace sim {

class FirehoseProgrammer {
  public:
    static constexpr std::uint32_t kMaxPayload = 1024 * 1024;
    static constexpr std::size_t kMaxCommand = 16 * 1024;
    static constexpr std::size_t kReadPiece = 16 * 1024;

    FirehoseProgrammer(PhoneLink& link, const Faults& faults, FlashStorage& storage,
                       PhoneMode afterReset);

    // Takes bytes from the host: commands, or the raw data of the command being served.
    void Feed(const std::uint8_t* data, std::size_t length);

  private:
    using Attributes = std::map<std::string, std::string>;

    void OnDocument(const std::string& text);
    void OnCommand(const std::string& name, const Attributes& attributes);
    void Configure(const Attributes& a);
    void Program(const Attributes& a);
    void Read(const Attributes& a);
    void Patch(const Attributes& a);
    void StorageInfo(const Attributes& a);
    void SetBootable(const Attributes& a);
    void Power(const Attributes& a);
    void TakeRaw(const std::uint8_t* data, std::size_t length);

    // Checks the disk address attributes common to program, read and patch; false after a
    // NAK with the reason.
    bool Address(const Attributes& a, std::uint32_t& lun, std::uint64_t& start);
    // The address and num_partition_sectors of a program or read.
    bool Span(const Attributes& a, std::uint32_t& lun, std::uint64_t& start, std::uint64_t& count);
    bool Number(const Attributes& a, const char* name, std::uint64_t& value);
    // physical as a physical partition of the phone; a NAK when it has no such one.
    bool ExistingLun(std::uint64_t physical, std::uint32_t& lun);
    bool Known(const std::string& command, const Attributes& a,
               std::initializer_list<const char*> allowed);

    void Log(const std::string& text);
    void Ack(const std::string& extra = "");
    void Nak(const std::string& why);
    void Answer(const std::string& value, const std::string& extra);

    PhoneLink& link_;
    Faults faults_;
    FlashStorage& storage_;
    PhoneMode afterReset_;
    bool configured_ = false;
    std::uint32_t payload_ = 0;  // agreed at configure
    std::string pending_;        // command bytes not yet a whole document
    std::uint32_t answered_ = 0;
    bool stalled_ = false;

    // The program command whose data is arriving.
    bool receiving_ = false;
    std::uint32_t rawLun_ = 0;
    std::uint64_t rawOffset_ = 0;
    std::uint64_t rawLeft_ = 0;
    bool rawFailed_ = false;
};

}  // namespace sim
