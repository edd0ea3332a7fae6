/*
 * Exercises the USB transport below the protocol: cutting writes into chunks, retrying silent
 * reads, and opening, dropping and closing a link. A scripted pipe records the requests and plays
 * back outcomes, and a manual clock lets a wait of minutes pass at once. Failures show as -1 with
 * the reason in errno. A vanished device takes the pipe away but leaves the record to its owner,
 * while time-outs and other errors leave the pipe in place.
 */
#include "fastboot/transport.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include "scripted_pipe.h"

namespace {

using fastboot_test::PipeState;
using fastboot_test::ScriptedPipe;
using platform::BulkStatus;

// A link on the real clock, or on clock, which its pipe advances.
struct Link {
    // The test and the pipe share state, so the test can still look at it after the link has
    // dropped or closed the pipe.
    explicit Link(platform::ManualClock* clock = nullptr) {
        state->clock = clock;
        usb = fastboot::OpenFastbootUsb(std::make_unique<ScriptedPipe>(state),
                                        clock != nullptr ? *clock : platform::SystemClock());
    }
    std::shared_ptr<PipeState> state = std::make_shared<PipeState>();
    std::unique_ptr<fastboot::FastbootUsb> usb;
};

// Address space for large writes without touching memory; the scripted pipe never reads it.
struct Reserved {
    explicit Reserved(std::size_t n) : size(n) {
        // The pages are reserved but not backed by memory until touched, which makes the 512 MiB
        // cases cheap. A failed mapping becomes null, and the test asserts on that.
        void* p = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        base = p == MAP_FAILED ? nullptr : static_cast<const std::uint8_t*>(p);
    }
    ~Reserved() {
        if (base != nullptr)
            ::munmap(const_cast<std::uint8_t*>(base), size);
    }
    std::size_t size;
    const std::uint8_t* base;
};

struct ChunkCase {
    std::int32_t length;
    std::size_t chunks;
    std::uint32_t timeoutMs;      // of every chunk but the last
    std::uint32_t lastTimeoutMs;  // of the last chunk
};

// Each chunk gets a time-out from its own length, 500 + 8 x length ms in 64 bits, at most
// 30 s: a phone that stops taking data ends the request in that time, never in days, and
// no size wraps around to a few milliseconds.
TEST(FastbootUsbWriteTest, CutsRequestsIntoMegabyteChunksEachWithItsOwnTimeOut) {
    // Worked values: 64 bytes give 500 + 512 = 1012 ms, 3000 bytes give 24,500 ms, and a full
    // megabyte reaches the 30,000 ms cap. A size one byte over a whole number of megabytes ends in
    // a chunk of 1 byte with 508 ms.
    const ChunkCase cases[] = {
        {3145728, 3, 30000, 30000}, {1048577, 2, 30000, 508},       {64, 1, 1012, 1012},
        {3000, 1, 24500, 24500},    {536870912, 512, 30000, 30000}, {536870913, 513, 30000, 508},
    };
    for (const ChunkCase& c : cases) {
        Link link;
        // With keepBytes on, the pipe would copy every byte into written, touching the reserved
        // pages and using up to 512 MiB of real memory.
        link.state->keepBytes = false;
        Reserved data(static_cast<std::size_t>(c.length));
        ASSERT_NE(data.base, nullptr);
        EXPECT_EQ(fastboot::FastbootUsbWrite(link.usb.get(), data.base, c.length), c.length);
        ASSERT_EQ(link.state->writes.size(), c.chunks) << c.length;
        std::size_t offset = 0;
        for (std::size_t i = 0; i < link.state->writes.size(); ++i) {
            const auto& w = link.state->writes[i];
            EXPECT_EQ(w.timeoutMs, i + 1 < c.chunks ? c.timeoutMs : c.lastTimeoutMs) << c.length;
            // Comparing the address with the running offset shows that the chunks follow one
            // another without a gap or an overlap; the sum after the loop shows that nothing is
            // left out.
            EXPECT_EQ(w.data, data.base + offset);
            EXPECT_LE(w.length, 1048576u);
            offset += w.length;
        }
        EXPECT_EQ(offset, static_cast<std::size_t>(c.length));
    }
}

TEST(FastbootUsbWriteTest, AShortChunkIsFollowedByTheRest) {
    Link link;
    link.state->keepBytes = false;
    // The first request is for a full megabyte, but only 1000 bytes move. The next chunk starts at
    // byte 1000 and is again a full megabyte, which leaves 1048576 - 1000 bytes for a third write.
    link.state->writeOutcomes.push_back({BulkStatus::kOk, 1000});
    std::vector<std::uint8_t> data(2 * 1048576);
    EXPECT_EQ(fastboot::FastbootUsbWrite(link.usb.get(), data.data(), 2 * 1048576), 2 * 1048576);
    const auto& w = link.state->writes;
    ASSERT_EQ(w.size(), 3u);
    EXPECT_EQ(w[0].length, 1048576u);
    EXPECT_EQ(w[1].data, data.data() + 1000);
    EXPECT_EQ(w[1].length, 1048576u);
    EXPECT_EQ(w[2].data, data.data() + 1000 + 1048576);
    EXPECT_EQ(w[2].length, 1048576u - 1000);
}

TEST(FastbootUsbWriteTest, NothingToWriteOrAFailedChunkGivesMinusOne) {
    Link link;
    char byte = 0;
    EXPECT_EQ(fastboot::FastbootUsbWrite(link.usb.get(), &byte, 0), -1);
    EXPECT_EQ(fastboot::FastbootUsbWrite(link.usb.get(), &byte, -5), -1);
    EXPECT_TRUE(link.state->writes.empty());

    // The pipe cuts the count of 10 down to the single byte requested, so the byte counts as moved
    // and the status alone makes the write fail.
    link.state->writeOutcomes.push_back({BulkStatus::kTimedOut, 10});
    EXPECT_EQ(fastboot::FastbootUsbWrite(link.usb.get(), &byte, 1), -1);
    EXPECT_EQ(errno, fastboot::kErrorTimedOut);
    link.state->writeOutcomes.push_back({BulkStatus::kOther, 0});
    EXPECT_EQ(fastboot::FastbootUsbWrite(link.usb.get(), &byte, 1), -1);
    EXPECT_EQ(errno, EIO);
    EXPECT_NE(link.usb->pipe, nullptr) << "only a vanished device drops the link";
}

TEST(FastbootUsbWriteTest, AVanishedDeviceDropsTheLinkAndLaterReadsFailWithoutTheDevice) {
    Link link;
    link.state->writeOutcomes.push_back({BulkStatus::kDeviceGone, 0});
    char byte = 0;
    EXPECT_EQ(fastboot::FastbootUsbWrite(link.usb.get(), &byte, 1), -1);
    EXPECT_EQ(errno, fastboot::kErrorDeviceGone);
    EXPECT_TRUE(link.state->closed);
    ASSERT_NE(link.usb, nullptr) << "the record stays for its owner";
    EXPECT_EQ(link.usb->pipe, nullptr);
    EXPECT_TRUE(link.usb->interfaceName.empty());

    char buffer[64];
    // Cleared so that the value checked after the read must come from that read and not from the
    // failed write above.
    errno = 0;
    EXPECT_EQ(fastboot::FastbootUsbRead(link.usb.get(), buffer), -1);
    EXPECT_EQ(errno, fastboot::kErrorDeviceGone);
    // The read fails before it gets to a pipe, and the write count below stays at 1 for the same
    // reason.
    EXPECT_EQ(link.state->reads, 0);
    EXPECT_EQ(fastboot::FastbootUsbWrite(link.usb.get(), &byte, 1), -1);
    EXPECT_EQ(link.state->writes.size(), 1u);
}

TEST(FastbootUsbReadTest, ASilentDeviceIsGivenUpAfterTheFirstAttemptEndingPastThreeMinutes) {
    // The start lies 65,536 ms before the 32-bit wrap, so the wrap falls in the 65th attempt.
    // Elapsed time has to be counted across it, or the wait would end too early or too late.
    platform::ManualClock clock(0xFFFF0000u);  // the tick count wraps during the wait
    Link link(&clock);
    char buffer[64];
    EXPECT_EQ(fastboot::FastbootUsbRead(link.usb.get(), buffer), -1);
    EXPECT_EQ(errno, fastboot::kErrorTimedOut);
    // Attempt k ends at 1,012 x k ms: 177 end within 180,000 ms, the 178th past it.
    EXPECT_EQ(link.state->reads, 178);
    EXPECT_NE(link.usb->pipe, nullptr) << "a silent device keeps its link";
}

TEST(FastbootUsbReadTest, ReturnsOnePacketAfterTimeOutsAndDropsOnlyAVanishedDevice) {
    platform::ManualClock clock;
    Link link(&clock);
    // Time-outs within the three minutes are retried inside one call, so two of them and the
    // packet make three reads.
    link.state->replies.push_back({BulkStatus::kTimedOut, "", 1012});
    link.state->replies.push_back({BulkStatus::kTimedOut, "", 1012});
    link.state->replies.push_back(fastboot_test::Packet(std::string(64, 'x')));
    char buffer[64];
    EXPECT_EQ(fastboot::FastbootUsbRead(link.usb.get(), buffer), 64);
    EXPECT_EQ(link.state->reads, 3);

    // Any other error ends the read at once and passes its own errno on. A retry would find the
    // queue empty and finish with a time-out instead.
    link.state->replies.push_back({BulkStatus::kOther, "", 0, EPROTO});
    EXPECT_EQ(fastboot::FastbootUsbRead(link.usb.get(), buffer), -1);
    EXPECT_EQ(errno, EPROTO);
    EXPECT_NE(link.usb->pipe, nullptr);

    link.state->replies.push_back({BulkStatus::kDeviceGone, ""});
    EXPECT_EQ(fastboot::FastbootUsbRead(link.usb.get(), buffer), -1);
    EXPECT_EQ(errno, fastboot::kErrorDeviceGone);
    EXPECT_EQ(link.usb->pipe, nullptr);
}

TEST(FastbootUsbOpenTest, AnInterfaceWithoutANameIsNotOpenedAndNothingStaysOpen) {
    // The state is held here because no link comes back through which the closed flag could be
    // checked.
    auto state = std::make_shared<PipeState>();
    auto usb = fastboot::OpenFastbootUsb(std::make_unique<ScriptedPipe>(state, ""),
                                         platform::SystemClock());
    EXPECT_EQ(usb, nullptr);
    EXPECT_TRUE(state->closed);
}

TEST(FastbootUsbOpenTest, CloseAndDropTakeNullAndCloseForgetsTheRecord) {
    errno = 0;
    fastboot::DropFastbootUsb(nullptr);
    EXPECT_EQ(errno, fastboot::kErrorDeviceGone);
    char buffer[64];
    EXPECT_EQ(fastboot::FastbootUsbRead(nullptr, buffer), -1);

    Link link;
    // Releasing gives up the pipe but keeps the record, and closing also resets the owner's
    // pointer. Both may be repeated, so cleanup paths need not track what has already been done.
    fastboot::ReleaseFastbootUsb(link.usb.get());
    fastboot::ReleaseFastbootUsb(link.usb.get());  // a second release does nothing
    fastboot::CloseFastbootUsb(link.usb);
    EXPECT_EQ(link.usb, nullptr);
    fastboot::CloseFastbootUsb(link.usb);
    EXPECT_TRUE(link.state->closed);
}

}  // namespace
