/*
 * Speaks the host side of the download protocols: each command builds its packet in a local
 * buffer, announces the reply it wants where there is one, sends through port_ and judges what
 * comes back. Hello and Reset go through Execute, which keeps the reply in reply_ for Reply() and
 * retries some refusals. Commands with a fixed packet fill in a Plain record and go through
 * Exchange, which repeats only failed sends and reads. PartitionTable, SaharaGo and ChangeMode run
 * their own loops because their packet, reply or retry rule differs. The port must be set before a
 * command can succeed; a null port counts as a failed send.
 */
#include "dload/dloader.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "dload/packet_bytes.h"
#include "log/download_log.h"
#include "platform/clock.h"
#include "platform/dynamic_library.h"

namespace {

// Passed to the write and to the read separately, so one attempt of Execute may wait 5 s twice,
// and three attempts about 30 s plus the pauses.
constexpr unsigned kExecuteTimeoutMs = 5000;
constexpr unsigned kShortTimeoutMs = 2000;
// Every framed reply is waited for as long as Execute waits: a boot ROM or programmer taking
// seconds to answer is slow, not failed. After a shorter wait the packet went out again and
// the late answer to the first was taken for the answer to the next command.
constexpr unsigned kReplyTimeoutMs = 5000;
// A slow programmer's answer that came after a shorter wait would be read as the next
// command's refusal ("Bad Mode"): wait as long as for any other reply.
constexpr unsigned kSecurityAnswerMs = 5000;
constexpr unsigned kTableTimeoutMs = 5000;
constexpr unsigned kSaharaReplyTimeoutMs = 10000;
constexpr unsigned kSaharaDoneReplyLength = 12;
constexpr std::uint32_t kRetryPauseMs = 200;
constexpr std::uint32_t kModePauseMs = 100;
constexpr int kAttempts = 3;
// Execute fills reply_ with this before each read. A NAK of one byte thus leaves 0xCD at index 2,
// which reads as "Unknown Reason" and is retried, where a leftover byte from an earlier reply
// could have read as a final reason.
constexpr unsigned char kFill = 0xCD;

// Streaming download protocol.
constexpr unsigned char kHelloCmd = 0x01, kHelloReply = 0x02;
constexpr unsigned char kSecurityModeCmd = 0x17, kSecurityModeReply = 0x18;
constexpr unsigned char kPartitionTableCmd = 0x19, kPartitionTableReply = 0x1A;
constexpr unsigned char kOpenMultiImageCmd = 0x1B, kOpenMultiImageReply = 0x1C;
constexpr unsigned char kStreamWriteCmd = 0x07, kStreamWriteReply = 0x08;
constexpr unsigned char kCloseCmd = 0x15, kCloseReply = 0x16;
constexpr unsigned char kResetCmd = 0x0B, kResetReply = 0x0C;
// DMSS download protocol.
constexpr unsigned char kWrite32Cmd = 0x0F, kGoCmd = 0x05, kAck = 0x02;
// The same values as stream write and its reply: a code has a meaning only within its protocol, so
// a reply cannot be traced to its command by the code alone.
constexpr unsigned char kParameterCmd = 0x07, kParameterReply = 0x08;
constexpr unsigned char kNak = 0x03;
// After a Sahara start.
constexpr unsigned char kChangeModeCmd = 0x0C, kChangeModeReply = 0x0D;
constexpr unsigned char kCheckModeCmd = 0x06;
// Error replies of the phone's diagnostic mode and the others Execute stops on.
constexpr unsigned char kBadCommand = 0x13, kBadParameters = 0x14, kBadLength = 0x15;
constexpr unsigned char kBadMode = 0x18, kNeedSpc = 0x42;

constexpr char kHelloMagic[] = "QCOM fast download protocol host";
// sizeof counts the terminator, 33 in all. Hello copies exactly 32 bytes to offset 1 and puts the
// three version and feature bytes at 33 to 35, which makes kHelloLength 36.
static_assert(sizeof kHelloMagic - 1 == 32);
constexpr unsigned kHelloLength = 36;

// Any code listed here ends a framed Exchange as a refusal. Since kBadMode equals
// kSecurityModeReply, a command whose proper answer is 0x18 must not have that answer read by
// Exchange.
bool IsErrorReply(unsigned char code) {
    return code == kNak || code == kBadCommand || code == kBadParameters || code == kBadLength ||
           code == kBadMode || code == kNeedSpc;
}

}  // namespace

