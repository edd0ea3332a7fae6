#pragma once
// A BulkPipe driven by the test: replies are queued packets (or a responder that answers each
// write), every write is recorded. The state is shared so that the test can still read it
// after the transport has released the pipe.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/bulk_pipe.h"
#include "platform/clock.h"

namespace fastboot_test {

struct Reply {
    platform::BulkStatus status = platform::BulkStatus::kOk;
    std::string bytes;
    std::uint32_t advanceMs = 0;  // moves a ManualClock, as a waiting read would
    int error = 0;                // errno for kOther
};

struct WriteCall {
    std::size_t length = 0;
    std::uint32_t timeoutMs = 0;
    std::size_t offset = 0;  // bytes into the caller's buffer of the whole request
    const std::uint8_t* data = nullptr;
};

struct PipeState {
    std::deque<Reply> replies;
    // When set, answers each write: returns how many bytes it took (status kOk) and may push
    // replies. Otherwise every write moves all its bytes.
    std::function<std::size_t(const std::uint8_t* data, std::size_t n)> onWrite;
    // Outcome forced on the next writes, in order, before onWrite is consulted.
    std::deque<std::pair<platform::BulkStatus, std::size_t>> writeOutcomes;
    std::vector<WriteCall> writes;
    std::string written;  // bytes of every write, when keepBytes
    bool keepBytes = true;
    int reads = 0;
    bool closed = false;
    platform::ManualClock* clock = nullptr;
    // With no reply queued a read times out after advancing the clock this much.
    std::uint32_t idleAdvanceMs = 1012;
};

class ScriptedPipe : public platform::BulkPipe {
  public:
    explicit ScriptedPipe(std::shared_ptr<PipeState> state, std::string name = "scripted")
        : state_(std::move(state)), name_(std::move(name)) {}

    platform::BulkStatus Write(const void* data, std::size_t n, std::uint32_t timeoutMs,
                               std::size_t* written) override {
        auto* bytes = static_cast<const std::uint8_t*>(data);
        state_->writes.push_back({n, timeoutMs, 0, bytes});
        *written = n;
        platform::BulkStatus status = platform::BulkStatus::kOk;
        if (!state_->writeOutcomes.empty()) {
            auto outcome = state_->writeOutcomes.front();
            state_->writeOutcomes.pop_front();
            status = outcome.first;
            *written = std::min(outcome.second, n);
            if (status == platform::BulkStatus::kOther)
                lastError_ = EIO;
        } else if (state_->onWrite) {
            *written = state_->onWrite(bytes, n);
        }
        if (state_->keepBytes)
            state_->written.append(reinterpret_cast<const char*>(bytes), *written);
        return status;
    }

    platform::BulkStatus Read(void* buffer, std::size_t n, std::uint32_t /*timeoutMs*/,
                              std::size_t* read) override {
        ++state_->reads;
        *read = 0;
        if (state_->replies.empty()) {
            if (state_->clock != nullptr)
                state_->clock->Advance(state_->idleAdvanceMs);
            return platform::BulkStatus::kTimedOut;
        }
        Reply reply = state_->replies.front();
        state_->replies.pop_front();
        if (state_->clock != nullptr)
            state_->clock->Advance(reply.advanceMs);
        if (reply.status == platform::BulkStatus::kOther)
            lastError_ = reply.error;
        if (reply.status != platform::BulkStatus::kOk)
            return reply.status;
        *read = std::min(n, reply.bytes.size());
        std::memcpy(buffer, reply.bytes.data(), *read);
        return platform::BulkStatus::kOk;
    }

    void Close() override { state_->closed = true; }
    std::string InterfaceName() const override { return name_; }

  private:
    std::shared_ptr<PipeState> state_;
    std::string name_;
};

inline Reply Packet(std::string bytes) {
    return Reply{platform::BulkStatus::kOk, std::move(bytes)};
}

}  // namespace fastboot_test
