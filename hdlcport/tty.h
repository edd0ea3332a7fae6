#pragma once
// One serial tty opened for the download protocols: raw, no echo, no flow control, exclusive,
// non-blocking; every wait is bounded by a deadline on the monotonic clock: a poll, or for the
// answer to what was just written a read of a second, blocking open bounded by VTIME.

#include <cstddef>
#include <cstdint>
#include <string>

namespace hdlcport {

// Microseconds of the monotonic clock. The component is an outside library of the station and
// keeps real time: its time-outs are those of the serial line.
std::uint64_t MonotonicUs();
inline std::uint64_t DeadlineAfterMs(unsigned timeoutMs) {
    return MonotonicUs() + std::uint64_t{timeoutMs} * 1000u;
}

class Tty {
  public:
    Tty() = default;
    ~Tty();
    Tty(const Tty&) = delete;
    Tty& operator=(const Tty&) = delete;

    // 0 on success, else the errno: ENOENT for a missing node, EBUSY when another user holds
    // the tty, ENOTTY when the node is no terminal.
    int Open(const std::string& path);
    void Close();
    bool IsOpen() const { return fd_ >= 0; }

    // Writes all bytes before the deadline: 0, ETIMEDOUT, or the errno of a failed write
    // (EIO when the device went away).
    int Write(const std::uint8_t* data, std::size_t length, std::uint64_t deadlineUs);

    // Waits until bytes can be read or the deadline passes, then reads at most length bytes.
    // Returns the count, 0 at the deadline, or -errno when the device failed or went away.
    // waitFirst skips the first attempt, for bytes that cannot have come yet.
    long Read(std::uint8_t* buffer, std::size_t length, std::uint64_t deadlineUs,
              bool waitFirst = false);

    // Drops whatever the phone sent that nobody read, without waiting. Returns 0, or the errno
    // when the device failed or went away.
    int DiscardInput();

  private:
    // Blocks in one read, bounded by the tty's VTIME, for the answer to what was just written:
    // the bytes, or 0 when none came in that time (the caller then waits as usual).
    long ReadWaiting(std::uint8_t* buffer, std::size_t length, std::uint64_t deadlineUs);

    int fd_ = -1;
    // A second, blocking open of the same tty, so that the wait for an answer is the read
    // itself rather than a poll before it: a system call less per answer.
    int waitFd_ = -1;
    int vtime_ = 0;  // deciseconds set on the tty
};

}  // namespace hdlcport
