#pragma once
// The download protocol host of one position: builds the streaming download, DMSS download
// and Sahara Done packets, exchanges them through the position's IHDLCPort, judges the
// replies, retries, and writes trace lines into the position's log. Used only by the job
// thread of its position; takes no lock.

#include <cstdint>

#include "dload/hdlc_port.h"
#include "platform/clock.h"

namespace logs {
class CDownloadLog;
}  // namespace logs

class CDloader {
  public:
    static constexpr unsigned kReplySize = 1024;
    // Packet space: a partition table or an open multi-image payload fills at most 1,024
    // bytes with its two header bytes; stream write carries at most 2,048 data bytes; a DMSS
    // write at most 1,017; raw data is staged in 4,096 bytes. Longer data is refused.
    static constexpr unsigned kMaxTableBytes = 1022;
    static constexpr unsigned kMaxImagePayload = 1022;
    static constexpr unsigned kMaxStreamData = 2048;
    static constexpr unsigned kMaxWrite32Data = 1017;
    static constexpr unsigned kRawStaging = 4096;

    explicit CDloader(logs::CDownloadLog& log);
    // When a library module is set: releases the port object (if any), unloads the library.
    ~CDloader();
    CDloader(const CDloader&) = delete;
    CDloader& operator=(const CDloader&) = delete;

    // Set by the job: the loaded component library (a platform::LoadModule handle) and its
    // object.
    void SetModule(void* module) { module_ = module; }
    void* Module() const { return module_; }
    void SetPort(IHDLCPort* port) { port_ = port; }
    IHDLCPort* Port() const { return port_; }
    logs::CDownloadLog& Log() const { return log_; }
    // What the retries pause on: the real clock until the job gives its station's, which
    // outlives the job. Set before the job talks to the phone.
    void UseClock(platform::Clock& clock) { clock_ = &clock; }

    // The last reply read by Execute.
    const unsigned char* Reply() const { return reply_; }
    std::uint32_t ReplyLength() const { return replyLength_; }

    // Judged exchange, up to three attempts: false at once on a diagnostic error reply
    // (0x13-0x15), a NAK with reason 0x06 or 0x32, or 0x42; Bad Mode and other NAKs retry.
    bool Execute(const unsigned char* packet, unsigned length);
    static const char* NakReasonText(unsigned char reason);

    // Streaming download protocol (the running flash programmer).
    bool Hello(unsigned char version, unsigned char compatibleVersion, unsigned char featureBits);
    bool SecurityMode();
    bool PartitionTable(const unsigned char* table, unsigned length);
    // payload = image type byte and payload text, without the closing 0x00 the packet adds.
    bool OpenMultiImage(const unsigned char* payload, unsigned length);
    bool StreamWrite(std::uint32_t address, const unsigned char* data, unsigned length);
    bool CloseImage();
    bool Reset();

    // DMSS download protocol (the boot ROM).
    bool Write32(std::uint32_t address, const unsigned char* data, std::uint16_t length);
    bool Go(std::uint32_t address);
    bool ParameterRequest();

    // Raw block through WriteRaw; no reply is read. Data longer than the 4,096-byte staging
    // area goes out in staging-sized pieces.
    bool SendRaw(const unsigned char* data, unsigned length);
    // Sahara Done and its 12-byte reply, read with time for a slow ROM (content not examined).
    bool SaharaGo();

    // After a Sahara start of the programmer. Both always return true.
    bool ChangeMode();
    bool CheckMode();

  private:
    enum class ReadKind { None, Packet, Raw };
    // One plain exchange: its trace name, the reply it announces, how it sends and reads,
    // and how a reply that arrived is judged (null: any reply is a success).
    struct Plain {
        const char* name;
        const unsigned char* expected;
        unsigned expectedLength;
        bool raw;
        unsigned sendTimeoutMs;
        ReadKind read;
        unsigned readTimeoutMs;
        bool (CDloader::*judge)(const unsigned char* reply);
    };

    void Announce(const unsigned char* pattern, unsigned length);
    bool Fits(const char* what, const void* data, unsigned length, unsigned limit);
    bool Exchange(const Plain& op, const unsigned char* packet, unsigned length);
    // True (after its trace line) when a framed reply refuses the command.
    bool RefusedReply(const char* name, int attempt, const unsigned char* reply);
    bool JudgeOpenMultiImage(const unsigned char* reply);

    void* module_ = nullptr;
    unsigned char reply_[kReplySize];
    std::uint32_t replyLength_ = 0;
    logs::CDownloadLog& log_;
    platform::Clock* clock_ = &platform::SystemClock();
    IHDLCPort* port_ = nullptr;
};
