#pragma once
// Raw pty round trips, the baseline of what a pty link can carry: a framed block out and a
// short framed reply back, through one pty per peer with a thread of its own that only looks
// for the closing flag. No protocol, no checks: what is left is the kernel's pty path.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace bench {

// Runs body(i) on n threads that start together; returns the seconds from the start until
// the last one is done.
template <typename Body>
double Together(int n, Body body) {
    using Clock = std::chrono::steady_clock;
    std::latch ready(n + 1);
    std::vector<Clock::time_point> ends(static_cast<std::size_t>(n));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            ready.arrive_and_wait();
            body(i);
            ends[static_cast<std::size_t>(i)] = Clock::now();
        });
    }
    ready.arrive_and_wait();
    const Clock::time_point start = Clock::now();
    for (auto& t : threads)
        t.join();
    Clock::time_point last = start;
    for (const auto& end : ends)
        last = std::max(last, end);
    return std::chrono::duration<double>(last - start).count();
}

// One pty and its peer thread, which answers each frame with the reply.
class RawLink {
  public:
    explicit RawLink(const std::vector<std::uint8_t>& reply);
    ~RawLink();
    RawLink(const RawLink&) = delete;
    RawLink& operator=(const RawLink&) = delete;

    bool Ok() const { return peer_.joinable(); }
    // count round trips of frame; false on error.
    bool RoundTrips(const std::vector<std::uint8_t>& frame, std::size_t count);

  private:
    std::vector<std::uint8_t> reply_;
    int master_ = -1;
    int slave_ = -1;
    std::thread peer_;
};

// Round trips per second of frame over the first n links at once, count on each; 0 on failure.
double RawRate(std::vector<std::unique_ptr<RawLink>>& links, int n,
               const std::vector<std::uint8_t>& frame, std::size_t count);

}  // namespace bench
