#pragma once
// One serial tty opened for the download protocols: raw, no echo, no flow control, exclusive,
// non-blocking; every wait is a poll bounded by a deadline on the monotonic clock.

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
    int fd_ = -1;
};

}  // namespace hdlcport
