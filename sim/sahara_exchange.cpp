#include "sim/sahara_exchange.h"

#include <fcntl.h>

#include <algorithm>

#include "sim/bytes.h"

namespace sim {
namespace {

enum Command : std::uint32_t {
    kHello = 1,
    kHelloResponse = 2,
    kEndOfImage = 4,
    kDone = 5,
    kDoneResponse = 6,
    kReset = 7,
    kResetResponse = 8,
};

constexpr std::uint32_t kSuccess = 0;
constexpr std::uint32_t kMaxCommandPacket = 1024;

}  // namespace

SaharaExchange::SaharaExchange(PhoneLink& link, std::uint32_t imageId, bool helloEveryOpen)
    : link_(link), imageId_(imageId), helloEveryOpen_(helloEveryOpen) {}

void SaharaExchange::OnHostOpen() {
    // A real ROM queues its Hello once, when it comes onto the bus; the host's driver picks
    // it up on the first open. Later opens find the exchange where the last opener left it.
    if (opened_ && !helloEveryOpen_)
        return;
    opened_ = true;
    Restart();
}

void SaharaExchange::SendWords(std::initializer_list<std::uint32_t> words) {
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t word : words)
        PutLe32(bytes, word);
    link_.Send(std::move(bytes));
}

void SaharaExchange::Restart() {
    if (state_ == State::kRunning)
        return;
    state_ = State::kWaitHelloResponse;
    helloOwed_ = true;
    packet_.clear();
    ForgetPlan();
    file_.Reset();
}

void SaharaExchange::SendHello() {
    if (state_ != State::kWaitHelloResponse || !helloOwed_)
        return;
    helloOwed_ = false;
    // Version 2, compatible with 1, command packets up to 1,024 bytes, image transfer mode.
    SendWords({kHello, 48, 2, 1, kMaxCommandPacket, 0, 0, 0, 0, 0, 0, 0});
    link_.Note("sahara: hello");
}

std::size_t SaharaExchange::Feed(const std::uint8_t* data, std::size_t length) {
    std::size_t used = 0;
    while (used < length && state_ != State::kRunning) {
        if (state_ == State::kSilent) {
            link_.Note("sahara: " + std::to_string(length - used) + " bytes before hello ignored");
            return length;
        }
        if (state_ == State::kReceiving) {
            used += Receive(data + used, length - used);
            continue;
        }
        // A command packet: its 8-byte head gives command and length.
        std::size_t need = packet_.size() < 8 ? 8 : GetLe32(packet_.data() + 4);
        std::size_t take = std::min(length - used, need - packet_.size());
        packet_.insert(packet_.end(), data + used, data + used + take);
        used += take;
        if (packet_.size() == 8) {
            // On USB each packet is a transfer of its own and bytes that make no packet are
            // lost with their transfer (a tty's echo of the Hello, say): a head that is no
            // command of the host loses its first byte, and the search goes on behind it.
            std::uint32_t command = GetLe32(packet_.data());
            std::uint32_t declared = GetLe32(packet_.data() + 4);
            bool known = command == kHelloResponse || command == kDone || command == kReset;
            if (!known || declared < 8 || declared > kMaxCommandPacket) {
                packet_.erase(packet_.begin());
                ++skipped_;
                continue;
            }
            if (skipped_ > 0) {
                link_.Note("sahara: " + std::to_string(skipped_) + " bytes of garbage skipped");
                skipped_ = 0;
            }
        }
        if (packet_.size() >= 8 && packet_.size() == GetLe32(packet_.data() + 4)) {
            std::vector<std::uint8_t> packet;
            packet.swap(packet_);
            OnPacket(GetLe32(packet.data()), packet.data(),
                     static_cast<std::uint32_t>(packet.size()));
        }
    }
    return used;
}

void SaharaExchange::OnPacket(std::uint32_t command, const std::uint8_t* packet,
                              std::uint32_t length) {
    if (command == kReset && length == 8) {
        link_.Note("sahara: reset");
        SendWords({kResetResponse, 8});
        Restart();
        SendHello();
        return;
    }
    if (state_ == State::kWaitHelloResponse && command == kHelloResponse && length == 48) {
        helloOwed_ = false;
        link_.Note("sahara: hello response version " + std::to_string(GetLe32(packet + 8)) +
                   " status " + std::to_string(GetLe32(packet + 16)) + " mode " +
                   std::to_string(GetLe32(packet + 20)));
        file_.Reset(::open(link_.Record().PathOf(kProgrammerFile).c_str(),
                           O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        writeFailed_ = !file_;
        StartTransfer();
        return;
    }
    if ((state_ == State::kWaitDone || state_ == State::kRejected) && command == kDone &&
        length == 8) {
        bool run = state_ == State::kWaitDone;
        SendWords({kDoneResponse, 12, run ? kSuccess : 1u});
        file_.Reset();
        if (run) {
            link_.Note("sahara: done, programmer runs");
            state_ = State::kRunning;
        } else {
            link_.Note("sahara: done refused, image was rejected");
            state_ = State::kSilent;
            helloOwed_ = false;
        }
        return;
    }
    link_.Note("sahara: unexpected command " + std::to_string(command) + " length " +
               std::to_string(length) + " ignored");
}

void SaharaExchange::EndTransfer(std::uint32_t status, const std::string& detail) {
    link_.Note("sahara: end of image id " + std::to_string(imageId_) + " status " +
               std::to_string(status) + detail);
    SendWords({kEndOfImage, 16, imageId_, status});
    state_ = status == kSuccess ? State::kWaitDone : State::kRejected;
    if (status != kSuccess)
        file_.Reset();
}

}  // namespace sim