// Reply() can be called before the first Execute, so it has to show zeros with a length of 0
// rather than uninitialised memory.
CDloader::CDloader(logs::CDownloadLog& log) : log_(log) {
    std::memset(reply_, 0, sizeof reply_);
}

// Without a module nothing is released here, even if a port was set.
CDloader::~CDloader() {
    if (module_ == nullptr)
        return;
    // The port object belongs to the loaded library, so Release has to run while the library's
    // code is still mapped; after FreeModule the call would jump into unloaded memory.
    if (port_ != nullptr)
        port_->Release();
    platform::FreeModule(module_);
    port_ = nullptr;
    module_ = nullptr;
}

// Returns string literals, so the pointer stays valid and is not freed. The cases up to 15 are
// decimal while the log prints the reason in hex: "Operation not permitted at this time" appears
// there as 0x0e.
const char* CDloader::NakReasonText(unsigned char reason) {
    switch (reason) {
        case 1:
            return "Invalid frame FCS";
        case 2:
            return "Invalid destination address";
        case 3:
            return "Invalid length";
        case 4:
            return "Unexpected end of packet";
        case 5:
            return "Data length too large for buffer";
        case 6:
            return "Unknown/invalid command";
        case 7:
            return "Operation failed";
        case 8:
            return "Wrong flash intelligent ID";
        case 9:
            return "Bad programming voltage";
        case 10:
            return "WriteRaw-verify failed";
        case 11:
            return "Not permitted without unlock";
        case 12:
            return "Incorrect security code";
        case 13:
            return "Cannot power down phone";
        case 14:
            return "Operation not permitted at this time";
        case 15:
            return "Invalid read address";
        case 0x30:
            return "Not recv handshake command";
        case 0x31:
            return "Not recv erase command before write flash";
        case 0x32:
            return "Version-check failed";
        default:
            return "Unknown Reason";
    }
}

// Does nothing without a port; the send that follows then fails and is logged there. Callers pass
// patterns that live at least until their exchange is over.
void CDloader::Announce(const unsigned char* pattern, unsigned length) {
    if (port_ != nullptr)
        port_->SetExpectedReply(pattern, length, 1);
}

// Guards the fixed packet arrays, so it must run before the data is copied. The limit itself is
// allowed: 1022 of 1022 passes, 1023 is refused. Null data passes only with length 0, and callers
// then skip memcpy, which must not be given a null pointer even for zero bytes.
bool CDloader::Fits(const char* what, const void* data, unsigned length, unsigned limit) {
    if (length > limit) {
        log_.Write("%s too long[%u > %u]", what, length, limit);
        return false;
    }
    if (data == nullptr && length != 0) {
        log_.Write("%s missing", what);
        return false;
    }
    return true;
}

