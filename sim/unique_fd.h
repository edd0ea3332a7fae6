#pragma once
// Owner of one file descriptor, and the few file helpers the phones need.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace sim {

class UniqueFd {
  public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { Reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int Get() const { return fd_; }
    bool Valid() const { return fd_ >= 0; }
    explicit operator bool() const { return Valid(); }
    int Release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

// Writes all of data at offset; false on any error (a full disk included).
bool WriteAllAt(int fd, const void* data, std::size_t length, std::uint64_t offset);
// Writes all of data at the current position.
bool WriteAll(int fd, const void* data, std::size_t length);
// Replaces the file's contents; false on error.
bool WriteTextFile(const std::string& path, const std::string& text);
// The text of a small file, or empty.
std::string ReadTextFile(const std::string& path);

}  // namespace sim
