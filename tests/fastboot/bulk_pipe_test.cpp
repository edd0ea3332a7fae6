/*
 * Checks how a bulk pipe reports reads, writes, time-outs and a vanished phone, first over local
 * sockets and then for USB. The socket tests hold both ends on one thread, so whatever one end
 * sends has to fit in the socket's queue until the other end is read. USB behaviour is tested
 * without a device, through the function that turns a libusb result into a status and the parser
 * for interface folder names. The opening tests use scratch folders that stand in for an
 * interface. No state passes between tests.
 */
#include "platform/bulk_pipe.h"

#include <gtest/gtest.h>
#include <libusb.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/clock.h"
#include "platform/files.h"
#include "tests/support/scratch_folder.h"

namespace {

using platform::BulkStatus;

// SOCK_SEQPACKET keeps message boundaries, which the size checks below depend on; a stream socket
// could merge or split messages. The pipe takes the first descriptor and this struct closes only
// the second.
struct SocketPair {
    // The pipe runs on this clock, so a caller's own clock must be declared before the pair and
    // thus outlive it.
    explicit SocketPair(platform::Clock& clock = platform::SystemClock()) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        pipe = platform::AdoptSocketBulkPipe(fds[0], "pair", clock);
        peer = fds[1];
    }
    ~SocketPair() { ClosePeer(); }
    // Resetting peer to -1 lets a test hang up early without the destructor closing the same
    // number again, which might by then belong to another descriptor.
    void ClosePeer() {
        if (peer >= 0)
            ::close(peer);
        peer = -1;
    }
    std::unique_ptr<platform::BulkPipe> pipe;
    int peer = -1;
};

TEST(SocketBulkPipeTest, AWriteGoesOutAsMessagesOfAtMost64KiB) {
    SocketPair pair;
    std::vector<std::uint8_t> data(150000);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<std::uint8_t>(i * 7);
    std::size_t written = 0;
    // The write returns before anything is received, so all 150000 bytes have to fit in the
    // socket's queue.
    ASSERT_EQ(pair.pipe->Write(data.data(), data.size(), 1000, &written), BulkStatus::kOk);
    EXPECT_EQ(written, data.size());
    std::vector<std::uint8_t> got;
    std::vector<ssize_t> sizes;
    while (got.size() < data.size()) {
        // Twice the largest message expected, so an oversized one would show up in sizes instead
        // of being cut to 64 KiB.
        std::uint8_t buffer[128 * 1024];
        ssize_t n = ::recv(pair.peer, buffer, sizeof(buffer), 0);
        ASSERT_GT(n, 0);
        sizes.push_back(n);
        got.insert(got.end(), buffer, buffer + n);
    }
    EXPECT_EQ(got, data);
    // Two full messages make 131072 bytes, which leaves 18928 for the last.
    EXPECT_EQ(sizes, (std::vector<ssize_t>{65536, 65536, 150000 - 131072}));
}

TEST(SocketBulkPipeTest, AReadTakesOneMessageCutToTheBuffer) {
    SocketPair pair;
    std::string big(100, 'a');
    ASSERT_EQ(::send(pair.peer, big.data(), big.size(), 0), 100);
    ASSERT_EQ(::send(pair.peer, "OKAY", 4, 0), 4);
    // An empty packet makes recv return 0, just as a closed peer does, so the pipe has to tell the
    // two apart.
    ASSERT_EQ(::send(pair.peer, "", 0, 0), 0);
    char buffer[64];
    std::size_t read = 0;
    // Of the 100 bytes 64 arrive and the other 36 are dropped with their message. The next read
    // therefore starts at "OKAY", not at leftover bytes.
    EXPECT_EQ(pair.pipe->Read(buffer, 64, 1000, &read), BulkStatus::kOk);
    EXPECT_EQ(read, 64u);
    EXPECT_EQ(pair.pipe->Read(buffer, 64, 1000, &read), BulkStatus::kOk);
    EXPECT_EQ(std::string(buffer, read), "OKAY");
    EXPECT_EQ(pair.pipe->Read(buffer, 64, 1000, &read), BulkStatus::kOk);
    EXPECT_EQ(read, 0u) << "an empty message is not a hang-up";
}