// Returns true for any reply whose first byte is not one of the error codes; the code is not
// compared with the one announced. Attempts count from 1 in these trace lines, but from 0 in those
// of Exchange and the other loops.
bool CDloader::Execute(const unsigned char* packet, unsigned length) {
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        if (port_ == nullptr || !port_->WritePacket(packet, length, kExecuteTimeoutMs, 1)) {
            clock_->Sleep(kRetryPauseMs);
            log_.Write("Execute Write#%d> %d", attempt, port_ ? port_->GetLastErrorCode() : 0);
            continue;
        }
        std::memset(reply_, kFill, sizeof reply_);
        unsigned received = 0;
        if (!port_->ReadPacket(reply_, kReplySize, &received, kExecuteTimeoutMs)) {
            clock_->Sleep(kRetryPauseMs);
            log_.Write("Execute Read#%d> %d", attempt, port_->GetLastErrorCode());
            continue;
        }
        // Keeps ReplyLength() within reply_ whatever count the port reports: 1500 would become
        // 1024.
        replyLength_ = std::min(received, kReplySize);
        const unsigned char code = reply_[0];
        if (code == kBadCommand || code == kBadParameters || code == kBadLength) {
            log_.Write("Execute#%d> 0x%02X", attempt, code);
            return false;
        }
        // Unlike RefusedReply, where it is final, Bad Mode here costs one attempt and a 200 ms
        // pause. Three in a row leave the loop and return false.
        if (code == kBadMode) {
            log_.Write("Execute#%d> Bad Mode", attempt);
            clock_->Sleep(kRetryPauseMs);
            continue;
        }
        if (code == kNak) {
            // A NAK cut short keeps the fill byte as its reason.
            const unsigned char reason = reply_[2];
            log_.Write("Execute#%d> NAK(0x%02x:%s)", attempt, reason, NakReasonText(reason));
            // These two reasons end the command at once. Any other, such as 0x07, pauses and sends
            // the same packet again until the attempts run out.
            if (reason == 0x06 || reason == 0x32)
                return false;
            clock_->Sleep(kRetryPauseMs);
            continue;
        }
        if (code == kNeedSpc) {
            log_.Write("Execute#%d> Need SPC Check", attempt);
            return false;
        }
        return true;
    }
    return false;
}

// The reply is announced once for all of Execute's attempts. SayHello repeats this call up to five
// times until one succeeds, so a silent phone can be sent 15 Hello packets.
bool CDloader::Hello(unsigned char version, unsigned char compatibleVersion,
                     unsigned char featureBits) {
    unsigned char packet[kHelloLength];
    packet[0] = kHelloCmd;
    // The packet carries the 32 characters without a terminator.
    std::memcpy(packet + 1, kHelloMagic, 32);  // NOLINT(bugprone-not-null-terminated-result)
    packet[33] = version;
    packet[34] = compatibleVersion;
    packet[35] = featureBits;
    Announce(&kHelloReply, 1);
    if (Execute(packet, sizeof packet))
        return true;
    log_.Write("Execute Hello cmd fail");
    return false;
}

// The packet is the code byte alone. True means that the reset was answered, so the port has to
// stay open until this returns; RebootHandset closes it afterwards.
bool CDloader::Reset() {
    Announce(&kResetReply, 1);
    if (Execute(&kResetCmd, 1))
        return true;
    log_.Write("DLOADER_Reset: Write or Read Fail");
    return false;
}

// Reads up to reply[2] without a length, so callers must pass a zeroed buffer of at least three
// bytes. A NAK of one byte then shows reason 0x00, "Unknown Reason".
bool CDloader::RefusedReply(const char* name, int attempt, const unsigned char* reply) {
    const unsigned char code = reply[0];
    if (!IsErrorReply(code))
        return false;
    if (code == kNak) {
        log_.Write("Execute %s cmd#%d> NAK(0x%02x:%s)", name, attempt, reply[2],
                   NakReasonText(reply[2]));
    } else if (code == kBadMode) {
        log_.Write("Execute %s cmd#%d> Bad Mode", name, attempt);
    } else {
        log_.Write("Execute %s cmd#%d> 0x%02X", name, attempt, code);
    }
    return true;
}

