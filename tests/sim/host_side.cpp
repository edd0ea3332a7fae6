/*
 * Plays the host end of a conversation with a simulated phone, over a raw tty, over a Unix packet
 * socket, and by looking up device attributes in a tree under a given root. On the tty an exchange
 * goes out through the encoder and Write, and comes back through Read and a deframer; pending_ is
 * shared by the read calls, which all empty it before they touch the port. Fastboot builds
 * commands and downloads from single packets. Both classes own one descriptor, hold -1 when
 * opening fails, and report that only through Ok.
 */
#include "host_side.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "hdlcport/framing.h"

namespace host {

// A file that cannot be opened gives an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// The generator is fixed by the standard, so a seed gives the same bytes on every run.
Bytes RandomBytes(std::size_t length, std::uint32_t seed) {
    std::mt19937 random(seed);
    Bytes bytes(length);
    for (auto& b : bytes)
        b = static_cast<std::uint8_t>(random());
    return bytes;
}

// Links are not followed, so a link whose target is gone still counts as existing.
bool Exists(const std::string& path) {
    std::error_code ec;
    return std::filesystem::symlink_status(path, ec).type() !=
           std::filesystem::file_type::not_found;
}

std::optional<std::string> Attribute(const std::string& root, const std::string& name,
                                     const std::string& file) {
    std::string path = root + "/sys/bus/usb/devices/" + name + "/" + file;
    if (!Exists(path))
        return std::nullopt;
    std::string text = ReadFile(path);
    // Just one line end goes; other white space is part of the value.
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

Serial::Serial(const std::string& path) {
    // O_NOCTTY keeps the port from becoming the controlling terminal. O_NONBLOCK leaves all
    // waiting to poll, which is what makes the time-outs hold.
    fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0)
        return;
    // Raw mode turns off echo, line editing and line-end translation, which would alter binary
    // packets.
    termios mode{};
    ::tcgetattr(fd_, &mode);
    ::cfmakeraw(&mode);
    ::tcsetattr(fd_, TCSANOW, &mode);
}

Serial::~Serial() {
    Close();
}

void Serial::Exclusive() {
    ::ioctl(fd_, TIOCEXCL);
}

void Serial::Close() {
    if (fd_ >= 0)
        ::close(fd_);
    // The destructor closes again after an explicit Close; -1 makes that second call do nothing.
    fd_ = -1;
    pending_.clear();
}

bool Serial::Write(const Bytes& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
        // The tty's buffer is full. The 2 seconds apply to each stall, not to the whole write.
        if (n < 0 && errno == EAGAIN) {
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, 2000) <= 0)
                return false;
            continue;
        }
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// timeoutMs starts afresh after each piece that arrives, so a slow trickle can take much longer in
// total.
Bytes Serial::Read(std::size_t n, int timeoutMs) {
    Bytes out;
    std::size_t take = std::min(n, pending_.size());
    out.assign(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(take));
    while (out.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0 || !(p.revents & POLLIN))
            break;
        std::uint8_t buffer[4096];
        // The request is capped at what is still missing, so bytes beyond n stay in the port for
        // the next call.
        ssize_t got = ::read(fd_, buffer, std::min(sizeof buffer, n - out.size()));
        if (got <= 0)
            break;
        Append(out, buffer, static_cast<std::size_t>(got));
    }
    return out;
}

Bytes Serial::Drain(int timeoutMs) {
    Bytes out = pending_;
    pending_.clear();
    for (;;) {
        // A short Read has already waited out one silence, and the empty one that ends the loop
        // waits out another: 10 bytes and then nothing make Drain(300) last about 600 ms.
        Bytes more = Read(4096, timeoutMs);
        if (more.empty())
            return out;
        Append(out, more);
    }
}

bool Serial::SendFrame(const Bytes& payload) {
    return Write(hdlc::Encode(payload.data(), payload.size(), true));
}

