#pragma once
// Row colours, as Windows colour values 0x00BBGGRR.

#include <cstdint>

namespace job {

inline constexpr std::uint32_t kColourBlack = 0x00000000;  // stage messages while a job runs
inline constexpr std::uint32_t kColourBlue = 0x00FF0000;   // "Ready" and success
inline constexpr std::uint32_t kColourRed = 0x000000FF;    // a failed job

}  // namespace job
