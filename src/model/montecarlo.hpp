#pragma once
// The Monte Carlo model: the paths live in the caller's path state, which
// supplies asset values on every path and the discount over each step.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/array.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "ledger/ledger.hpp"
#include "model/settings.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

// What the model asks of the caller's state. Failures come back rendered as
// the model's errors.
class PathState {
 public:
  // The discount over one step: per path, one factor for every path, or
  // none (the model then falls back on the base curve).
  using Step = std::variant<std::monostate, double, ValueArray>;

  virtual ~PathState() = default;
  // The asset's values on every path at the current time, or nullopt when
  // the state has none for that name.
  virtual std::expected<std::optional<ValueArray>, ModelError> get_value(std::string_view name) = 0;
  // Moves the paths to model time x (years from the pricing time).
  virtual std::expected<Step, ModelError> advance(double x) = 0;

  // For exercise decided by regression. A fresh state of the same law at
  // the pricing time with `paths` paths drawn from `seed`, independent of
  // this one's: the training paths.
  virtual std::expected<std::unique_ptr<PathState>, ModelError> training_state(std::size_t paths,
                                                                               std::uint64_t seed);
  // The names of the variables that describe a path's state at a time (its
  // assets, its short rate); empty when the state names none.
  virtual std::expected<std::vector<std::string>, ModelError> variables() { return std::vector<std::string>{}; }
  // Whether paths 2i and 2i + 1 mirror each other (one independent draw).
  virtual bool antithetic() const { return false; }
  // For the dual bound: a state at this one's time with `copies` paths per
  // path here, path i * copies + j starting where path i is, the copies
  // drawn from `seed`; an error when the state cannot branch.
  virtual std::expected<std::unique_ptr<PathState>, ModelError> branched(std::size_t copies, std::uint64_t seed);
};

// What a regression exercise adds to the valuation: the price's standard
// error, the policy (to apply again, e.g. to a bumped market) and the dual
// bound when asked for.
struct ExerciseReport {
  std::size_t choices = 0;  // the choice rows decided by regression
  std::size_t training_paths = 0;
  bool trained = false;  // false: a given policy was applied
  double stderr_ = 0.0;
  std::shared_ptr<const ExercisePolicy> policy;
  // The dual bound: above the price for the holder's choices (`>`), below
  // it for the issuer's (`<`); nullopt when not asked for, with
  // bound_note saying why when it could not be had.
  std::optional<double> bound;
  double bound_stderr = 0.0;
  std::string bound_note;
};

struct McValuation {
  Ledger ledger;
  std::optional<ExerciseReport> exercise;  // with EXERCISE regression
};

// mc_valuation with what the exercise setting adds.
std::expected<McValuation, ModelError> mc_exercise_valuation(const McSettings& settings, const Timetable& timetable,
                                                             PathState& state, InterruptPoll* interrupt = nullptr);

// The forward pass with `state` supplying the paths, then the graph.
// Throws std::bad_alloc before touching `state` when PATHS values cannot be
// allocated.
std::expected<Ledger, ModelError> mc_valuation(const McSettings& settings, const Timetable& timetable,
                                               PathState& state, InterruptPoll* interrupt = nullptr);

// The mean of track 0 over the paths.
std::expected<double, ModelError> mc_price_read(const Ledger& ledger);

}  // namespace kestrum
