#pragma once
// The flash programmer once it runs: the streaming download protocol (Hello, Security mode,
// Partition table, Open multi-image, Stream write, Close, Reset) plus the ChangeMode and
// CheckMode packets that follow a Sahara start. Streamed images are kept as files.

#include <cstdint>
#include <string>

#include "sim/phone_link.h"
#include "sim/piece_writer.h"
#include "sim/unique_fd.h"

namespace sim {

class StreamingProgrammer : public FrameHandler {
  public:
    static constexpr std::uint64_t kImageWindow = 1ull << 30;  // from the first written address

    StreamingProgrammer(PhoneLink& link, const Faults& faults, PhoneMode afterReset);
    ~StreamingProgrammer() override;

    void OnFrame(const std::uint8_t* payload, std::size_t length) override;
    void OnBadFrame(std::uint16_t nakReason) override;

  private:
    void Hello(const std::uint8_t* p, std::size_t length);
    void PartitionTable(const std::uint8_t* p, std::size_t length);
    void OpenImage(const std::uint8_t* p, std::size_t length);
    void StreamWrite(const std::uint8_t* p, std::size_t length);
    // False when the last blocks could not be written.
    bool CloseImage(const char* why);

    PhoneLink& link_;
    const Faults& faults_;
    PhoneMode afterReset_;
    bool greeted_ = false;

    struct Image {
        std::string file;
        UniqueFd fd;
        bool any = false;
        std::uint32_t base = 0;
        std::uint64_t end = 0;
        std::uint64_t writes = 0;
    };
    // Blocks reach the file in large pieces; all of it is there before Close is answered.
    PieceWriter writer_;
    bool imageOpen_ = false;
    Image image_;
};

}  // namespace sim
