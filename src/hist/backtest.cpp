/*
 * Runs the generic forward walk with a model whose clock step does nothing and whose asset values
 * are read one at a time from a HistorySource. It also bounds the times the constant source
 * accepts to the same year range format_utc_millis prints.
 */
#include "hist/backtest.hpp"

#include "common/statflags.hpp"
#include "common/try.hpp"
#include "model/forwardwalk.hpp"

namespace kestrum {

namespace {

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
constexpr std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Treats January and February as the end of the previous year so leap days come last; the era
  // rounds down, so negative years fall in the right 400-year cycle.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

constexpr std::int64_t kFirstDay = days_from_civil(-262144, 1, 1);
constexpr std::int64_t kLastDay = days_from_civil(262143, 12, 31);
// Pins the epoch and a date just past a leap day, checked at compile time.
static_assert(days_from_civil(1970, 1, 1) == 0 && days_from_civil(2000, 3, 1) == 11017);

constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// The backtest's two pieces of the forward walk: a clock that never
// discounts, and assets valued from the history source.
struct BacktestModel {
  static constexpr std::string_view kMissingTime = "No event time";

  std::expected<void, ModelError> move_clock(ForwardState&, std::int64_t, std::int64_t) const { return {}; }

  std::expected<ValueArray, ModelError> asset_values(std::string_view name, const EventScale& q, std::int64_t t) {
    // A failed lookup returns its ModelError from here; otherwise the single value becomes a
    // one-element array passed to scaled with q.
    KESTRUM_TRY(const double value, source.value_at(name, t));
    return scaled(q, ValueArray{value});
  }

  HistorySource& source;
};

}  // namespace

bool in_calendar(std::int64_t t) {
  // Milliseconds become seconds and then days by floor division, so t = -1 lies on day -1,
  // 1969-12-31.
  const std::int64_t day = floor_div(floor_div(t, 1000), 86400);
  return day >= kFirstDay && day <= kLastDay;
}

std::expected<double, ModelError> TsData::lookup(std::string_view, std::int64_t t) {
  if (!in_calendar(t)) throw InternalFailure("No such local time");
  return value_;
}

std::expected<Ledger, ModelError> backtest_valuation(HistorySource& source, const Timetable& timetable,
                                                     InterruptPoll* interrupt) {
  // The model holds the source by reference, so the source must outlive the walk; kStatCashflow
  // asks for the cashflow record.
  BacktestModel model{source};
  return forward_valuation(model, timetable, WalkSettings{1, 0, kStatCashflow, false, interrupt, false});
}

}  // namespace kestrum
