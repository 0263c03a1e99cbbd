#pragma once
// Bits of the FLAGS value of a model's settings.
#include <cstdint>

namespace kestrum {

inline constexpr std::uint32_t kStatPvVec = 1;     // send PV_VEC
inline constexpr std::uint32_t kStatChoices = 2;   // record and send CHOICES
inline constexpr std::uint32_t kStatCashflow = 8;  // record and send CASHFLOW
inline constexpr std::uint32_t kStatAny = kStatPvVec | kStatChoices | kStatCashflow;  // anything sent

}  // namespace kestrum
