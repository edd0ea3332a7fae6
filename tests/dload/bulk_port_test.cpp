// The bulk-interface port over a socket pair standing in for the device: late answers to
// earlier packets are not taken for the one the exchange announced.

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

#include "dload/bulk_port.h"
#include "hdlcport/framing.h"
#include "platform/bulk_pipe.h"
#include "tests/support/case_name.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// One run: the reply announced to the port, what the phone sends, and what a single read should
// return.
struct BulkCase {
    const char* name;
    Bytes pattern;
    std::vector<Bytes> sent;  // frames, all in one bulk packet
    Bytes read;               // what the read hands out; empty: it times out
};
VARNEK_CASE_NAME(BulkCase)

class BulkPortTest : public ::testing::TestWithParam<BulkCase> {
  protected:
    void SetUp() override {
        int fds[2];
        // SOCK_SEQPACKET keeps message boundaries, so one send arrives as one bulk packet; a
        // stream socket would not promise that.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        phone_ = fds[1];
        port_ = dload::BulkPort::Adopt(
            platform::AdoptSocketBulkPipe(fds[0], "test", platform::SystemClock()),
            platform::SystemClock());
        ASSERT_TRUE(port_->OpenPort(0, 0, 0));
    }
    void TearDown() override {
        port_->Release();
        ::close(phone_);
    }

    int phone_ = -1;
    IHDLCPort* port_ = nullptr;
};

TEST_P(BulkPortTest, LateAnswersAreNotTakenForTheAnnouncedOne) {
    const BulkCase& c = GetParam();
    ASSERT_TRUE(port_->SetExpectedReply(c.pattern.data(), c.pattern.size(), 1));
    Bytes packet;
    for (const Bytes& frame : c.sent) {
        // Each frame is encoded by itself and then appended, so the port has to split the packet
        // into frames again.
        const Bytes one = hdlc::Encode(frame.data(), frame.size(), true);
        packet.insert(packet.end(), one.begin(), one.end());
    }
    ASSERT_EQ(::send(phone_, packet.data(), packet.size(), 0), static_cast<ssize_t>(packet.size()));
    unsigned char buf[1024];
    unsigned got = 0;
    // The case that must time out waits only 200 ms; the others get 5000 so that a slow machine
    // does not fail them.
    const bool read = port_->ReadPacket(buf, sizeof buf, &got, c.read.empty() ? 200 : 5000);
    EXPECT_EQ(read, !c.read.empty());
    EXPECT_EQ(Bytes(buf, buf + got), c.read);
    if (!read) {
        EXPECT_EQ(port_->GetLastErrorCode(), ETIMEDOUT);
    }
}

// In the first case 0D and 08 are dropped and 02 is returned. In the second the refusal 03 is no
// match for 02 but still has to come through. In the third neither 0D nor 1C answers 1A, so the
// read ends in a timeout.
const BulkCase kBulkCases[] = {
    {"LateAnswerBeforeTheAcknowledgement", {0x02}, {{0x0D, 0x01}, {0x08}, {0x02}}, {0x02}},
    {"RefusalReachesTheCaller", {0x02}, {{0x0D, 0x01}, {0x03, 0x00, 0x07}}, {0x03, 0x00, 0x07}},
    {"OnlyLateAnswers", {0x1A}, {{0x0D, 0x01}, {0x1C, 0x00}}, {}},
};

// gtest accepts only letters, digits and underscores here, and each name must be unique.
INSTANTIATE_TEST_SUITE_P(Cases, BulkPortTest, ::testing::ValuesIn(kBulkCases),
                         [](const ::testing::TestParamInfo<BulkCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
