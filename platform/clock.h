#pragma once
// The station's only source of time. Protocol code pauses, times out and stamps through the
// clock its station hands down, so a test can run its station on a faster or manual one.

#include <chrono>
#include <cstdint>
#include <mutex>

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

// The real clock. It keeps no state: any number of stations may share it.
Clock& SystemClock();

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
    std::mutex lock_;
    std::uint64_t ticks_;  // both guarded by lock_
    WallTime wall_;
};

}  // namespace platform
