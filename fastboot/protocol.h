#pragma once
// The host side of the fastboot protocol over one position's link: a command and its status
// packets, the data phase of a download, and a sparse download streamed through the link's
// 512-byte staging buffer. Every failure of the link itself closes it (the session's usb
// becomes null); a phone's refusal ("FAIL") leaves it open. Each failure with a reason sets the
// session's last-error text, which outlives the link.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "fastboot/transport.h"
#include "platform/operator_prompt.h"

struct sparse_file;

namespace fastboot {

inline constexpr std::size_t kMaxCommandLength = 64;
inline constexpr std::size_t kLastErrorSize = 128;  // 127 characters plus terminator
inline constexpr std::size_t kResponseSize = 128;   // least room a response buffer has

// Where a session's lines for a person go (the phone's INFO texts, what it reported): the
// position's log and the station's diagnostics.
class FastbootNotes {
  public:
    virtual ~FastbootNotes() = default;
    virtual void Note(const std::string& text) = 0;
};

// One position's side of the protocol. Owned by the position's job; one thread uses it.
struct FastbootSession {
    FastbootSession() = default;
    explicit FastbootSession(std::unique_ptr<FastbootUsb> link) : usb(std::move(link)) {}
    FastbootSession(const FastbootSession&) = delete;
    FastbootSession& operator=(const FastbootSession&) = delete;

    // The link; null once a link failure (or the owner) closed it.
    std::unique_ptr<FastbootUsb> usb;
    // Why the last operation failed, at most 127 characters; empty until then.
    std::string lastError;
    // Bytes of download data that went out over this session; other threads may read it.
    std::atomic<std::uint64_t> bytesSent{0};
    // Where the session's lines for a person go; null: nowhere. Kept alive by the owner.
    FastbootNotes* notes = nullptr;
    // The operator's message boxes; null: nobody's. Kept alive by the owner.
    platform::OperatorPrompt* prompt = nullptr;

    bool IsOpen() const { return usb != nullptr && usb->pipe != nullptr; }
    void SetLastError(const char* format, ...) __attribute__((format(printf, 2, 3)));
    void Note(const std::string& text) {
        if (notes != nullptr)
            notes->Note(text);
    }
    void ShowMessage(const std::string& text) {
        if (prompt != nullptr)
            prompt->ShowMessage(text);
    }
};

// Reads status packets until a final one, for up to waitMs of the link's clock in all. INFO
// lines go to the session's notes. Returns 0 on OKAY (the text after the code copied into
// response, at most 127 characters, when response is given), the size the phone accepts on DATA
// when expectedSize is not 0, -1 on failure.
std::int64_t ReadStatus(FastbootSession& session, std::uint32_t expectedSize, char* response,
                        std::uint32_t waitMs = kReadWaitMs);

// Sends command (at most 64 characters) and reads its status as ReadStatus does.
std::int64_t SendCommand(FastbootSession& session, const std::string& command,
                         std::uint32_t expectedSize, char* response,
                         std::uint32_t waitMs = kReadWaitMs);

// A command with no data phase and no answer wanted: 0 or -1.
int FastbootCommand(FastbootSession& session, const std::string& command);

// Writes size bytes of download data. Returns size or -1.
std::int64_t SendData(FastbootSession& session, const void* data, std::uint32_t size);

// "download:%08x", the data, and the phone's verdict on it. 0 or -1; size 0 sends nothing.
int FastbootDownload(FastbootSession& session, const void* data, std::uint32_t size);

// Downloads one sparse file in sparse form, never holding it expanded. 0 or -1.
int FastbootSparseDownload(FastbootSession& session, sparse_file* file);

// The writer the sparse library calls during FastbootSparseDownload (session is the
// FastbootSession): small pieces are gathered in usb_buf, long runs go out directly in
// multiples of 512 bytes. 0 or -1.
int StageSparseData(void* session, const void* data, std::size_t length);

}  // namespace fastboot
