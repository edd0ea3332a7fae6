#pragma once
// A scripted IHDLCPort for the protocol host: it records every call with the clock's tick at
// that moment (so pauses show as gaps) and answers reads from a queue.

#include <cstdint>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "dload/hdlc_port.h"
#include "platform/clock.h"

using Bytes = std::vector<std::uint8_t>;

class FakePort final : public IHDLCPort {
  public:
    struct Call {
        std::string op;  // "WritePacket", "WriteRaw", "ReadPacket", "ReadRaw", "Expect", ...
        Bytes data;      // what was written or announced
        unsigned timeoutMs = 0;
        int flag = 0;
        unsigned size = 0;  // buffer size of a read
        std::uint32_t tick = 0;
    };

    // Replies handed out by ReadPacket and ReadRaw in turn; nothing (or an empty queue) is a
    // failed read.
    std::deque<std::optional<Bytes>> replies;
    // Results of the writes in turn; true once the queue is empty.
    std::deque<bool> writes;
    // Results of OpenPort in turn; true once the queue is empty.
    std::deque<bool> opens;
    // Clock time each read takes (0: none), and the clock it passes on (and calls are stamped
    // with); null: the real one.
    std::uint32_t readMs = 0;
    platform::Clock* clock = nullptr;
    int errorCode = 110;
    bool released = false;
    std::vector<Call> calls;

    void Clear() {
        replies.clear();
        writes.clear();
        opens.clear();
        readMs = 0;
        calls.clear();
        released = false;
        lastError_ = 0;
    }
    void Reply(std::initializer_list<std::uint8_t> bytes) { replies.emplace_back(bytes); }
    void Silence(int times = 1) {
        for (int i = 0; i < times; ++i)
            replies.emplace_back(std::nullopt);
    }

    std::vector<Call> Calls(const std::string& op) const {
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.op == op)
                out.push_back(c);
        return out;
    }
    // Sends of either kind, in order.
    std::vector<Call> Sends() const {
        std::vector<Call> out;
        for (const Call& c : calls)
            if (c.op == "WritePacket" || c.op == "WriteRaw")
                out.push_back(c);
        return out;
    }

    void Release() override { released = true; }
    int ClosePort() override {
        Record("ClosePort", {}, 0, 0, 0);
        return 1;
    }
    int WritePacket(const unsigned char* data, unsigned length, unsigned timeoutMs,
                    int flag) override {
        Record("WritePacket", Bytes(data, data + length), timeoutMs, flag, 0);
        return NextWrite();
    }
    int WriteRaw(const unsigned char* data, unsigned length, unsigned timeoutMs) override {
        Record("WriteRaw", Bytes(data, data + length), timeoutMs, 0, 0);
        return NextWrite();
    }
    int ReadPacket(unsigned char* buffer, unsigned size, unsigned* received,
                   unsigned timeoutMs) override {
        Record("ReadPacket", {}, timeoutMs, 0, size);
        return NextRead(buffer, size, received);
    }
    int ReadRaw(unsigned char* buffer, unsigned size, unsigned* received,
                unsigned timeoutMs) override {
        Record("ReadRaw", {}, timeoutMs, 0, size);
        return NextRead(buffer, size, received);
    }
    int SetExpectedReply(const unsigned char* pattern, unsigned length, int flag) override {
        Record("Expect", Bytes(pattern, pattern + length), 0, flag, 0);
        return 1;
    }
    int GetLastErrorCode() override { return lastError_; }
    int OpenPort(unsigned short, int, int) override {
        Record("OpenPort", {}, 0, 0, 0);
        bool ok = true;
        if (!opens.empty()) {
            ok = opens.front();
            opens.pop_front();
        }
        return ok ? 1 : 0;
    }

  private:
    platform::Clock& Clock() const { return clock != nullptr ? *clock : platform::SystemClock(); }
    void Record(const char* op, Bytes data, unsigned timeoutMs, int flag, unsigned size) {
        calls.push_back({op, std::move(data), timeoutMs, flag, size, Clock().TickCount()});
    }
    int NextWrite() {
        bool ok = true;
        if (!writes.empty()) {
            ok = writes.front();
            writes.pop_front();
        }
        lastError_ = ok ? 0 : errorCode;
        return ok ? 1 : 0;
    }
    int NextRead(unsigned char* buffer, unsigned size, unsigned* received) {
        *received = 0;
        if (readMs != 0)
            Clock().Sleep(readMs);
        std::optional<Bytes> reply;
        if (!replies.empty()) {
            reply = replies.front();
            replies.pop_front();
        }
        if (!reply) {
            lastError_ = errorCode;
            return 0;
        }
        unsigned n = std::min<unsigned>(size, static_cast<unsigned>(reply->size()));
        if (n != 0)
            std::memcpy(buffer, reply->data(), n);
        *received = n;
        lastError_ = 0;
        return 1;
    }

    int lastError_ = 0;
};