// Retries cover the transport only, with no pause between them: a lost answer sends the packet
// again, while a reply that arrives decides the result on the spot. A stream write whose first
// read times out goes out again with the same address; one answered by a NAK fails after a single
// send.
bool CDloader::Exchange(const Plain& op, const unsigned char* packet, unsigned length) {
    if (op.expected != nullptr)
        Announce(op.expected, op.expectedLength);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        bool sent = false;
        if (port_ != nullptr) {
            sent = op.raw ? port_->WriteRaw(packet, length, op.sendTimeoutMs)
                          : port_->WritePacket(packet, length, op.sendTimeoutMs, 1);
        }
        if (!sent) {
            log_.Write("Execute Write %s cmd fail[%d]", op.name, attempt);
            continue;
        }
        // With ReadKind::None a successful send is the whole exchange, and any answer is left for
        // the caller or the next read.
        if (op.read == ReadKind::None)
            return true;
        // Declared inside the loop so that each attempt starts from zeros and a short reply cannot
        // be completed by bytes of the previous attempt.
        unsigned char reply[kReplySize] = {};
        unsigned received = 0;
        const bool read = op.read == ReadKind::Raw
                              ? port_->ReadRaw(reply, kReplySize, &received, op.readTimeoutMs)
                              : port_->ReadPacket(reply, kReplySize, &received, op.readTimeoutMs);
        if (!read) {
            log_.Write("Execute Read %s cmd fail[%d]", op.name, attempt);
            continue;
        }
        // The reply that arrived is final. A framed reply that refuses the command is a
        // failure, whatever its later bytes would read as.
        if (op.read == ReadKind::Packet && RefusedReply(op.name, attempt, reply))
            return false;
        return op.judge == nullptr || (this->*op.judge)(reply);
    }
    return false;
}

// Fails only when the command could not be sent in three attempts. ReadKind::None keeps Exchange
// from reading the 0x18 answer, which RefusedReply would log as Bad Mode and turn into a failure.
bool CDloader::SecurityMode() {
    static constexpr unsigned char kPacket[] = {kSecurityModeCmd, 0x01};
    const Plain op{"Security mode", &kSecurityModeReply, 1, false,
                   kShortTimeoutMs, ReadKind::None,      0, nullptr};
    if (!Exchange(op, kPacket, sizeof kPacket))
        return false;
    // The programmer answers with 0x18, which is also "bad mode": taken now, it cannot be read
    // as the reply of the next command. Its content and its absence do not matter.
    unsigned char answer[kReplySize];
    // port_ cannot be null here, since Exchange returns true only after a send through it. A
    // programmer that stays silent costs the full 5 s wait.
    unsigned received = 0;
    port_->ReadPacket(answer, sizeof answer, &received, kSecurityAnswerMs);
    return true;
}

bool CDloader::ParameterRequest() {
    const Plain op{"Parameter Request", &kParameterReply, 1,      false, kShortTimeoutMs,
                   ReadKind::Packet,    kReplyTimeoutMs,  nullptr};
    return Exchange(op, &kParameterCmd, 1);
}

// The packet is code, address and length, both big-endian, then the data: 7 + 1017 bytes fill
// 1024. Address 0x00800000 with 1017 bytes starts 0F 00 80 00 00 03 F9. The 16-bit length could
// name up to 65535 bytes, so Fits is what bounds the copy.
bool CDloader::Write32(std::uint32_t address, const unsigned char* data, std::uint16_t length) {
    if (!Fits("Write data", data, length, kMaxWrite32Data))
        return false;
    unsigned char packet[7 + kMaxWrite32Data];
    packet[0] = kWrite32Cmd;
    dload::PutBe32(packet + 1, address);
    dload::PutBe16(packet + 5, length);
    if (length != 0)
        std::memcpy(packet + 7, data, length);
    const Plain op{"Write",          &kAck,           1,      false, kShortTimeoutMs,
                   ReadKind::Packet, kReplyTimeoutMs, nullptr};
    return Exchange(op, packet, 7u + length);
}

// The address is big-endian as in Write32. True says only that a reply without an error code
// arrived.
bool CDloader::Go(std::uint32_t address) {
    unsigned char packet[5];
    packet[0] = kGoCmd;
    dload::PutBe32(packet + 1, address);
    const Plain op{"Go",   &kAck, 1, false, kShortTimeoutMs, ReadKind::Packet, kReplyTimeoutMs,
                   nullptr};
    return Exchange(op, packet, sizeof packet);
}

