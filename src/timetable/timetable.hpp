#pragma once
// The read-only view of one contract: five columns of the record batch, the
// parsed ops and units of their dictionaries, and the named expressions.
// Events stay in the batch and are addressed by row.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "timetable/arrow_c.hpp"
#include "timetable/expressions.hpp"
#include "timetable/op.hpp"
#include "timetable/unit.hpp"

namespace kestrum {

class Timetable {
 public:
  using ExpressionReader = std::function<std::expected<Expressions, DatasetError>()>;

  // Checks the five columns (time, track, op, quantity, unit, in that
  // order), then reads the expressions, then the units and the ops.
  static std::expected<Timetable, TimetableError> from_record_batch(arrow::RecordBatch batch,
                                                                     const ExpressionReader& read_expressions);

  std::size_t event_count() const { return static_cast<std::size_t>(time_.length); }
  std::int64_t event_time(std::size_t i) const { return time_.value(row(i)); }
  bool time_is_null(std::size_t i) const { return time_.is_null(row(i)); }
  double event_quantity(std::size_t i) const { return quantity_.value(row(i)); }
  // The track's dictionary index, or "No track specified at event#{}".
  std::expected<std::uint64_t, OpError> event_track(std::size_t i) const;
  // A null key reads as the shared Missing op.
  const Op& event_op(std::size_t i) const;
  std::optional<std::uint64_t> event_unit_key(std::size_t i) const;
  const Unit& event_unit(std::size_t i) const { return units_[*event_unit_key(i)]; }
  std::string unit_label(std::size_t i) const;
  // "#{}: track: {}, time: {}, op: {}, qty: {}, unit: {}"
  std::string describe_event(std::size_t i) const;

  const std::vector<Op>& ops() const { return ops_; }
  const std::vector<Unit>& units() const { return units_; }
  const TextMap<Snapper>& snappers() const { return expressions_.snappers; }
  const TextMap<Phrase>& phrases() const { return expressions_.phrases; }

 private:
  Timetable(arrow::RecordBatch batch) : batch_(std::move(batch)) {}
  static std::int64_t row(std::size_t i) { return static_cast<std::int64_t>(i); }

  std::vector<Op> ops_;
  std::vector<Unit> units_;
  arrow::RecordBatch batch_;  // keeps the column buffers alive
  arrow::TimestampColumn time_{};
  arrow::DictionaryColumn track_{};
  arrow::DictionaryColumn op_{};
  arrow::Float64Column quantity_{};
  arrow::DictionaryColumn unit_{};
  Expressions expressions_;
};

}  // namespace kestrum