// The deframer lives for one call only, so a frame cut off by a time-out is lost and not resumed.
// timeoutMs bounds the wait for each byte, not for the frame.
std::optional<Bytes> Serial::ReadFrame(int timeoutMs) {
    hdlc::Deframer deframer;
    std::optional<Bytes> frame;
    for (;;) {
        Bytes chunk = pending_;
        pending_.clear();
        if (chunk.empty())
            chunk = Read(1, timeoutMs);
        if (chunk.empty())
            return std::nullopt;
        // Feeding single bytes shows exactly which one completes the frame; what follows it in the
        // chunk is kept for the next read.
        for (std::size_t i = 0; i < chunk.size(); ++i) {
            deframer.Feed(&chunk[i], 1,
                          [&](const std::uint8_t* p, std::size_t n) { frame = Bytes(p, p + n); });
            if (frame) {
                pending_.assign(chunk.begin() + static_cast<std::ptrdiff_t>(i) + 1, chunk.end());
                return frame;
            }
        }
    }
}

// Input is not discarded first, so a frame left unread from before would be returned as the
// answer.
std::optional<Bytes> Serial::Exchange(const Bytes& payload, int timeoutMs) {
    if (!SendFrame(payload))
        return std::nullopt;
    return ReadFrame(timeoutMs);
}

Fastboot::Fastboot(const std::string& socketPath) {
    // SOCK_SEQPACKET keeps message borders: one send arrives as one packet.
    fd_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The structure starts zeroed and its last byte is left alone, so the path always ends in a
    // zero.
    std::strncpy(address.sun_path, socketPath.c_str(), sizeof address.sun_path - 1);
    if (fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

Fastboot::~Fastboot() {
    if (fd_ >= 0)
        ::close(fd_);
}

bool Fastboot::SendPacket(const void* data, std::size_t length) {
    // MSG_NOSIGNAL turns a closed peer into a failed send; otherwise SIGPIPE would end the test
    // process.
    return ::send(fd_, data, length, MSG_NOSIGNAL) == static_cast<ssize_t>(length);
}

std::string Fastboot::ReadPacket(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0)
        return "";
    char buffer[256];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : "";
}

std::string Fastboot::Command(const std::string& command, std::vector<std::string>* info) {
    if (!SendPacket(command.data(), command.size()))
        return "";
    for (;;) {
        std::string packet = ReadPacket();
        // A time-out yields an empty packet, which is not INFO and so ends the loop as well.
        if (packet.rfind("INFO", 0) == 0) {
            if (info)
                info->push_back(packet.substr(4));
            continue;
        }
        return packet;
    }
}

std::string Fastboot::Download(const Bytes& data) {
    char command[32];
    // The size is eight hex digits: 65,536 bytes become download:00010000.
    std::snprintf(command, sizeof command, "download:%08zx", data.size());
    std::string answer = Command(command);
    if (answer.rfind("DATA", 0) != 0)
        return answer;
    // 150,000 bytes go out as 65,536, 65,536 and 18,928.
    for (std::size_t at = 0; at < data.size(); at += 65536) {
        if (!SendPacket(data.data() + at, std::min<std::size_t>(65536, data.size() - at)))
            return "";
    }
    for (;;) {
        std::string packet = ReadPacket();
        if (packet.rfind("INFO", 0) != 0)
            return packet;
    }
}

// data must not point into out, since the resize may move its storage.
void Append(Bytes& out, const void* data, std::size_t length) {
    std::size_t at = out.size();
    out.resize(at + length);
    if (length > 0)
        std::memcpy(out.data() + at, data, length);
}

Bytes Words(std::initializer_list<std::uint32_t> words) {
    Bytes bytes;
    for (std::uint32_t w : words) {
        // Lowest byte first: 0x12345678 is stored as 78 56 34 12.
        for (int s = 0; s < 32; s += 8)
            bytes.push_back(static_cast<std::uint8_t>(w >> s));
    }
    return bytes;
}

std::uint32_t Word(const Bytes& bytes, std::size_t index) {
    std::size_t at = index * 4;
    // A word that does not fit whole reads as all ones, so a short reply fails a comparison
    // instead of being read past its end.
    if (at + 4 > bytes.size())
        return 0xFFFFFFFF;
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 |
           static_cast<std::uint32_t>(bytes[at + 3]) << 24;
}

// 36 bytes: the command, 32 characters of text without the closing zero, the version twice and one
// last byte.
Bytes StreamingHello(std::uint8_t version) {
    Bytes hello{0x01};
    const char magic[] = "QCOM fast download protocol host";
    Append(hello, magic, 32);
    hello.push_back(version);
    hello.push_back(version);
    hello.push_back(version == 2 ? 1 : 9);
    return hello;
}

}  // namespace host
