// The host's side of one firehose conversation over a real socket pair through the bulk port:
// answers in any packet shapes (split, with zero-length packets, after garbage), refusals with
// their reason, silence and a vanished peer.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dload/bulk_port.h"
#include "firehose/firehose_link.h"
#include "firehose/firehose_session.h"
#include "firehose/firehose_xml.h"
#include "platform/bulk_pipe.h"
#include "tests/support/case_name.h"

namespace {

// What one end writes into an attribute, the other reads back whole.
TEST(FirehoseXml, EveryValueComesBackWholeFromTheOtherEnd) {
    // The value "&amp; written out" catches unescaping twice: it travels as "&amp;amp; written
    // out" and must come back with its entity still spelled out.
    for (const std::string value :
         {"plain", "", "<a>&\"b\"", "&amp; written out", "it's > that", "ÄÖ utf-8"}) {
        SCOPED_TRACE(value);
        // The second attribute shows that a quote inside the label does not end it early and spoil
        // what follows.
        const std::string document =
            "<data><program label=\"" + firehose::XmlEscaped(value) + "\" sparse=\"true\"/></data>";
        tinyxml2::XMLDocument xml;
        ASSERT_EQ(xml.Parse(document.c_str(), document.size()), tinyxml2::XML_SUCCESS);
        EXPECT_EQ(firehose::AttributesOf(*xml.RootElement()->FirstChildElement()),
                  (firehose::XmlAttributes{{"label", value}, {"sparse", "true"}}));
    }
}

// Opens a data element that Log and Answer close, so each of them returns a complete document with
// its own declaration.
const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\" ?>\n<data>\n";
// The text goes in unescaped, so callers must pass none that would break the attribute.
std::string Log(const std::string& text) {
    return kHead + "<log value=\"" + text + "\" /></data>";
}
// The extra text is pasted in as ready-written attributes.
std::string Answer(const std::string& value, const std::string& extra = "") {
    return kHead + "<response value=\"" + value + "\" " + extra + "/></data>";
}

// The phone's packets, one message each ("" is a zero-length packet).
struct Shape {
    const char* name;
    std::vector<std::string> packets;
    firehose::Outcome outcome;
    std::vector<std::string> logs;  // what the sink got, in order
    std::string reason;
};
VARNEK_CASE_NAME(Shape)

class FirehoseSessionTest : public ::testing::TestWithParam<Shape> {
  protected:
    void SetUp() override {
        int fds[2];
        // SOCK_SEQPACKET keeps packet boundaries, so each send arrives as a packet of its own, as
        // on a bulk pipe. A stream socket would merge them, and the shapes under test would be
        // lost.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        phone_ = fds[1];
        port_ = dload::BulkPort::Adopt(
            platform::AdoptSocketBulkPipe(fds[0], "test", platform::SystemClock()),
            platform::SystemClock());
        ASSERT_TRUE(port_->OpenPort(0, 0, 0));
        link_ = std::make_unique<firehose::PortLink>(*port_);
    }
    // The link refers to the port, so it goes first. The phone's end is closed here only if the
    // test has not done so already.
    void TearDown() override {
        link_.reset();
        port_->Release();
        if (phone_ >= 0)
            ::close(phone_);
    }
    void PhoneSends(const std::string& packet) {
        ASSERT_EQ(::send(phone_, packet.data(), packet.size(), 0),
                  static_cast<ssize_t>(packet.size()));
    }

