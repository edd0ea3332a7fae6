#pragma once
// One conversation with a firehose programmer: commands as <data> documents, the phone's
// <log> lines handed to a sink as they come, its <response> judged in one place, and raw data
// both ways. Waits are bounded by the session's clock, with a floor in real time; the link's
// own time-outs are real.
// Job thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "firehose/firehose_link.h"
#include "platform/clock.h"

namespace firehose {

struct Deadline;

enum class Outcome {
    kAck,
    kNak,
    kNoAnswer,  // the phone said nothing within the wait
    kGone,      // the link has gone
};

struct Reply {
    Outcome outcome = Outcome::kNoAnswer;
    std::map<std::string, std::string> attributes;  // of the <response> element
    // Why the phone refused: its last log line before the NAK (empty when it gave none).
    std::string reason;
    std::vector<std::string> logs;  // every log line that came with the answer

    bool Ack() const { return outcome == Outcome::kAck; }
    bool RawMode() const;  // rawmode="true"
};

class Session {
  public:
    using LogSink = std::function<void(const std::string&)>;

    // Longest a phone may take over any one answer (it writes flash meanwhile).
    static constexpr std::uint32_t kAnswerWaitMs = 60000;

    // Waits on clock, which outlives the session.
    Session(FirehoseLink& link, LogSink log, platform::Clock& clock);

    // Sends <?xml ...?><data><NAME attributes.../></data> and waits for the response.
    Reply Command(const std::string& name,
                  const std::vector<std::pair<std::string, std::string>>& attributes,
                  std::uint32_t waitMs = kAnswerWaitMs);
    // The response to what was sent before (the final answer after raw data).
    Reply WaitReply(std::uint32_t waitMs = kAnswerWaitMs);

    // Raw data to the phone; false when it did not all go (then LastStatus() says why).
    bool SendRaw(const std::uint8_t* data, std::size_t n);
    // Exactly n raw bytes from the phone (after a read command's rawmode ACK).
    bool ReceiveRaw(std::uint8_t* data, std::size_t n, std::uint32_t waitMs = kAnswerWaitMs);
    LinkStatus LastStatus() const { return lastStatus_; }

    // The command document as sent, for tests and logs.
    static std::string Document(const std::string& name,
                                const std::vector<std::pair<std::string, std::string>>& attributes);

  private:
    // Reads more bytes into pending_; false on time-out or a gone link.
    bool Fill(const Deadline& deadline);
    // One whole document at the front of pending_, taken out.
    bool TakeDocument(std::string& document);
    // Hands the document's log lines to the sink; true with reply set when it held a response.
    bool Judge(const std::string& document, Reply& reply);

    FirehoseLink& link_;
    LogSink log_;
    platform::Clock& clock_;
    std::string pending_;
    std::string lastLog_;
    LinkStatus lastStatus_ = LinkStatus::kOk;
};

}  // namespace firehose
