#pragma once
// Number and calendar texts used inside messages.
#include <cstdint>
#include <optional>
#include <string>

namespace kestrum {

// Shortest text that reads back to the same double, never with an exponent
// and without a fractional part when integral: "2", "0.25", "0.0000001",
// "NaN", "inf", "-inf".
std::string format_float(double value);

// A millisecond timestamp as UTC calendar text, "2024-01-01T00:00:00Z", with
// ".250" only when the milliseconds are non-zero. Empty outside the calendar
// range (years -262144 to 262143).
std::optional<std::string> format_utc_millis(std::int64_t millis);

}  // namespace kestrum
