#pragma once
// Exercise decided from what is known at the time (Longstaff and Schwartz):
// a choice whose sides are not both fixed at its own time is decided on each
// path by a least-squares estimate, from the path's state then, of what is
// worth more; the estimate is fitted on training paths of their own, latest
// choice first, and applied to the pricing paths, whose price is then the
// value of a policy a holder could follow (low for the holder's choices,
// high for the issuer's).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/array.hpp"
#include "common/errors.hpp"
#include "ledger/ledger.hpp"
#include "model/forwardwalk.hpp"
#include "model/settings.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

// A choice row (`>` or `<`) whose sides are not both fixed at its time.
struct OpenChoice {
  EventRow row;
  TrackIndex track;
  bool larger;       // `>`, the holder's; `<`, the issuer's
  bool value_known;  // the row's value is fixed at its time: an exercise payoff
};

// The open choices of a timetable, in row order. Which rows reach a track's
// value, and from when, is read from the rows alone: a row's value is fixed
// at its time unless it is a track, which holds what its later rows wrote.
std::vector<OpenChoice> open_choices(const Timetable& timetable);

// The fitted decision of one open choice.
struct ChoicePolicy {
  EventRow row = 0;
  bool larger = true;
  bool value_known = false;
  std::vector<std::string> variables;  // read at the row's time
  // The basis: inputs are variables (by position) or, at kPayoff, the
  // exercise value; each standardised by its mean and deviation over the
  // training paths; terms are their powers, one exponent per input.
  static constexpr std::size_t kPayoff = static_cast<std::size_t>(-1);
  std::vector<std::size_t> inputs;
  std::vector<double> centre, scale;
  std::size_t degree = 0;
  std::vector<std::vector<std::uint8_t>> terms;
  std::vector<double> beta;  // empty: no training path to fit on
  // With a known value: the range of the later value (in money of the
  // row's time) over the training paths; a value beyond it decides alone.
  double low = 0.0, high = 0.0;
  std::size_t samples = 0;
};

class ExercisePolicy {
 public:
  std::size_t rows = 0;  // the contract's row count
  std::size_t training_paths = 0;
  std::vector<ChoicePolicy> choices;  // in row order

  // An error unless this policy was fitted to a contract with these open choices.
  std::expected<void, ModelError> check_fits(const Timetable& timetable, const std::vector<OpenChoice>& open) const;
};

// Records what the open choices need on the way forward and decides them
// on the way back: fitting each choice's policy first (training), or by a
// policy fitted before (pricing).
class ExerciseRun final : public ChoiceRecorder {
 public:
  // Training: `policy` is filled in as the choices are fitted. Each choice
  // reads `variables`, and with `with_snaps` every snap recorded by then.
  ExerciseRun(const Timetable& timetable, const std::vector<OpenChoice>& open, std::size_t paths,
              std::vector<std::string> variables, bool with_snaps, const ExerciseSettings& settings,
              ExercisePolicy& policy);
  // Pricing by a fitted policy.
  ExerciseRun(const Timetable& timetable, const std::vector<OpenChoice>& open, std::size_t paths,
              const ExercisePolicy& policy);

  // Told of each asset read at a choice, with its values at that time.
  using AssetSeen = std::function<void(const std::string&, std::int64_t, std::shared_ptr<const ValueArray>)>;
  void on_asset(AssetSeen seen) { asset_seen_ = std::move(seen); }

  bool decides(EventRow row) const override { return row >= first_row_ && row < slot_.size() && slot_[row] >= 0; }
  // A walk that starts at this row (a branch of the dual bound) decides
  // only the choices from it on.
  void start_at(EventRow row) { first_row_ = row; }
  // Keeps, for the open choice of this row, the track as the decision
  // leaves it (the policy's value just after the choice).
  void keep_after(EventRow row) { keep_row_ = row; }
  const ValueArray& after() const { return after_; }
  // The discount to the row's time recorded for its choice, until decided.
  const ValueArray& discount(EventRow row) const { return seen_[static_cast<std::size_t>(slot_[row])].discount; }
  std::expected<void, ModelError> record(EventRow row, std::int64_t t, ForwardState& state,
                                         ExpressionEvaluator& evaluator) override;
  std::expected<ChoiceArray, ModelError> decide(EventRow row, const ValueArray& track,
                                                const ValueArray& value) override;

 private:
  struct Observed {
    ValueArray discount{1.0};
    std::vector<std::shared_ptr<const ValueArray>> variables;
    // Training: each variable's mean and deviation over the paths, taken
    // while its values are fresh in the cache.
    std::vector<double> centre, scale;
  };

  std::expected<void, ModelError> fit(ChoicePolicy& policy, const Observed& seen, const ValueArray& track,
                                      const ValueArray& value) const;

  const Timetable& timetable_;
  std::vector<long> slot_;  // per row: its open choice, or -1
  std::vector<OpenChoice> open_;
  std::size_t paths_;
  std::vector<std::string> variables_;  // training: the names every choice reads
  bool with_snaps_ = false;
  const ExerciseSettings* settings_ = nullptr;  // training only
  ExercisePolicy* training_ = nullptr;
  const ExercisePolicy* policy_ = nullptr;
  std::vector<Observed> seen_;  // per open choice
  AssetSeen asset_seen_;
  EventRow first_row_ = 0;
  std::optional<EventRow> keep_row_;
  ValueArray after_;
};

}  // namespace kestrum
