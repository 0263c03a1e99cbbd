#pragma once
// The accumulator of one valuation: track values, recorded choices and
// cashflows. Events are applied latest first.
#include <cstdint>
#include <span>
#include <expected>
#include <functional>
#include <unordered_map>
#include <utility>

#include "common/array.hpp"
#include "common/errors.hpp"
#include "timetable/op.hpp"

namespace kestrum {

using TrackIndex = std::uint64_t;
using EventRow = std::uint64_t;

using TrackMap = std::unordered_map<TrackIndex, ValueArray>;
using ChoiceMap = std::unordered_map<EventRow, std::unordered_map<TrackIndex, ChoiceArray>>;
using CashflowMap = std::unordered_map<TrackIndex, std::unordered_map<EventRow, ValueArray>>;

class Ledger {
 public:
  explicit Ledger(std::size_t n) : n_(n) {}

  std::size_t n() const { return n_; }
  std::expected<std::reference_wrapper<const ValueArray>, LedgerError> get_track(TrackIndex track) const;

  // Cashflow recording (FLAGS bit 8), choice recording (bit 2, Max/Min),
  // then apply_op. The track is created as n zeros first, even on failure.
  std::expected<void, LedgerError> apply_event(const Op& op, TrackIndex track, ValueArray value, EventRow row,
                                               std::uint32_t flags);
  // apply_event with the value scale x source, worked out element by
  // element as it is applied rather than made into an array (the same
  // product, so the same bits); `source` may be a track of this ledger, the
  // target included. With statistics to record, the array is made and
  // apply_event does the rest.
  std::expected<void, LedgerError> apply_scaled_event(const Op& op, TrackIndex track, std::span<const double> source,
                                                      double scale, EventRow row, std::uint32_t flags);
  // apply_event for Add without cashflows, with V = scale x values formed
  // element by element as it is added.
  std::expected<void, LedgerError> add_scaled(TrackIndex track, const ValueArray& values, double scale);
  // A choice decided elsewhere: T <- V where `taken` is 1, with the
  // records a choice keeps (bits 2 and 8) following `taken`.
  // `value` may be a track of this ledger, the target included.
  std::expected<void, LedgerError> apply_decided(TrackIndex track, const ValueArray& value, const ChoiceArray& taken,
                                                 EventRow row, std::uint32_t flags);
  // The track's values, made as n zeros if no row has written it yet.
  const ValueArray& track(TrackIndex track) { return track_for_write(track); }
  // T <- T * (1 - C) + V * C, with cashflows scaled likewise (bit 8).
  std::expected<void, LedgerError> apply_conditional(TrackIndex track, ValueArray value, const ValueArray& condition,
                                                     EventRow row, std::uint32_t flags);

  TrackMap& tracks() { return tracks_; }
  const TrackMap& tracks() const { return tracks_; }
  ChoiceMap take_choices() { return std::exchange(choices_, {}); }
  CashflowMap take_cashflows() { return std::exchange(cashflows_, {}); }

 private:
  ValueArray& track_for_write(TrackIndex track);
  // The track has length n and `operand` has length n or 1; otherwise an
  // error naming the lengths, before anything reads out of bounds.
  std::expected<void, LedgerError> check_lengths(TrackIndex track, const ValueArray& t, std::size_t operand,
                                                 const char* what) const;

  std::size_t n_;
  TrackMap tracks_;
  // The track written last: runs of events on one track skip the hash
  // lookup. Map nodes never move, and tracks are never erased.
  ValueArray* last_ = nullptr;
  TrackIndex last_track_ = 0;
  ChoiceMap choices_;
  CashflowMap cashflows_;
};

}  // namespace kestrum
