#include "firehose/firehose_session.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstring>

#include "firehose/firehose_xml.h"
#include "platform/clock.h"

namespace firehose {
namespace {

constexpr std::string_view kTail = "</data>";
// A link read waits at most this long (real time), so the clock's deadline is seen often.
constexpr std::uint32_t kReadSliceMs = 250;
// Documents longer than this are not answers; what came is dropped.
constexpr std::size_t kMaxPending = 1u << 20;
// Raw writes get their own real time-out from their length: generous, never endless.
std::uint32_t WriteTimeoutMs(std::size_t n) {
    return static_cast<std::uint32_t>(30000 + n / 64);  // 64 KB/s at the least
}

}  // namespace

// A wait on a sped-up clock (tests) still lasts this long in real time: a loaded machine
// can hold a phone's answer up for seconds, and no phone may look silent or lost for that.
constexpr std::uint32_t kMinRealWaitMs = 20000;

std::uint32_t RealTick() {
    return platform::SystemClock().TickCount();
}

// The end of a wait of waitMs: on the session's clock, and at least kMinRealWaitMs (or
// waitMs, if shorter) in real time.
struct Deadline {
    Deadline(platform::Clock& clock, std::uint32_t waitMs)
        : clock(clock),
          due(clock.TickCount() + waitMs),
          real(RealTick() + std::min(waitMs, kMinRealWaitMs)) {}
    bool Passed() const {
        return static_cast<std::int32_t>(clock.TickCount() - due) >= 0 &&
               static_cast<std::int32_t>(RealTick() - real) >= 0;
    }
    platform::Clock& clock;
    std::uint32_t due;
    std::uint32_t real;
};

bool Reply::RawMode() const {
    auto it = attributes.find("rawmode");
    return it != attributes.end() && it->second == "true";
}

Session::Session(FirehoseLink& link, LogSink log, platform::Clock& clock)
    : link_(link), log_(std::move(log)), clock_(clock) {}

std::string Session::Document(const std::string& name,
                              const std::vector<std::pair<std::string, std::string>>& attributes) {
    std::string text = "<?xml version=\"1.0\" ?><data><" + name;
    for (const auto& [key, value] : attributes)
        text += " " + key + "=\"" + XmlEscaped(value) + "\"";
    return text + " /></data>";
}

Reply Session::Command(const std::string& name,
                       const std::vector<std::pair<std::string, std::string>>& attributes,
                       std::uint32_t waitMs) {
    const std::string document = Document(name, attributes);
    if (!SendRaw(reinterpret_cast<const std::uint8_t*>(document.data()), document.size())) {
        Reply reply;
        reply.outcome = lastStatus_ == LinkStatus::kGone ? Outcome::kGone : Outcome::kNoAnswer;
        return reply;
    }
    return WaitReply(waitMs);
}

bool Session::SendRaw(const std::uint8_t* data, std::size_t n) {
    lastStatus_ = link_.Write(data, n, WriteTimeoutMs(n));
    return lastStatus_ == LinkStatus::kOk;
}

bool Session::Fill(const Deadline& deadline) {
    std::uint8_t buffer[16384];
    for (;;) {
        std::size_t got = 0;
        lastStatus_ = link_.Read(buffer, sizeof buffer, kReadSliceMs, &got);
        if (lastStatus_ == LinkStatus::kGone)
            return false;
        if (lastStatus_ == LinkStatus::kOk && got > 0) {
            pending_.append(reinterpret_cast<const char*>(buffer), got);
            return true;
        }
        // A time-out of one slice, or a zero-length packet: wait on until the deadline.
        if (deadline.Passed()) {
            lastStatus_ = LinkStatus::kTimedOut;
            return false;
        }
    }
}

bool Session::TakeDocument(std::string& document) {
    const std::size_t end = pending_.find(kTail);
    if (end == std::string::npos) {
        if (pending_.size() > kMaxPending) {
            log_("Firehose: " + std::to_string(pending_.size()) +
                 " bytes that are no answer dropped");
            pending_.clear();
        }
        return false;
    }
    std::size_t start = pending_.rfind("<?xml", end);
    if (start == std::string::npos)
        start = pending_.rfind("<data", end);
    if (start == std::string::npos)
        start = 0;
    if (start > 0)
        log_("Firehose: " + std::to_string(start) + " bytes before an answer dropped");
    document = pending_.substr(start, end + kTail.size() - start);
    pending_.erase(0, end + kTail.size());
    return true;
}

bool Session::Judge(const std::string& document, Reply& reply) {
    tinyxml2::XMLDocument xml;
    if (xml.Parse(document.c_str(), document.size()) != tinyxml2::XML_SUCCESS ||
        xml.RootElement() == nullptr) {
        log_("Firehose: an answer that is not XML dropped");
        return false;
    }
    bool responded = false;
    for (const tinyxml2::XMLElement* e = xml.RootElement()->FirstChildElement(); e != nullptr;
         e = e->NextSiblingElement()) {
        const std::string name = e->Name();
        const char* value = e->Attribute("value");
        if (name == "log") {
            lastLog_ = value != nullptr ? value : "";
            reply.logs.push_back(lastLog_);
            log_("Phone: " + lastLog_);
        } else if (name == "response" && !responded) {
            responded = true;
            const std::string answer = value != nullptr ? value : "";
            reply.outcome = answer == "ACK" ? Outcome::kAck : Outcome::kNak;
            reply.attributes = AttributesOf(*e);
            if (reply.outcome == Outcome::kNak)
                reply.reason = lastLog_.empty() ? "NAK (no reason given)" : lastLog_;
        }
    }
    return responded;
}

Reply Session::WaitReply(std::uint32_t waitMs) {
    const Deadline deadline(clock_, waitMs);
    lastLog_.clear();
    Reply reply;
    for (;;) {
        std::string document;
        while (TakeDocument(document)) {
            if (Judge(document, reply))
                return reply;
        }
        if (!Fill(deadline)) {
            reply.outcome = lastStatus_ == LinkStatus::kGone ? Outcome::kGone : Outcome::kNoAnswer;
            return reply;
        }
    }
}

bool Session::ReceiveRaw(std::uint8_t* data, std::size_t n, std::uint32_t waitMs) {
    const Deadline deadline(clock_, waitMs);
    std::size_t done = 0;
    while (done < n) {
        if (pending_.empty() && !Fill(deadline))
            return false;
        const std::size_t take = std::min(n - done, pending_.size());
        std::memcpy(data + done, pending_.data(), take);
        pending_.erase(0, take);
        done += take;
    }
    return true;
}

}  // namespace firehose
