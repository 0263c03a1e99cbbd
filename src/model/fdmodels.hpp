#pragma once
// The two grid models: one lognormal asset in log space (Black-Scholes), and
// the deviation of a Hull-White short rate from its fitted drift.
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "ledger/ledger.hpp"
#include "model/fdengine.hpp"
#include "model/settings.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

struct FdBlackScholes {
  const BsSettings& settings;
  double vol = settings.vol;  // the grid's volatility: BS VOL unless a book gives the contract its own
  // The volatility by time (BS VOL_TIMES, VOLS) unless the contract's own
  // VOL stands for it; null for the constant `vol`.
  const PiecewiseVol* piecewise = settings.vols.empty() ? nullptr : &settings.vols;
  std::vector<double> spot = {};  // exp(x_i), worked out once: every exercise date reads it

  // Shifts the nodes by log S0, S0 the model asset's forward at time 0.
  std::expected<void, ModelError> set_up(FdGrid& grid);
  std::expected<void, ModelError> step_matrices(const FdGrid& grid, std::int64_t target, Tridiagonal& e) const;
  // exp(x_i) * F for the model asset (read from `spot` in place), F times
  // the forward for any other.
  std::expected<GridValues, ModelError> asset_values(const FdGrid& grid, std::string_view name, double quantity,
                                                     std::int64_t t) const;
};

struct FdHullWhite {
  const HwSettings& settings;
  double vol = settings.vol;  // HW VOL unless a book gives the contract its own
  // The volatility by time, when the settings give one and no contract's
  // own VOL stands for it; null for the constant `vol`.
  const PiecewiseVol* piecewise = settings.vols.empty() ? nullptr : &settings.vols;
  // With FIT_CURVE: each step's discount factor, in the roll-back's order.
  std::vector<double> factors = {};

  std::expected<void, ModelError> set_up(FdGrid&) const { return {}; }
  // Without FIT_CURVE the matrices hold r = x + phi(t), phi the drift fitted
  // to the curve analytically; with it, r = x, and each step is discounted
  // by exp(-phi_k dt) with phi_k fitted on the grid (fit_curve).
  std::expected<void, ModelError> step_matrices(const FdGrid& grid, std::int64_t target, Tridiagonal& e) const;
  bool fits_curve() const { return settings.fit_curve; }
  // phi_k step by step, forward from the roll-back's last time: the grid's
  // state prices Q carried along the planned steps, and each step's factor
  // set so that Q . (factor M 1), the grid's zero-coupon bond maturing at
  // the step's later time, is the curve's discount factor (from the time
  // the roll-back ends).
  std::expected<void, ModelError> fit_curve(FdGrid& grid, std::span<const PlannedStep> plan, SolveForm form);
  double step_factor(std::size_t k) const { return k < factors.size() ? factors[k] : 1.0; }
  // Always F times the forward: assets are not modelled on this grid.
  std::expected<GridValues, ModelError> asset_values(const FdGrid& grid, std::string_view name, double quantity,
                                                     std::int64_t t) const;
};

// Negative or non-finite volatilities and mean reversions.
std::expected<void, ModelError> check_bs_parameters(const BsSettings& settings);
std::expected<void, ModelError> check_hw_parameters(const HwSettings& settings);

// Valuation, price read: the roll-back with each model's hooks. Negative or
// non-finite volatilities and mean reversions are refused first.
// `vol`, when given, stands for the settings' VOL.
std::expected<Ledger, ModelError> bs_valuation(const BsSettings& settings, const Timetable& timetable,
                                               InterruptPoll* interrupt = nullptr, std::optional<double> vol = {});
std::expected<Ledger, ModelError> hw_valuation(const HwSettings& settings, const Timetable& timetable,
                                               InterruptPoll* interrupt = nullptr, std::optional<double> vol = {});

}  // namespace kestrum
