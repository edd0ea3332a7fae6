#pragma once
// A minimal host, written for these tests from the packet layouts and independent of sim/:
// a raw serial port, HDLC frames (through the shared framing primitives), the fastboot bulk
// socket, and reading the device tree.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/scratch_folder.h"

namespace host {

using Bytes = std::vector<std::uint8_t>;

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const Bytes& bytes);
Bytes RandomBytes(std::size_t length, std::uint32_t seed);
bool Exists(const std::string& path);

// Attribute of DIR/sys/bus/usb/devices/NAME (line end removed); nothing when missing.
std::optional<std::string> Attribute(const std::string& root, const std::string& name,
                                     const std::string& file);

class Serial {
  public:
    explicit Serial(const std::string& path);  // opens raw, like a COM port
    ~Serial();
    Serial(const Serial&) = delete;
    Serial& operator=(const Serial&) = delete;
    bool Ok() const { return fd_ >= 0; }
    void Close();
    void Exclusive();  // no further opens while this one lasts

    bool Write(const Bytes& bytes);
    // Exactly n bytes, or what came before timeoutMs passed without more.
    Bytes Read(std::size_t n, int timeoutMs);
    // Everything that arrives until timeoutMs pass in silence.
    Bytes Drain(int timeoutMs);
    // Sends one HDLC frame (with an opening flag) and reads the next good frame back.
    bool SendFrame(const Bytes& payload);
    std::optional<Bytes> ReadFrame(int timeoutMs);
    std::optional<Bytes> Exchange(const Bytes& payload, int timeoutMs = 2000);

  private:
    int fd_ = -1;
    Bytes pending_;  // bytes read past the last frame
};

class Fastboot {
  public:
    explicit Fastboot(const std::string& socketPath);
    ~Fastboot();
    Fastboot(const Fastboot&) = delete;
    Fastboot& operator=(const Fastboot&) = delete;
    bool Ok() const { return fd_ >= 0; }

    bool SendPacket(const void* data, std::size_t length);
    // One status packet; empty on time-out or end of connection.
    std::string ReadPacket(int timeoutMs = 5000);
    // Sends the command, collects INFO lines and returns the final packet.
    std::string Command(const std::string& command, std::vector<std::string>* info = nullptr);
    // download + data in messages of at most 64 KiB + the verdict; returns the verdict.
    std::string Download(const Bytes& data);

  private:
    int fd_ = -1;
};

// Appends without the range insert that trips GCC 12's bounds warning.
void Append(Bytes& out, const void* data, std::size_t length);
inline void Append(Bytes& out, const Bytes& more) {
    Append(out, more.data(), more.size());
}

// Little-endian 32-bit words.
Bytes Words(std::initializer_list<std::uint32_t> words);
std::uint32_t Word(const Bytes& bytes, std::size_t index);

// Streaming Hello as a host sends it.
Bytes StreamingHello(std::uint8_t version = 2);

}  // namespace host
