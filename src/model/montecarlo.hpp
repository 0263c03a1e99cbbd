#pragma once
// The Monte Carlo model: the paths live in the caller's path state, which
// supplies asset values on every path and the discount over each step.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <variant>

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
};

// The forward pass with `state` supplying the paths, then the graph.
// Throws std::bad_alloc before touching `state` when PATHS values cannot be
// allocated.
std::expected<Ledger, ModelError> mc_valuation(const McSettings& settings, const Timetable& timetable,
                                               PathState& state, InterruptPoll* interrupt = nullptr);

// The mean of track 0 over the paths.
std::expected<double, ModelError> mc_price_read(const Ledger& ledger);

}  // namespace kestrum
