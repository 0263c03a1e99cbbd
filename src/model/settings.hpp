#pragma once
// One settings record per model, read from the dataset dictionary.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/statflags.hpp"  // the FLAGS bits, shared with the ledger
#include "model/market.hpp"

namespace kestrum {

struct McSettings {
  MarketData market;
  std::size_t paths;
  std::uint64_t seed;
  std::int64_t pricing_ts;
  std::uint32_t flags;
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
