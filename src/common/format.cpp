/*
 * Builds the number and calendar texts that error messages embed. format_float takes the shortest
 * round-trip digits from std::to_chars and lays them out in positional notation. format_utc_millis
 * splits a millisecond count into day, second and millisecond by floor division, converts the day
 * to a civil date and prints it, and returns nothing for years outside the supported range.
 */
#include "common/format.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string_view>

namespace kestrum {

std::string format_float(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The shortest round-trip digits come from the scientific form; they are
  // then laid out without exponent, padding with zeros ("1e300" gives a one
  // and 300 zeros, not the double's exact expansion).
  std::array<char, 64> buf;
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::scientific);
  if (ec != std::errc{}) return "NaN";  // cannot happen with this buffer size
  std::string_view sci(buf.data(), static_cast<std::size_t>(end - buf.data()));
  const std::size_t e_pos = sci.find('e');
  int exponent = 0;
  // from_chars rejects a leading '+', so it is skipped; a negative exponent is parsed with its
  // sign.
  std::from_chars(sci.data() + e_pos + (sci[e_pos + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exponent);
  std::string out;
  std::string digits;
  for (char c : sci.substr(0, e_pos)) {
    if (c == '-') out += '-';
    else if (c != '.') digits += c;
  }
  // With k digits and exponent e, e >= k-1 means an integer: 2 gives "2e+00", k 1, e 0, text "2".
  // 0.25 gives "2.5e-01", e -1, text "0.25". 123.45 gives digits 12345 with e 2, split after three
  // digits into "123.45".
  const int k = static_cast<int>(digits.size());
  if (exponent >= k - 1) {
    out += digits;
    out.append(static_cast<std::size_t>(exponent - (k - 1)), '0');
  } else if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
  } else {
    out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
    out += '.';
    out.append(digits, static_cast<std::size_t>(exponent + 1));
  }
  return out;
}

namespace {

constexpr std::int64_t kMinYear = -262144;
constexpr std::int64_t kMaxYear = 262143;

struct CivilDate {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  // Division truncates toward zero; when the remainder is nonzero and the signs differ, the
  // quotient is one too high, so floor_div(-1, 1000) is -1, not 0.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

// Days since 1970-01-01 to a proleptic Gregorian date (H. Hinnant's algorithm).
CivilDate civil_from_days(std::int64_t z) {
  // Counts from a year starting on 1 March, so the leap day falls last and months are numbered
  // from March; a January or February result belongs to the following year, hence the bump in the
  // return.
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::optional<std::string> format_utc_millis(std::int64_t millis) {
  // Floor division keeps the parts non-negative before 1970: -1 gives second -1 and 999 ms, then
  // day -1 and 86399 s, printed as 1969-12-31T23:59:59.999Z.
  const std::int64_t secs = floor_div(millis, 1000);
  const auto ms = static_cast<unsigned>(millis - secs * 1000);
  const std::int64_t days = floor_div(secs, 86400);
  const auto sod = static_cast<unsigned>(secs - days * 86400);
  const CivilDate date = civil_from_days(days);
  if (date.year < kMinYear || date.year > kMaxYear) return std::nullopt;

  std::array<char, 64> buf;
  int n = 0;
  // Years outside 0 to 9999 carry an explicit sign and at least four digits, as -0001 or +10000.
  if (date.year >= 0 && date.year <= 9999) {
    n = std::snprintf(buf.data(), buf.size(), "%04lld", static_cast<long long>(date.year));
  } else {
    n = std::snprintf(buf.data(), buf.size(), "%+05lld", static_cast<long long>(date.year));
  }
  n += std::snprintf(buf.data() + n, buf.size() - n, "-%02u-%02uT%02u:%02u:%02u", date.month, date.day,
                     sod / 3600, sod / 60 % 60, sod % 60);
  if (ms != 0) n += std::snprintf(buf.data() + n, buf.size() - n, ".%03u", ms);
  std::string out(buf.data(), static_cast<std::size_t>(n));
  out += 'Z';
  return out;
}

}  // namespace kestrum
