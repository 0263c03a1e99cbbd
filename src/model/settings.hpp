#pragma once
// One settings record per model, read from the dataset dictionary.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/statflags.hpp"  // the FLAGS bits, shared with the ledger
#include "model/market.hpp"

namespace kestrum {

class ExercisePolicy;

// How Monte Carlo decides a choice (`>`, `<`) whose sides are not both
// known at its time. Pathwise (the default): on each path, the better side
// of that path's own future. Regression: by an estimate of the later value
// from what is known at the time, fitted on training paths of their own.
struct ExerciseSettings {
  bool regression = false;
  std::size_t training_paths = 0;  // MC TRAINING_PATHS, PATHS when absent
  std::uint64_t training_seed = 0;  // MC TRAINING_SEED, SEED when absent
  std::optional<std::size_t> degree;  // MC BASIS_DEGREE: absent, chosen by the count of variables
  std::optional<std::vector<std::string>> variables;  // MC BASIS_VARIABLES: absent, the state's and the snaps
  bool payoff = true;  // MC BASIS_PAYOFF: the exercise value a basis function where it is known
  // The dual bound: outer paths (0: none), inner paths per outer path and
  // choice, and the seed of both.
  std::size_t upper_paths = 0;
  std::size_t upper_inner = 0;
  std::uint64_t upper_seed = 0;
  // MC POLICY: a policy fitted before (on another bump of the same
  // contract), applied without training.
  std::shared_ptr<const ExercisePolicy> policy;
};

struct McSettings {
  MarketData market;
  std::size_t paths;
  std::uint64_t seed;
  std::int64_t pricing_ts;
  std::uint32_t flags;
  ExerciseSettings exercise = {};
};

struct FdSettings {
  MarketData market;
  std::size_t n_x;
  double max_x;
  std::size_t n_points;  // 2 * n_x + 1
  double timestep;
  std::int64_t pricing_ts;
  std::uint32_t flags;
  // FD TO_PRICING_TS: the roll-back ends with a partial step at pricing_ts
  // instead of at the first regular time after it.
  bool to_pricing_ts = false;
  // FD DAMPING_STEPS: the first this many steps after each event time are
  // taken as two fully implicit half steps each (Rannacher's start), which
  // damps the error a kink or jump in the payoff sets off; an event time
  // within that many steps of the previous one starts no new count. 0 is
  // plain Crank-Nicolson throughout.
  std::size_t damping_steps = 0;
};

// A volatility constant on pieces of time: vols[0] before times[0], vols[i]
// from times[i - 1] to times[i], the last from the last time on. Empty: the
// constant VOL.
struct PiecewiseVol {
  std::vector<double> times, vols;
  bool empty() const { return vols.empty(); }
};

struct HwSettings {
  FdSettings fd;
  double mean_reversion;
  double vol;
  // HW VOL_TIMES and VOLS, optional: a volatility by time in place of VOL.
  PiecewiseVol vols = {};
  // HW FIT_CURVE, optional: the drift fitted on the grid, step by step, so
  // that its zero-coupon bonds are the curve's discount factors.
  bool fit_curve = false;
};

struct BsSettings {
  FdSettings fd;
  std::string asset;
  double vol;
  // BS VOL_TIMES and VOLS, optional: a volatility by time in place of VOL.
  PiecewiseVol vols = {};
};

struct FixedSettings {
  MarketData market;
  std::int64_t pricing_ts;
  std::uint32_t flags;
};

}  // namespace kestrum
