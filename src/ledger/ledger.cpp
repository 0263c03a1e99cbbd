/*
 * Keeps one valuation's tracks, maps from a track index to an array of n per-path values, and,
 * when the flag bits ask, the choices and cashflows recorded per row and track. Every write goes
 * through track_for_write, which makes a track as n zeros on first touch and remembers the last
 * one written. Max and Min record which paths take the event's value, comparing with the track
 * before apply_op changes it. Add records its value as the row's cashflow, and decided and
 * conditional events record through their mask or condition. Events arrive latest first, so a take
 * zeroes the flows already recorded on that track for those paths.
 */
#include "ledger/ledger.hpp"

#include <bit>
#include <string>
#include <variant>

#include "common/overloaded.hpp"
#include "common/statflags.hpp"
#include "common/try.hpp"

namespace kestrum {

namespace {

using TrackCashflows = std::unordered_map<EventRow, ValueArray>;

// Where a choice event takes its value. Unlike apply_op's NaN rule, a
// comparison with NaN is never a take.
struct Above {
  // A comparison with NaN on either side is false, so such a path keeps the track. Example: t = 3,
  // v = 5 is a take; v = NaN is not.
  static bool taken(double t, double v) noexcept { return v > t; }
};
struct Below {
  static bool taken(double t, double v) noexcept { return v < t; }
};

// Only a one-element zero counts; an n-long array of zeros still records a cashflow of all zeros.
bool is_single_zero(const ValueArray& v) { return v.size() == 1 && v[0] == 0.0; }

// Broadcasts a one-element operand to n paths, e.g. {2} with n = 3 gives {2, 2, 2}; an n-long
// array is returned as it is.
ValueArray widened(ValueArray v, std::size_t n) {
  if (v.size() == n) return v;
  return ValueArray(n, v[0]);
}

// Zeroes the track's later cashflows where the choice takes its value, then
// records the choice's own cashflow there; taken(i, v) says whether path i
// takes it.
template <class Taken>
void record_taken_cashflows(CashflowMap& cashflows, TrackIndex track, std::size_t n, const ValueArray& value,
                            EventRow row, Taken&& taken) {
  // With a zero choice nothing new is recorded, but earlier flows on taken paths are still zeroed.
  const bool records_own = !is_single_zero(value);
  auto found = cashflows.find(track);
  // A zero choice on a track without cashflows leaves no empty entry behind.
  if (found == cashflows.end() && !records_own) return;
  // operator[] is reached only when the row records its own flow, so no empty map is made for a
  // track that never had one.
  TrackCashflows& flows = found != cashflows.end() ? found->second : cashflows[track];
  with_operand(value, [&](auto v) {
    for (auto& entry : flows) {
      double* f = entry.second.data();
      for (std::size_t i = 0; i < n; ++i) f[i] = taken(i, v) ? 0.0 : f[i];
    }
    if (!records_own) return;
    ValueArray own = ValueArray::uninitialized(n);
    for (std::size_t i = 0; i < n; ++i) own[i] = taken(i, v) ? v[i] : 0.0;
    // insert_or_assign lets a row's flow replace any earlier entry for the same row on this track.
    flows.insert_or_assign(row, std::move(own));
  });
}

// t must be the track before the event, since that is what the choice compared against.
template <class Rule>
void record_choice_cashflows(CashflowMap& cashflows, TrackIndex track, const ValueArray& t, const ValueArray& value,
                             EventRow row) {
  record_taken_cashflows(cashflows, track, t.size(), value, row,
                         [&](std::size_t i, const auto& v) { return Rule::taken(t[i], v[i]); });
}

// Example for Max: t = [1, 4], value [3, 3] gives [1, 0]; a one-element value is read the same way
// on every path.
template <class Rule>
ChoiceArray taken_mask(const ValueArray& t, const ValueArray& value) {
  const std::size_t n = t.size();
  ChoiceArray mask = ChoiceArray::uninitialized(n);
  with_operand(value, [&](auto v) {
    for (std::size_t i = 0; i < n; ++i) mask[i] = Rule::taken(t[i], v[i]) ? 1 : 0;
  });
  return mask;
}

// Both records compare against the track as it was before the event.
template <class Rule>
void record_choice(ChoiceMap& choices, CashflowMap& cashflows, TrackIndex track, const ValueArray& t,
                   const ValueArray& value, EventRow row, std::uint32_t flags) {
  // Both records read t before apply_op, which is why apply_event calls this before the op.
  if (flags & kStatCashflow) record_choice_cashflows<Rule>(cashflows, track, t, value, row);
  if (flags & kStatChoices) choices[row].insert_or_assign(track, taken_mask<Rule>(t, value));
}

}  // namespace

// The cached pointer stays valid because map nodes do not move and tracks are never erased;
// try_emplace leaves an existing track's values as they are.
ValueArray& Ledger::track_for_write(TrackIndex track) {
  if (last_ == nullptr || last_track_ != track) {
    last_ = &tracks_.try_emplace(track, n_, 0.0).first->second;
    last_track_ = track;
  }
  return *last_;
}

std::expected<void, LedgerError> Ledger::check_lengths(TrackIndex track, const ValueArray& t, std::size_t operand,
                                                       const char* what) const {
  if (t.size() != n_) {
    return std::unexpected(OpError::message("Track " + std::to_string(track) + " has length " +
                                            std::to_string(t.size()) + ", expected " + std::to_string(n_)));
  }
  if (operand != n_ && operand != 1) {
    return std::unexpected(OpError::message("Cannot combine a " + std::string(what) + " of length " +
                                            std::to_string(operand) + " with track " + std::to_string(track) +
                                            " of length " + std::to_string(n_)));
  }
  return {};
}

// Unlike track(), this never creates a track and fails with TrackNotFound for an unwritten index.
std::expected<std::reference_wrapper<const ValueArray>, LedgerError> Ledger::get_track(TrackIndex track) const {
  auto found = tracks_.find(track);
  if (found == tracks_.end()) return std::unexpected(LedgerError::TrackNotFound{track});
  return std::cref(found->second);
}

std::expected<void, LedgerError> Ledger::apply_event(const Op& op, TrackIndex track, ValueArray value, EventRow row,
                                                     std::uint32_t flags) {
  // The track exists from here on, even if the checks or the op below fail.
  ValueArray& t = track_for_write(track);
  using Result = std::expected<void, LedgerError>;
  return std::visit(
      Overloaded{
          [&](const Op::Add&) -> Result {
            KESTRUM_CHECK(check_lengths(track, t, value.size(), "value"));
            KESTRUM_CHECK(apply_op(op, t, value));
            // Recording reads only V, so it can take V's buffer once the sum is done.
            if (flags & kStatCashflow) cashflows_[track].insert_or_assign(row, widened(std::move(value), n_));
            return {};
          },
          [&](const Op::Max&) -> Result {
            KESTRUM_CHECK(check_lengths(track, t, value.size(), "value"));
            // Recording comes before apply_op, since afterwards t would already hold the larger
            // value.
            record_choice<Above>(choices_, cashflows_, track, t, value, row, flags);
            KESTRUM_CHECK(apply_op(op, t, value));
            return {};
          },
          [&](const Op::Min&) -> Result {
            KESTRUM_CHECK(check_lengths(track, t, value.size(), "value"));
            record_choice<Below>(choices_, cashflows_, track, t, value, row, flags);
            KESTRUM_CHECK(apply_op(op, t, value));
            return {};
          },
          // Nothing is recorded; apply_op reports the op as unknown.
          [&](const Op::Missing&) -> Result {
            // No length check runs first, so the op's own error is the one reported.
            KESTRUM_CHECK(apply_op(op, t, value));
            return {};
          },
          [&](const Op::Named&) -> Result {
            KESTRUM_CHECK(apply_op(op, t, value));
            return {};
          },
      },
      op.v);
}

std::expected<void, LedgerError> Ledger::apply_scaled_event(const Op& op, TrackIndex track,
                                                            std::span<const double> source, double scale, EventRow row,
                                                            std::uint32_t flags) {
  // With recording on, the array is made and apply_event handles it; scale * source[i] is the same
  // product the unscaled path computes.
  if (flags & (kStatCashflow | kStatChoices)) {
    ValueArray values = ValueArray::uninitialized(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) values[i] = scale * source[i];
    return apply_event(op, track, std::move(values), row, flags);
  }
  ValueArray& t = track_for_write(track);
  // Missing and Named fail in apply_op_scaled before any length is looked at, as in apply_event.
  if (!op.is_named() && !std::holds_alternative<Op::Missing>(op.v)) {
    KESTRUM_CHECK(check_lengths(track, t, source.size(), "value"));
  }
  KESTRUM_CHECK(apply_op_scaled(op, t, source, scale));
  return {};
}

// No row or flags are taken, so nothing is recorded; the graph calls this only when cashflows are
// off.
std::expected<void, LedgerError> Ledger::add_scaled(TrackIndex track, const ValueArray& values, double scale) {
  const Op add{Op::Add{}};
  ValueArray& t = track_for_write(track);
  KESTRUM_CHECK(check_lengths(track, t, values.size(), "value"));
  KESTRUM_CHECK(apply_op_scaled(add, t, values.span(), scale));
  return {};
}

std::expected<void, LedgerError> Ledger::apply_decided(TrackIndex track, const ValueArray& value, const ChoiceArray& taken,
                                                       EventRow row, std::uint32_t flags) {
  ValueArray& t = track_for_write(track);
  KESTRUM_CHECK(check_lengths(track, t, value.size(), "value"));
  KESTRUM_CHECK(check_lengths(track, t, taken.size(), "decision"));
  const std::size_t n = n_;
  // Here the take follows the given mask, not a comparison of the two sides.
  if (flags & kStatCashflow) {
    record_taken_cashflows(cashflows_, track, n, value, row,
                           [&](std::size_t i, const auto&) { return taken[i] != 0; });
  }
  // Cloned, since the caller keeps its mask.
  if (flags & kStatChoices) choices_[row].insert_or_assign(track, taken.clone());
  // A blend of the bits, which the compiler vectorises: all ones where taken.
  double* tp = t.data();
  const std::uint64_t* mask = taken.data();
  with_operand(value, [&](auto v) {
    for (std::size_t i = 0; i < n; ++i) {
      // 0 - 1 wraps to all ones when the path is taken and stays 0 otherwise, so tp[i] takes v's
      // bits exactly or keeps its own.
      const std::uint64_t all = std::uint64_t{0} - static_cast<std::uint64_t>(mask[i] != 0);
      tp[i] = std::bit_cast<double>((std::bit_cast<std::uint64_t>(v[i]) & all) |
                                    (std::bit_cast<std::uint64_t>(tp[i]) & ~all));
    }
  });
  return {};
}

std::expected<void, LedgerError> Ledger::apply_conditional(TrackIndex track, ValueArray value,
                                                           const ValueArray& condition, EventRow row,
                                                           std::uint32_t flags) {
  // Example: c = 0.25, t = 8, v = 4 gives 8 * 0.75 + 4 * 0.25 = 7; later flows on the track are
  // scaled by 0.75, and the row's own flow is 1.
  ValueArray& t = track_for_write(track);
  KESTRUM_CHECK(check_lengths(track, t, value.size(), "value"));
  KESTRUM_CHECK(check_lengths(track, t, condition.size(), "condition"));
  const std::size_t n = n_;
  with_operand(condition, [&](auto c) {
    if (flags & kStatCashflow) {
      // find rather than operator[], so a track without flows gains no empty entry.
      if (auto found = cashflows_.find(track); found != cashflows_.end()) {
        for (auto& entry : found->second) {
          double* f = entry.second.data();
          for (std::size_t i = 0; i < n; ++i) f[i] = f[i] * (1.0 - c[i]);
        }
      }
      if (!is_single_zero(value)) {
        ValueArray own = ValueArray::uninitialized(n);
        with_operand(value, [&](auto v) {
          for (std::size_t i = 0; i < n; ++i) own[i] = c[i] * v[i];
        });
        cashflows_[track].insert_or_assign(row, std::move(own));
      }
    }
    // The track is written after the cashflows, which read only the value and condition, and
    // `value` is read here rather than moved.
    double* tp = t.data();
    with_operand(value, [&](auto v) {
      for (std::size_t i = 0; i < n; ++i) tp[i] = tp[i] * (1.0 - c[i]) + v[i] * c[i];
    });
  });
  return {};
}

}  // namespace kestrum
