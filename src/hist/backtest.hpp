#pragma once
// The backtest: one replay of a timetable along the history that happened.
// Asset values come from a history source instead of a model, nothing is
// discounted, and every track holds one value; the ledger records each
// event's cashflow.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "ledger/ledger.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

// Where a backtest's asset values come from. The base asset is worth 1.0
// without asking the source (names compared byte for byte).
class HistorySource {
 public:
  explicit HistorySource(std::string base) : base_(std::move(base)) {}
  virtual ~HistorySource() = default;

  std::expected<double, ModelError> value_at(std::string_view name, std::int64_t t) {
    if (name == base_) return 1.0;
    return lookup(name, t);
  }

 protected:
  // Any asset but the base at time t (ms since 1970).
  virtual std::expected<double, ModelError> lookup(std::string_view name, std::int64_t t) = 0;

 private:
  std::string base_;
};

// The constant source: every other asset is worth 100.0 at any time the
// proleptic Gregorian calendar of years -262144 to 262143 can hold. A time
// outside it throws InternalFailure "No such local time".
class TsData final : public HistorySource {
 public:
  explicit TsData(std::string base) : HistorySource(std::move(base)) {}

 protected:
  std::expected<double, ModelError> lookup(std::string_view name, std::int64_t t) override;

 private:
  double value_ = 100.0;
};

// Whether t (ms since 1970) falls on a day of that calendar.
bool in_calendar(std::int64_t t);

// The forward pass against `source` from time 0, then the graph applied
// latest row first with cashflows recorded (flags 8).
std::expected<Ledger, ModelError> backtest_valuation(HistorySource& source, const Timetable& timetable,
                                                     InterruptPoll* interrupt = nullptr);

}  // namespace kestrum