bool CDloader::SendRaw(const unsigned char* data, unsigned length) {
    if (data == nullptr && length != 0) {
        log_.Write("Raw data missing");
        return false;
    }
    // Raw bytes have no packet boundary: data longer than the staging area goes out in
    // staging-sized pieces, each with its own three attempts.
    const Plain op{"Write", &kAck, 1, true, kShortTimeoutMs, ReadKind::None, 0, nullptr};
    unsigned char staging[kRawStaging];
    unsigned offset = 0;
    // The body runs at least once, so length 0 makes one empty write and returns its result. 10000
    // bytes go out as 4096, 4096 and 1808. A piece that fails all its attempts ends the call with
    // the earlier pieces already sent.
    do {
        const unsigned piece = std::min(length - offset, kRawStaging);
        if (piece != 0)
            std::memcpy(staging, data + offset, piece);
        if (!Exchange(op, staging, piece))
            return false;
        offset += piece;
    } while (offset < length);
    return true;
}

// Both fields are little-endian, the command 5 and then the packet's own length, so the bytes are
// 05 00 00 00 08 00 00 00. It has its own loop because the read must ask for exactly 12 bytes,
// while Exchange asks for kReplySize.
bool CDloader::SaharaGo() {
    unsigned char packet[8];
    dload::PutLe32(packet, 5);
    dload::PutLe32(packet + 4, sizeof packet);
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        if (port_ == nullptr || !port_->WriteRaw(packet, sizeof packet, kShortTimeoutMs)) {
            log_.Write("Execute Write Go cmd fail[%d]", attempt);
            continue;
        }
        // Raw reads last until the buffer is full or the time is up: ask for the Done
        // response's own length, with time enough for a slow ROM.
        unsigned char reply[kSaharaDoneReplyLength] = {};
        unsigned received = 0;
        if (!port_->ReadRaw(reply, sizeof reply, &received, kSaharaReplyTimeoutMs)) {
            log_.Write("Execute Read Go cmd fail[%d]", attempt);
            continue;
        }
        return true;
    }
    return false;
}

// Called by Exchange after RefusedReply has let the first byte pass, so only the status in the
// second byte is left to judge: 1C 04 logs the write-protected line and fails. A status outside 0
// to 4 fails without a line of its own.
bool CDloader::JudgeOpenMultiImage(const unsigned char* reply) {
    switch (reply[1]) {
        case 0:
            return true;
        case 1:
            log_.Write("Payload length exceeded, fail");
            return false;
        case 2:
            log_.Write("No payload expected, fail");
            return false;
        case 3:
            log_.Write("Payload required, fail");
            return false;
        case 4:
            log_.Write("Block 0 write protected, fail");
            return false;
        default:
            return false;
    }
}

bool CDloader::OpenMultiImage(const unsigned char* payload, unsigned length) {
    if (!Fits("Open multi-image payload", payload, length, kMaxImagePayload))
        return false;
    unsigned char packet[2 + kMaxImagePayload];
    packet[0] = kOpenMultiImageCmd;
    if (length != 0)
        std::memcpy(packet + 1, payload, length);
    // The closing zero follows the payload directly: with 5 payload bytes it lands at index 6 and
    // 7 bytes are sent. At the limit, 1 + 1022 + 1 fills the array exactly.
    packet[1 + length] = 0x00;
    const Plain op{"Open multi-image",
                   &kOpenMultiImageReply,
                   1,
                   false,
                   kShortTimeoutMs,
                   ReadKind::Packet,
                   kReplyTimeoutMs,
                   &CDloader::JudgeOpenMultiImage};
    return Exchange(op, packet, length + 2);
}

// The address is little-endian here, unlike in Write32. With the code byte it makes a five-byte
// head, so the largest packet is 2053 bytes.
bool CDloader::StreamWrite(std::uint32_t address, const unsigned char* data, unsigned length) {
    if (!Fits("Stream write data", data, length, kMaxStreamData))
        return false;
    unsigned char packet[5 + kMaxStreamData];
    packet[0] = kStreamWriteCmd;
    dload::PutLe32(packet + 1, address);
    if (length != 0)
        std::memcpy(packet + 5, data, length);
    // The announced reply repeats the address, because the code 0x08 alone is the same for every
    // block. For address 0x00020000 the pattern is 08 00 00 02 00, which the answer to a
    // neighbouring block does not match.
    unsigned char expected[5];
    expected[0] = kStreamWriteReply;
    dload::PutLe32(expected + 1, address);
    const Plain op{"Stream write",  expected,         sizeof expected, false,
                   kShortTimeoutMs, ReadKind::Packet, kReplyTimeoutMs, nullptr};
    return Exchange(op, packet, 5 + length);
}

