#pragma once
// The read-only view of one contract: five columns of the record batch (or
// some of its rows), the parsed ops and units of their dictionaries, and the
// named expressions. Events stay in the batch and are addressed by row.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors.hpp"
#include "timetable/arrow_c.hpp"
#include "timetable/expressions.hpp"
#include "timetable/op.hpp"
#include "timetable/unit.hpp"

namespace kestrum {

// The five event columns of a record batch, checked once (time, track, op,
// quantity, unit, in that order) and copied out of it as they are checked:
// Python code run later in the call (an expression, a state method) may
// write to the producer's buffers, and must not change what is valued.
// Shared by the timetables of every contract a batch holds.
struct EventColumns {
  Arena arena;  // holds the copies the columns point into
  arrow::TimestampColumn time{};
  arrow::DictionaryColumn track{};
  arrow::DictionaryColumn op{};
  arrow::Float64Column quantity{};
  arrow::DictionaryColumn unit{};
  // The optional `end` column, read only by rows whose unit is an index:
  // absent, or unreadable (end_error says why), it stays unused until such a
  // row asks for it, as any other extra column.
  std::optional<arrow::TimestampColumn> end{};
  std::string end_error{};

  // Shared, and made in place: the columns point into the arena.
  static std::expected<std::shared_ptr<const EventColumns>, TimetableError> read(arrow::RecordBatch batch);
};

// The values of the three dictionaries, or the error of the first that does
// not hold strings (units, tracks, ops: the order in which they are read).
struct EventDictionaries {
  DictionaryNames units, tracks, ops;
  static std::expected<EventDictionaries, TimetableError> read(const EventColumns& columns);
};

class Timetable {
 public:
  using ExpressionReader = std::function<std::expected<Expressions, DatasetError>()>;

  // Checks the five columns, then reads the expressions, then the units and
  // the ops.
  static std::expected<Timetable, TimetableError> from_record_batch(arrow::RecordBatch batch,
                                                                     const ExpressionReader& read_expressions);

  // One contract among many in a batch: the given rows, in that order, as if
  // they were a batch of their own whose dictionaries hold only the entries
  // these rows use, in dictionary order (so its track 0 is the first of its
  // tracks in the track dictionary).
  static std::expected<Timetable, TimetableError> select(std::shared_ptr<const EventColumns> columns,
                                                         const EventDictionaries& dictionaries,
                                                         std::shared_ptr<const Expressions> expressions,
                                                         std::vector<std::int64_t> rows);
  // The same for the rows [first, first + count) of the batch.
  static std::expected<Timetable, TimetableError> select(std::shared_ptr<const EventColumns> columns,
                                                         const EventDictionaries& dictionaries,
                                                         std::shared_ptr<const Expressions> expressions,
                                                         std::int64_t first, std::size_t count);
  // This selection made anew for the rows [first, first + count) of the
  // same batch, reusing its memory: a worker valuing contract after
  // contract allocates next to nothing. After a failure, it must not be
  // used until a reselect succeeds.
  std::expected<void, TimetableError> reselect(const EventDictionaries& dictionaries, std::int64_t first,
                                               std::size_t count);

  std::size_t event_count() const { return selected_ ? count_ : static_cast<std::size_t>(columns_->time.length); }
  std::int64_t event_time(std::size_t i) const { return columns_->time.value(row(i)); }
  bool time_is_null(std::size_t i) const { return columns_->time.is_null(row(i)); }
  double event_quantity(std::size_t i) const { return columns_->quantity.value(row(i)); }
  // The track's dictionary index, or "No track specified at event#{}".
  std::expected<std::uint64_t, OpError> event_track(std::size_t i) const {
    auto track = key(columns_->track, track_keys_, i);
    if (!track) return std::unexpected(no_track(i));
    return *track;
  }
  // A null key reads as the shared Missing op.
  const Op& event_op(std::size_t i) const {
    auto op = key(columns_->op, op_keys_, i);
    return op ? ops_[*op] : missing_op();
  }
  std::optional<std::uint64_t> event_unit_key(std::size_t i) const { return key(columns_->unit, unit_keys_, i); }
  // Row i's end time, or why it has none (no `end` column, one of another
  // type, or a null there).
  std::expected<std::int64_t, std::string> event_end(std::size_t i) const;
  const Unit& event_unit(std::size_t i) const { return units_[*event_unit_key(i)]; }
  std::string unit_label(std::size_t i) const;
  // "#{}: track: {}, time: {}, op: {}, qty: {}, unit: {}"
  std::string describe_event(std::size_t i) const;
  // What describe_event shows as Track(k) (the row's track, a track unit),
  // by name: a hint that goes with an error at the event.
  std::optional<std::string> event_names(std::size_t i) const;

  // How many distinct tracks the rows write: each holds an array of the
  // model's length, which must fit in memory before a valuation starts.
  std::size_t used_tracks() const;
  // Every track index of the rows (their tracks, and track units) is below
  // this: the size of the track dictionary the rows are numbered in.
  std::size_t track_bound() const {
    return selected_ ? selected_tracks_ : static_cast<std::size_t>(columns_->track.dictionary_length());
  }

  const std::vector<Op>& ops() const { return ops_; }
  const std::vector<Unit>& units() const { return units_; }
  const TextMap<Snapper>& snappers() const { return expressions_->snappers; }
  const TextMap<Phrase>& phrases() const { return expressions_->phrases; }

 private:
  static constexpr std::uint32_t kNullKey = UINT32_MAX;

  Timetable(std::shared_ptr<const EventColumns> columns, std::shared_ptr<const Expressions> expressions)
      : columns_(std::move(columns)), expressions_(std::move(expressions)) {}
  // A selection of listed rows reads them; any other timetable is a range.
  std::int64_t row(std::size_t i) const {
    return rows_.empty() ? first_ + static_cast<std::int64_t>(i) : rows_[i];
  }
  std::expected<void, TimetableError> narrow_dictionaries(const EventDictionaries& dictionaries);
  // Row i's key in this timetable's own dictionary, nullopt when null.
  std::optional<std::uint64_t> key(const arrow::DictionaryColumn& column, const std::vector<std::uint32_t>& own,
                                   std::size_t i) const {
    if (selected_) {
      if (own[i] == kNullKey) return std::nullopt;
      return own[i];
    }
    if (column.key_is_null(row(i))) return std::nullopt;
    return column.key(row(i));
  }
  static OpError no_track(std::size_t i);
  static const Op& missing_op();

  std::shared_ptr<const EventColumns> columns_;
  std::shared_ptr<const Expressions> expressions_;
  std::vector<Op> ops_;
  std::vector<Unit> units_;
  DictionaryNames track_names_;  // views into the columns' own copies
  DictionaryNames unit_names_, op_names_;  // a selection's narrowed dictionaries, kept for reselect
  // A selection: its rows (listed, or count_ rows from first_), and per
  // row its keys in the narrowed dictionaries (kNullKey where null).
  bool selected_ = false;
  std::int64_t first_ = 0;
  std::size_t count_ = 0;
  std::vector<std::int64_t> rows_;
  std::vector<std::uint32_t> track_keys_, op_keys_, unit_keys_;
  std::size_t selected_tracks_ = 0;  // the narrowed track dictionary's size
};

}  // namespace kestrum
