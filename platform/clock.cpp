/*
 * Implements the real, scaled and manual clocks behind the Clock interface. The real and scaled
 * ones derive ticks from the steady clock, so changes to the system time do not disturb timeouts.
 * The manual one keeps its own counters under a lock, and its Sleep moves them through Advance
 * without waiting.
 */
#include "platform/clock.h"

#include <mutex>
#include <thread>

namespace platform {
namespace {

class RealClock : public Clock {
  public:
    std::uint32_t TickCount() override {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now().time_since_epoch());
        return static_cast<std::uint32_t>(ms.count());
    }
    void Sleep(std::uint32_t ms) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    WallTime Now() override { return std::chrono::system_clock::now(); }
};

}  // namespace

Clock& SystemClock() {
    static RealClock clock;
    return clock;
}

// A factor of 0 becomes 1, since Sleep divides by it.
ScaledClock::ScaledClock(std::uint32_t factor)
    : factor_(factor == 0 ? 1 : factor), start_(std::chrono::steady_clock::now()) {}

std::uint32_t ScaledClock::TickCount() {
    auto real = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start_);
    // Counting in microseconds keeps fractions until the end: 2500 us at factor 10 give 25 ms.
    return static_cast<std::uint32_t>(real.count() * factor_ / 1000);
}

void ScaledClock::Sleep(std::uint32_t ms) {
    // Widened to 64 bits before multiplying, as ms * 1000 can exceed 32 bits.
    std::this_thread::sleep_for(std::chrono::microseconds(std::uint64_t{ms} * 1000 / factor_));
}

WallTime ScaledClock::Now() {
    return std::chrono::system_clock::now();
}

ManualClock::ManualClock(std::uint32_t startTick, WallTime wall) : ticks_(startTick), wall_(wall) {
    // A default WallTime counts as unset.
    if (wall_ == WallTime{})
        wall_ = std::chrono::system_clock::now();
}

std::uint32_t ManualClock::TickCount() {
    std::lock_guard<std::mutex> guard(lock_);
    return static_cast<std::uint32_t>(ticks_);
}

void ManualClock::Sleep(std::uint32_t ms) {
    Advance(ms);
    std::this_thread::yield();
}

WallTime ManualClock::Now() {
    std::lock_guard<std::mutex> guard(lock_);
    return wall_;
}

void ManualClock::Advance(std::uint32_t ms) {
    std::lock_guard<std::mutex> guard(lock_);
    // Ticks and wall time move under one lock, so they advance together.
    ticks_ += ms;
    wall_ += std::chrono::milliseconds(ms);
}

void ManualClock::SetWall(WallTime wall) {
    std::lock_guard<std::mutex> guard(lock_);
    wall_ = wall;
}

}  // namespace platform
