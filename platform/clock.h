#pragma once
// The station's only source of time. Protocol code pauses, times out and stamps through
// here so tests can install a faster or manual clock.

#include <chrono>
#include <cstdint>

namespace platform {

using WallTime = std::chrono::system_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    // Milliseconds since an arbitrary start; wraps at 2^32 like the tick count it stands for.
    virtual std::uint32_t TickCount() = 0;
    // Blocks the calling thread for about ms milliseconds of this clock's time.
    virtual void Sleep(std::uint32_t ms) = 0;
    // Wall-clock time for timestamps and day folders.
    virtual WallTime Now() = 0;
};

// The real clock.
Clock& SystemClock();

// The clock in force for the process (the real one unless a test installed another).
Clock& CurrentClock();

inline std::uint32_t TickCount() {
    return CurrentClock().TickCount();
}
inline void Sleep(std::uint32_t ms) {
    CurrentClock().Sleep(ms);
}
inline WallTime Now() {
    return CurrentClock().Now();
}

// Installs a clock for as long as the object lives; restores the previous one after.
// Install before any thread that uses the clock starts.
class ScopedClock {
  public:
    explicit ScopedClock(Clock& clock);
    ~ScopedClock();
    ScopedClock(const ScopedClock&) = delete;
    ScopedClock& operator=(const ScopedClock&) = delete;

  private:
    Clock* previous_;
};

// Real time running `factor` times faster: ticks advance factor ms per real ms and sleeps
// last 1/factor of their length. Wall time stays real. For integration tests with real peers.
class ScaledClock : public Clock {
  public:
    explicit ScaledClock(std::uint32_t factor);
    std::uint32_t TickCount() override;
    void Sleep(std::uint32_t ms) override;
    WallTime Now() override;

  private:
    std::uint32_t factor_;
    std::chrono::steady_clock::time_point start_;
};

// Time that moves only when told to: Sleep advances it at once. For unit tests.
class ManualClock : public Clock {
  public:
    explicit ManualClock(std::uint32_t startTick = 0, WallTime wall = WallTime{});
    std::uint32_t TickCount() override;
    void Sleep(std::uint32_t ms) override;
    WallTime Now() override;
    void Advance(std::uint32_t ms);
    void SetWall(WallTime wall);

  private:
    std::uint64_t ticks_;  // both guarded by one lock in clock.cpp
    WallTime wall_;
};

}  // namespace platform