TEST(SocketBulkPipeTest, TimeOutsRunOnThePipesClock) {
    // At 200 times real speed the 2000 ms time-out lasts about 10 ms. The limit of 1000 ms real
    // time below would fail a pipe that waited on the real clock.
    platform::ScaledClock fast(200);
    SocketPair pair(fast);
    char buffer[64];
    std::size_t read = 0;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(pair.pipe->Read(buffer, 64, 2000, &read), BulkStatus::kTimedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));

    // A peer that never reads: the write stops when the time-out runs out.
    std::vector<std::uint8_t> data(8 * 1024 * 1024);
    std::size_t written = 0;
    EXPECT_EQ(pair.pipe->Write(data.data(), data.size(), 2000, &written), BulkStatus::kTimedOut);
    EXPECT_LT(written, data.size());
    // The count covers whole messages only, so a caller can tell where the transfer stopped.
    EXPECT_EQ(written % platform::kSocketPipeMaxMessage, 0u);
}

TEST(SocketBulkPipeTest, APeerThatHungUpIsAGoneDevice) {
    SocketPair pair;
    ASSERT_EQ(::send(pair.peer, "OKAY", 4, 0), 4);
    pair.ClosePeer();
    char buffer[64];
    std::size_t read = 0;
    // A phone may answer and leave at once; its last packet must still be delivered before the
    // hang-up is reported.
    EXPECT_EQ(pair.pipe->Read(buffer, 64, 1000, &read), BulkStatus::kOk) << "queued packet first";
    EXPECT_EQ(pair.pipe->Read(buffer, 64, 1000, &read), BulkStatus::kDeviceGone);
    std::size_t written = 0;
    // Writing to a closed socket normally raises SIGPIPE, which would end the test process; the
    // pipe must return a status instead.
    EXPECT_EQ(pair.pipe->Write("x", 1, 1000, &written), BulkStatus::kDeviceGone);
    pair.pipe->Close();
    // A second Close must do no harm, and a read after it reports a gone device.
    pair.pipe->Close();
    EXPECT_EQ(pair.pipe->Read(buffer, 64, 1000, &read), BulkStatus::kDeviceGone);
}

