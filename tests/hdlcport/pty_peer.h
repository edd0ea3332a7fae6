#pragma once
// The far end of a pseudo-terminal, standing in for a phone: the component opens the slave
// side through a device-root symlink, the test talks through the master side.

#include <cstdint>
#include <string>
#include <vector>

using Bytes = std::vector<std::uint8_t>;

class PtyPeer {
  public:
    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& SlavePath() const { return slavePath_; }
    void Send(const Bytes& bytes);
    // Reads until `count` bytes came or timeoutMs passed.
    Bytes Receive(std::size_t count, int timeoutMs);
    // Waits until at least count bytes sent by the peer wait unread at the slave side (a pty
    // hands written bytes on a little later). False when they do not within timeoutMs.
    bool WaitUnread(std::size_t count, int timeoutMs);
    // Reads everything that arrives until the line is quiet for quietMs.
    Bytes Drain(int quietMs);
    // The phone vanishes: both ends close.
    void Hangup();

  private:
    int master_ = -1;
    int slave_ = -1;  // held open so the slave keeps its settings between the component's opens
    std::string slavePath_;
};

// The bytes a phone puts on the wire for one payload, built here independently of the
// framing code under test: payload and CRC-16/X.25 (low byte first), 0x7E/0x7D escaped,
// closing flag, optional opening flag.
std::uint16_t ReferenceCrc(const Bytes& data);
Bytes WireFrame(const Bytes& payload, bool openingFlag = true);
