#pragma once

namespace logs {

// Private base that forbids copying.
class NonCopyable {
  public:
    NonCopyable() = default;
    virtual ~NonCopyable() = default;
    NonCopyable(const NonCopyable&) = delete;
    NonCopyable& operator=(const NonCopyable&) = delete;
};

}  // namespace logs