// A real pipe's read outcomes, as the fastboot transport needs them; a status packet longer
// than the buffer is cut to it, as on the socket pipe, not a failure.
TEST(LibusbBulkPipeTest, ReadOutcomesKeepThePipeContract) {
    struct Case {
        const char* name;
        int code;
        int moved;
        BulkStatus status;
        std::size_t read;
        int error;  // errno value of a kOther
    };
    // Every case offers a 64-byte buffer. Bytes that arrived win over the error that came with
    // them, so a time-out with 9 bytes moved is a good read of 9, and a count of 100 is held to
    // 64.
    const Case cases[] = {
        {"whole packet", LIBUSB_SUCCESS, 4, BulkStatus::kOk, 4, 0},
        {"over-long packet cut to the buffer", LIBUSB_ERROR_OVERFLOW, 64, BulkStatus::kOk, 64, 0},
        {"over-long packet with nothing kept", LIBUSB_ERROR_OVERFLOW, 0, BulkStatus::kOther, 0,
         EOVERFLOW},
        {"time-out after a packet", LIBUSB_ERROR_TIMEOUT, 9, BulkStatus::kOk, 9, 0},
        {"time-out", LIBUSB_ERROR_TIMEOUT, 0, BulkStatus::kTimedOut, 0, 0},
        {"device gone", LIBUSB_ERROR_NO_DEVICE, 0, BulkStatus::kDeviceGone, 0, 0},
        {"stall", LIBUSB_ERROR_PIPE, 0, BulkStatus::kOther, 0, EPIPE},
        {"more moved than asked", LIBUSB_SUCCESS, 100, BulkStatus::kOk, 64, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starts at a value no case expects, which proves that the function sets the count on
        // failures too.
        std::size_t read = 99;
        int error = 0;
        EXPECT_EQ(platform::LibusbReadOutcome(c.code, c.moved, 64, &read, &error), c.status);
        EXPECT_EQ(read, c.read);
        EXPECT_EQ(error, c.error);
    }
}

TEST(OpenBulkPipeTest, AVirtualInterfaceConnectsToTheSocketItsFolderNames) {
    ScratchFolder dir("varnek-pipe");
    std::string socketPath = dir.path() + "/phone.sock";
    int listener = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", socketPath.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    // The backlog lets OpenBulkPipe connect before accept is called, so the test needs no second
    // thread.
    ASSERT_EQ(::listen(listener, 4), 0);

    std::string interfaceDir = dir.path() + "/1-3:1.0";
    ASSERT_EQ(platform::MakeDirectory(interfaceDir), platform::MakeDirResult::Created);
    // The path ends in a newline, which the reader must strip before connecting. The temporary
    // stream is closed at the end of this statement, so the file is complete when the pipe opens.
    std::ofstream(interfaceDir + "/varnek_socket") << socketPath << "\n";

    int error = -1;
    auto pipe = platform::OpenBulkPipe(interfaceDir, platform::SystemClock(), &error);
    ASSERT_NE(pipe, nullptr) << error;
    EXPECT_EQ(pipe->InterfaceName(), interfaceDir);
    int phone = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(phone, 0);
    std::size_t written = 0;
    EXPECT_EQ(pipe->Write("getvar:product", 14, 1000, &written), BulkStatus::kOk);
    char buffer[64];
    EXPECT_EQ(::recv(phone, buffer, sizeof(buffer), 0), 14);
    ::close(phone);

    // The phone has left: its socket no longer answers.
    ::close(listener);
    ::unlink(socketPath.c_str());
    // The folder still names the socket, but nothing is there any more; that counts as a missing
    // device.
    EXPECT_EQ(platform::OpenBulkPipe(interfaceDir, platform::SystemClock(), &error), nullptr);
    EXPECT_EQ(error, ENODEV);
}

TEST(OpenBulkPipeTest, ARealInterfaceThatIsNotThereFailsCleanly) {
    ScratchFolder dir("varnek-pipe");
    const char* paths[] = {"", "/no/such/folder/1-2.3:1.0", "not-an-interface"};
    for (const char* path : paths) {
        // Zero beforehand, so the check below shows that each failure gives a reason.
        int error = 0;
        EXPECT_EQ(platform::OpenBulkPipe(path, platform::SystemClock(), &error), nullptr) << path;
        EXPECT_NE(error, 0) << path;
    }
}

// For an invalid path only the refusal is checked; the numbers are placeholders.
struct AddressCase {
    const char* path;
    bool valid;
    int bus;
    std::vector<std::uint8_t> ports;
    int interfaceNumber;
};

TEST(OpenBulkPipeTest, TheInterfaceFolderNamesBusPortPathAndInterface) {
    // In "1-2.3:1.0" the bus is 1, the ports are 2 then 3, and the interface is the 0 after the
    // last dot. Among the refused, 999 does not fit the byte a port is kept in, and another path
    // has eight ports where USB allows seven at most.
    const AddressCase cases[] = {
        {"/sys/bus/usb/devices/1-2.3:1.0", true, 1, {2, 3}, 0},
        {"/root/sys/bus/usb/devices/3-7:1.2/", true, 3, {7}, 2},
        {"2-1.4.2.1:2.1", true, 2, {1, 4, 2, 1}, 1},
        {"/sys/bus/usb/devices/usb1", false, 0, {}, 0},
        {"/sys/bus/usb/devices/1-2.3", false, 0, {}, 0},
        {"1-2.3:1.", false, 0, {}, 0},
        {"1-2..3:1.0", false, 0, {}, 0},
        {"1-999:1.0", false, 0, {}, 0},
        {"1-1.1.1.1.1.1.1.1:1.0", false, 0, {}, 0},
        {"1-2:1.0x", false, 0, {}, 0},
    };
    for (const AddressCase& c : cases) {
        auto address = platform::ParseUsbInterfaceAddress(c.path);
        // Must be an assertion, since the lines below dereference the optional.
        ASSERT_EQ(address.has_value(), c.valid) << c.path;
        if (!c.valid)
            continue;
        EXPECT_EQ(address->bus, c.bus) << c.path;
        EXPECT_EQ(address->ports, c.ports) << c.path;
        EXPECT_EQ(address->interfaceNumber, c.interfaceNumber) << c.path;
    }
}

}  // namespace