    int phone_ = -1;
    IHDLCPort* port_ = nullptr;
    std::unique_ptr<firehose::PortLink> link_;
};

// All packets are queued before the session starts to read, so no second thread is needed. The
// limit of 300 has to run out only in the cases without a response.
TEST_P(FirehoseSessionTest, ReplyIsJudgedWhateverThePackets) {
    const Shape& shape = GetParam();
    for (const std::string& packet : shape.packets)
        PhoneSends(packet);
    std::vector<std::string> logs;
    firehose::Session session(
        *link_, [&](const std::string& line) { logs.push_back(line); }, platform::SystemClock());
    const firehose::Reply reply = session.WaitReply(300);
    EXPECT_EQ(reply.outcome, shape.outcome);
    EXPECT_EQ(logs, shape.logs);
    EXPECT_EQ(reply.reason, shape.reason);
}

// The last piece may be shorter: 10 bytes cut by 7 give 7 bytes, an empty packet, 3 bytes and an
// empty packet. The size must not be 0, or the loop would not advance.
std::vector<std::string> Pieces(const std::string& text, std::size_t size) {
    std::vector<std::string> pieces;
    for (std::size_t at = 0; at < text.size(); at += size) {
        pieces.push_back(text.substr(at, size));
        pieces.push_back("");  // a zero-length packet after each piece
    }
    return pieces;
}

// Cutting every 7 bytes splits tags and lets a piece span the end of one document and the start of
// the next. The garbage is two control bytes and five letters, hence 7 bytes dropped. Log lines
// reach the sink with "Phone: " in front, but a refusal's reason carries the ERROR line without
// it.
INSTANTIATE_TEST_SUITE_P(
    Packets, FirehoseSessionTest,
    ::testing::Values(
        Shape{"OnePacket", {Answer("ACK")}, firehose::Outcome::kAck, {}, ""},
        Shape{"SplitWithZeroLengthPackets",
              Pieces(Log("INFO: one") + Log("INFO: two") + Answer("ACK", "rawmode=\"true\""), 7),
              firehose::Outcome::kAck,
              {"Phone: INFO: one", "Phone: INFO: two"},
              ""},
        Shape{"GarbageBefore",
              {"\x01\x02noise", Answer("ACK")},
              firehose::Outcome::kAck,
              {"Firehose: 7 bytes before an answer dropped"},
              ""},
        Shape{"RefusedWithItsReason",
              {Log("INFO: working"), Log("ERROR: partition 2 is write protected"), Answer("NAK")},
              firehose::Outcome::kNak,
              {"Phone: INFO: working", "Phone: ERROR: partition 2 is write protected"},
              "ERROR: partition 2 is write protected"},
        Shape{"RefusedWithoutReason",
              {Answer("NAK")},
              firehose::Outcome::kNak,
              {},
              "NAK (no reason given)"},
        Shape{"OnlyLogLines",
              {Log("INFO: busy")},
              firehose::Outcome::kNoAnswer,
              {"Phone: INFO: busy"},
              ""},
        Shape{"Silent", {}, firehose::Outcome::kNoAnswer, {}, ""}),
    [](const ::testing::TestParamInfo<Shape>& info) { return info.param.name; });

TEST_F(FirehoseSessionTest, CommandGoesOutAsOneDocumentAndAGonePhoneIsLost) {
    firehose::Session session(
        *link_, [](const std::string&) {}, platform::SystemClock());
    // The answer is queued first because Command blocks this thread until it has a reply. It also
    // means Command must not discard input that is already waiting.
    PhoneSends(Answer("ACK", "MaxPayloadSizeToTargetInBytes=\"65536\""));
    const firehose::Reply reply =
        session.Command("configure", {{"MemoryName", "ufs"}, {"Verbose", "a\"b"}}, 300);
    ASSERT_EQ(reply.outcome, firehose::Outcome::kAck);
    EXPECT_EQ(reply.attributes.at("MaxPayloadSizeToTargetInBytes"), "65536");
    char buffer[512] = {};
    // One recv returns one packet, so the comparison also proves that the command was sent in a
    // single piece.
    const ssize_t n = ::recv(phone_, buffer, sizeof buffer, 0);
    // A failed recv returns -1, which would become a huge length without this guard.
    EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n > 0 ? n : 0)),
              "<?xml version=\"1.0\" ?><data><configure MemoryName=\"ufs\" "
              "Verbose=\"a&quot;b\" /></data>");
    ::close(phone_);
    // Keeps TearDown from closing the descriptor a second time.
    phone_ = -1;
    // A closed peer must be told apart from a silent one, which gives kNoAnswer under the same
    // limit.
    EXPECT_EQ(session.WaitReply(300).outcome, firehose::Outcome::kGone);
}

}  // namespace