// The command byte 0x15 has the same value as the bad-length error. They do not clash, because
// only received bytes are tested against the error codes.
bool CDloader::CloseImage() {
    const Plain op{"Close",          &kCloseReply,    1,      false, kShortTimeoutMs,
                   ReadKind::Packet, kReplyTimeoutMs, nullptr};
    return Exchange(op, &kCloseCmd, 1);
}

bool CDloader::PartitionTable(const unsigned char* table, unsigned length) {
    if (!Fits("Partition table", table, length, kMaxTableBytes))
        return false;
    unsigned char packet[2 + kMaxTableBytes];
    packet[0] = kPartitionTableCmd;
    packet[1] = 0;  // override flag
    if (length != 0)
        std::memcpy(packet + 2, table, length);
    // Exchange cannot be used here, since a status of 1 changes the packet before it is sent
    // again. A differing table typically takes two rounds: flag 0 is answered with 1, flag 1 is
    // answered with 0, and the call returns true.
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        Announce(&kPartitionTableReply, 1);
        if (port_ == nullptr || !port_->WritePacket(packet, length + 2, kTableTimeoutMs, 1)) {
            clock_->Sleep(kRetryPauseMs);
            log_.Write("Execute Write Partition table cmd fail[%d]", attempt);
            continue;
        }
        unsigned char reply[kReplySize] = {};
        unsigned received = 0;
        if (!port_->ReadPacket(reply, kReplySize, &received, kTableTimeoutMs)) {
            clock_->Sleep(kRetryPauseMs);
            log_.Write("Execute Read Partition table cmd fail[%d]", attempt);
            continue;
        }
        // Must come before the status is read. A NAK of 03 00 07 has 0 in its second byte and
        // would otherwise count as an accepted table.
        if (RefusedReply("Partition table", attempt, reply))
            return false;
        switch (reply[1]) {
            case 0:
                log_.Write("Partition table accepted");
                return true;
            case 1:
                log_.Write("Partition table differs, override is accepted");
                packet[1] = 1;
                // Continues the for loop, not the switch, and uses up one of the three attempts.
                // The flag stays 1 for the sends that remain.
                continue;
            default:
                log_.Write("operation fail");
                return false;
        }
    }
    return false;
}

bool CDloader::ChangeMode() {
    // Nothing hangs on the answer, so the short wait stays: an answer that comes later is
    // dropped by the port as a late one when the next command is read.
    Announce(&kChangeModeReply, 1);
    // There is no early exit: the command goes out on all three passes even after a good answer,
    // with a pause after each.
    for (int pass = 0; pass < kAttempts; ++pass) {
        if (port_ == nullptr || !port_->WritePacket(&kChangeModeCmd, 1, kShortTimeoutMs, 0)) {
            log_.Write("Execute Write ChangeMode cmd fail[%d]", pass);
        } else {
            unsigned char reply[kReplySize] = {};
            unsigned received = 0;
            if (!port_->ReadPacket(reply, kReplySize, &received, kShortTimeoutMs)) {
                log_.Write("Execute Read ChangeMode cmd fail[%d]", pass);
            } else if (received != 0) {
                log_.Write(reply[0] == kChangeModeReply ? "ChangeMode cmd respond success data[%d]"
                                                        : "ChangeMode cmd respond failed data[%d]",
                           reply[0]);
            }
        }
        clock_->Sleep(kModePauseMs);
    }
    return true;
}

// Sent once, with no reply announced or read. As the result is always true, a failed write shows
// only in the log.
bool CDloader::CheckMode() {
    if (port_ == nullptr || !port_->WritePacket(&kCheckModeCmd, 1, kShortTimeoutMs, 1))
        log_.Write("Execute Write CheckMode cmd fail");
    clock_->Sleep(kModePauseMs);
    return true;
}
