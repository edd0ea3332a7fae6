#pragma once
// Taking a fuzzer's bytes apart: small numbers first, then pieces whose lengths come from the
// input itself, then whatever is left.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace fuzz {

class Input {
  public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return at_ >= size_; }
    std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
    std::uint32_t Number() {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= static_cast<std::uint32_t>(Byte()) << (8 * i);
        return v;
    }
    // A piece of at most max bytes, its length taken from the next byte.
    std::string Piece(std::size_t max) {
        const std::size_t want = Byte() % (max + 1);
        const std::size_t take =
            want < size_ - std::min(at_, size_) ? want : size_ - std::min(at_, size_);
        std::string out(reinterpret_cast<const char*>(data_ + std::min(at_, size_)), take);
        at_ += take;
        return out;
    }
    std::string Rest() {
        std::string out;
        if (at_ < size_)
            out.assign(reinterpret_cast<const char*>(data_ + at_), size_ - at_);
        at_ = size_;
        return out;
    }

  private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t at_ = 0;
};

// A property the code under test must keep: a crash the fuzzer reports.
inline void Check(bool ok) {
    if (!ok)
        std::abort();
}

// A scratch folder for the whole run of the fuzzer, made once.
std::string ScratchFolder();

}  // namespace fuzz
