#pragma once
// The byte link to a phone's programmer: the emergency-download port object (the qcserial tty
// through the HDLC component, or the bulk pipe of a device with no tty), used raw.

#include <cstddef>
#include <cstdint>

class IHDLCPort;

namespace firehose {

enum class LinkStatus {
    kOk,
    kTimedOut,  // nothing moved within the time-out
    kGone,      // the device has gone (unplugged, re-enumerated)
};

class FirehoseLink {
  public:
    virtual ~FirehoseLink() = default;
    // Sends all n bytes within timeoutMs real milliseconds. Job thread only.
    virtual LinkStatus Write(const std::uint8_t* data, std::size_t n, std::uint32_t timeoutMs) = 0;
    // Waits at most timeoutMs real milliseconds for the first bytes and returns what has
    // arrived, at most n. kOk with *got 0 is an empty (zero-length) packet, not an error.
    virtual LinkStatus Read(std::uint8_t* buffer, std::size_t n, std::uint32_t timeoutMs,
                            std::size_t* got) = 0;
};

// The port object used raw; it stays the caller's.
class PortLink : public FirehoseLink {
  public:
    explicit PortLink(IHDLCPort& port) : port_(port) {}
    LinkStatus Write(const std::uint8_t* data, std::size_t n, std::uint32_t timeoutMs) override;
    LinkStatus Read(std::uint8_t* buffer, std::size_t n, std::uint32_t timeoutMs,
                    std::size_t* got) override;

  private:
    LinkStatus Failure();
    IHDLCPort& port_;
};

}  // namespace firehose
