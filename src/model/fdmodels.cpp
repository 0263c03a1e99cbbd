#include "model/fdmodels.hpp"

#include <cmath>
#include <string>

#include "common/format.hpp"
#include "common/try.hpp"
#include "model/forwardstate.hpp"  // year_fraction

namespace kestrum {

namespace {

std::expected<ValueArray, ModelError> forward_times(const MarketData& market, std::string_view name, double quantity,
                                                    std::int64_t t, std::int64_t pricing_ts) {
  KESTRUM_TRY(const double f, forward_value(market, name, year_fraction(t, pricing_ts)));
  return ValueArray{quantity * f};
}

// A step from the grid time t back to target: both ends in years from the
// pricing time, its length, and the base curve's average rate over it.
struct StepSpan {
  double ta, tc, dt, rate;
};

std::expected<StepSpan, ModelError> step_span(const FdSettings& fd, std::int64_t t, std::int64_t target) {
  const double ta = year_fraction(target, fd.pricing_ts);
  const double tc = year_fraction(t, fd.pricing_ts);
  KESTRUM_TRY(const double rate, discount_rate(fd.market, tc, ta));
  return StepSpan{ta, tc, year_fraction(t, target), rate};
}

std::expected<void, ModelError> check_parameter(const char* what, double value) {
  if (std::isfinite(value) && value >= 0.0) return {};
  return std::unexpected(ModelError::message(std::string(what) + " is " + format_float(value) +
                                             "; it must be finite and not negative"));
}

}  // namespace

std::expected<void, ModelError> FdBlackScholes::set_up(FdGrid& grid) {
  KESTRUM_TRY(const double s0, forward_value(settings.fd.market, settings.asset, 0.0));
  const double shift = std::log(s0);
  spot.resize(grid.n);
  for (std::size_t i = 0; i < grid.n; ++i) {
    grid.x[i] += shift;
    spot[i] = std::exp(grid.x[i]);
  }
  return {};
}

std::expected<void, ModelError> FdBlackScholes::step_matrices(const FdGrid& grid, std::int64_t target,
                                                              Tridiagonal& e) const {
  KESTRUM_TRY(const StepSpan span, step_span(settings.fd, grid.t, target));
  KESTRUM_TRY(const double mu, forward_rate(settings.fd.market, settings.asset, span.tc, span.ta));
  const double dt = span.dt;
  const double r = span.rate;
  const double sigma2 = vol * vol;
  const double w = sigma2 * (0.25 * dt) / (grid.dx * grid.dx);
  const double k = (mu - sigma2 * 0.5) * (0.25 * dt) / grid.dx;
  const double lower = -w - k;
  const double diag = (w + w - 1.0) + dt * 0.5 * r;
  const double upper = k - w;
  const double diag_top = -1.0 - 2.0 * k + dt * 0.5 * r;
  const double upper_top = 2.0 * k;
  const double lower_bottom = -2.0 * k;
  const double diag_bottom = 2.0 * k - 1.0 + dt * 0.5 * r;
  if (!e.needs_filling({lower, diag, upper, diag_top, upper_top, lower_bottom, diag_bottom})) return {};
  // Every row inside the grid is the same: row 1 stands for them all.
  const std::size_t n = grid.n;
  e.uniform = true;
  e.lower[1] = lower;
  e.diag[1] = diag;
  e.upper[1] = upper;
  e.diag[0] = diag_top;
  e.upper[0] = upper_top;
  e.lower[n - 1] = lower_bottom;
  e.diag[n - 1] = diag_bottom;
  return {};
}

std::expected<GridValues, ModelError> FdBlackScholes::asset_values(const FdGrid& grid, std::string_view name,
                                                                   double quantity, std::int64_t t) const {
  if (name != settings.asset) return forward_times(settings.fd.market, name, quantity, t, settings.fd.pricing_ts);
  return ScaledValues{std::span<const double>(spot.data(), grid.n), quantity};
}

std::expected<void, ModelError> FdHullWhite::step_matrices(const FdGrid& grid, std::int64_t target,
                                                           Tridiagonal& e) const {
  KESTRUM_TRY(const StepSpan span, step_span(settings.fd, grid.t, target));
  const double ta = span.ta;
  const double rbar = span.rate;
  const double a = settings.mean_reversion;
  const double sigma2 = vol * vol;
  // sigma^2 / (2 a^2) (1 - e^(-a t))^2 is sigma^2 / 2 u^2 with u = (1 - e^(-a t)) / a,
  // worked out through expm1: 1 - e^(-a t) itself loses every digit to
  // cancellation once a t is below about 1e-16, and a^2 underflows below
  // 1e-162. u runs continuously to t as a goes to 0 (the Ho-Lee drift), and
  // a t that underflows to 0 takes that limit.
  const double x = a * ta;
  const double u = x == 0.0 ? ta : -std::expm1(-x) / x * ta;
  const double phi = 0.5 * sigma2 * u * u + rbar;
  const double dt = span.dt;
  const double w = sigma2 * (0.25 * dt) / (grid.dx * grid.dx);
  const double drift = a * (0.25 * dt);
  // With the nodes and dx fixed, these settle every row.
  if (!e.needs_filling({phi, dt, w, drift})) return {};
  const std::size_t n = grid.n;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = grid.x[i] + phi;
    const double k = grid.x[i] * drift / grid.dx;
    e.lower[i] = k - w;
    e.diag[i] = r * (dt * 0.5) + (w + w - 1.0);
    e.upper[i] = -w - k;
  }
  const double r0 = grid.x[0] + phi;
  const double k0 = grid.x[0] * drift / grid.dx;
  e.diag[0] = r0 * (dt * 0.5) + (k0 + k0 - 1.0);
  e.upper[0] = -2.0 * k0;
  const double rn = grid.x[n - 1] + phi;
  const double kn = grid.x[n - 1] * drift / grid.dx;
  e.lower[n - 1] = 2.0 * kn;
  e.diag[n - 1] = dt * 0.5 * rn + (-1.0 - 2.0 * kn);
  return {};
}

std::expected<GridValues, ModelError> FdHullWhite::asset_values(const FdGrid&, std::string_view name, double quantity,
                                                                std::int64_t t) const {
  return forward_times(settings.fd.market, name, quantity, t, settings.fd.pricing_ts);
}

std::expected<void, ModelError> check_bs_parameters(const BsSettings& settings) {
  KESTRUM_CHECK(check_parameter("BS VOL", settings.vol));
  // The base asset is worth 1 at every node: a grid in its log price would
  // value every amount of it as undiscounted.
  if (settings.asset == settings.fd.market.base()) {
    return std::unexpected(ModelError::message("BS ASSET is '" + settings.asset +
                                               "', the dataset's BASE; it must be another asset of ASSETS"));
  }
  return {};
}

std::expected<void, ModelError> check_hw_parameters(const HwSettings& settings) {
  KESTRUM_CHECK(check_parameter("HW MEANREV", settings.mean_reversion));
  return check_parameter("HW VOL", settings.vol);
}

std::expected<Ledger, ModelError> bs_valuation(const BsSettings& settings, const Timetable& timetable,
                                               InterruptPoll* interrupt, std::optional<double> vol) {
  KESTRUM_CHECK(check_bs_parameters(settings));
  if (vol) KESTRUM_CHECK(check_parameter("the contract's volatility", *vol));
  FdBlackScholes model{settings, vol.value_or(settings.vol)};
  return fd_valuation(model, settings.fd, timetable, SolveForm::Twisted, interrupt);
}

std::expected<Ledger, ModelError> hw_valuation(const HwSettings& settings, const Timetable& timetable,
                                               InterruptPoll* interrupt, std::optional<double> vol) {
  KESTRUM_CHECK(check_hw_parameters(settings));
  if (vol) KESTRUM_CHECK(check_parameter("the contract's volatility", *vol));
  FdHullWhite model{settings, vol.value_or(settings.vol)};
  return fd_valuation(model, settings.fd, timetable, SolveForm::Twisted, interrupt);
}

}  // namespace kestrum
