#include "model/fdmodels.hpp"

#include <cmath>
#include <limits>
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

namespace {

// u(v) = (1 - e^(-a v)) / a, worked out through expm1: 1 - e^(-a v) itself
// loses every digit to cancellation once a v is below about 1e-16, and a^2
// underflows below 1e-162. u runs continuously to v as a goes to 0 (the
// Ho-Lee drift), and a v that underflows to 0 takes that limit.
double hw_u(double a, double v) {
  const double x = a * v;
  return x == 0.0 ? v : -std::expm1(-x) / x * v;
}

// The integral of sigma(s)^2 over [ta, tc], for a constant or a piecewise sigma.
double integrated_variance(const PiecewiseVol* piecewise, double vol, double ta, double tc) {
  if (piecewise == nullptr) return vol * vol * (tc - ta);
  double total = 0.0;
  const std::size_t pieces = piecewise->vols.size();
  for (std::size_t i = 0; i < pieces; ++i) {
    const double start = i == 0 ? -std::numeric_limits<double>::infinity() : piecewise->times[i - 1];
    const double end = i + 1 == pieces ? std::numeric_limits<double>::infinity() : piecewise->times[i];
    const double lo = std::max(start, ta), hi = std::min(end, tc);
    if (hi > lo) total += piecewise->vols[i] * piecewise->vols[i] * (hi - lo);
  }
  return total;
}

// The convexity part of the drift at t: the integral over [0, t] of
// sigma(s)^2 e^(-a (t - s)) u(t - s) ds, which is sigma^2 u(t)^2 / 2 for a
// constant sigma; by pieces, sigma_i^2 (u(t - s_i)^2 - u(t - e_i)^2) / 2.
double convexity(const PiecewiseVol* piecewise, double vol, double a, double t) {
  if (piecewise == nullptr) {
    const double u = hw_u(a, t);
    return 0.5 * vol * vol * u * u;
  }
  double total = 0.0;
  const std::size_t pieces = piecewise->vols.size();
  for (std::size_t i = 0; i < pieces; ++i) {
    const double start = i == 0 ? 0.0 : piecewise->times[i - 1];
    if (start >= t) break;
    const double end = i + 1 == pieces ? t : std::min(piecewise->times[i], t);
    const double near = hw_u(a, t - end), far = hw_u(a, t - start);
    total += 0.5 * piecewise->vols[i] * piecewise->vols[i] * (far * far - near * near);
  }
  return total;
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
  // The step's mean variance rate: sigma^2 itself when it is constant.
  const double sigma2 = piecewise == nullptr ? vol * vol : integrated_variance(piecewise, vol, span.ta, span.tc) / dt;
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
  const double a = settings.mean_reversion;
  // The step's mean variance rate: sigma^2 itself when it is constant.
  const double sigma2 = piecewise == nullptr ? vol * vol
                                             : integrated_variance(piecewise, vol, ta, span.tc) / (span.tc - ta);
  // With the drift fitted on the grid the step's factor carries it.
  const double phi = settings.fit_curve ? 0.0 : convexity(piecewise, vol, a, ta) + span.rate;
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

namespace {

// Row i of a tridiagonal matrix, whatever its storage.
struct Rows {
  const Tridiagonal& m;
  std::size_t at(std::size_t i) const { return m.uniform && i > 0 && i + 1 < m.size() ? 1 : i; }
  double lower(std::size_t i) const { return m.lower[at(i)]; }
  double diag(std::size_t i) const { return m.diag[at(i)]; }
  double upper(std::size_t i) const { return m.upper[at(i)]; }
};

// The transpose of the step's implicit matrix I = -2 - E on the diagonal,
// -E off it (FactorisedStep's), factorised once per matrix for a plain
// Thomas solve: per row its sub-diagonal, the reciprocal of its pivot, and
// its super-diagonal over that pivot.
struct TransposedSolve {
  std::vector<double> sub, rec, sup;
  void factorise(const Tridiagonal& e) {
    const Rows rows{e};
    const std::size_t n = e.size();
    sub.assign(n, 0.0);
    rec.resize(n);
    sup.assign(n, 0.0);
    // The transpose's row i: sub-diagonal I(i-1, i), diagonal I(i, i), super-diagonal I(i+1, i).
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) sub[i] = -rows.upper(i - 1);
      const double pivot = (-2.0 - rows.diag(i)) - (i > 0 ? sub[i] * sup[i - 1] : 0.0);
      rec[i] = 1.0 / pivot;
      if (i + 1 < n) sup[i] = -rows.lower(i + 1) * rec[i];
    }
  }
  // q <- I^-T q.
  void solve(std::vector<double>& q) const {
    const std::size_t n = q.size();
    q[0] *= rec[0];
    for (std::size_t i = 1; i < n; ++i) q[i] = (q[i] - sub[i] * q[i - 1]) * rec[i];
    for (std::size_t i = n - 1; i-- > 0;) q[i] -= sup[i] * q[i + 1];
  }
};

// q <- E^T q.
void multiply_transposed(const Tridiagonal& e, std::vector<double>& q, std::vector<double>& scratch) {
  const Rows rows{e};
  const std::size_t n = q.size();
  scratch.assign(q.begin(), q.end());
  for (std::size_t i = 0; i < n; ++i) {
    double sum = rows.diag(i) * scratch[i];
    if (i > 0) sum += rows.upper(i - 1) * scratch[i - 1];
    if (i + 1 < n) sum += rows.lower(i + 1) * scratch[i + 1];
    q[i] = sum;
  }
}

}  // namespace

std::expected<void, ModelError> FdHullWhite::fit_curve(FdGrid& grid, std::span<const PlannedStep> plan,
                                                       SolveForm) {
  factors.assign(plan.size(), 1.0);
  if (plan.empty()) return {};
  const FdSettings& fd = settings.fd;
  const std::size_t n = grid.n;
  const std::int64_t saved = grid.t;
  // The state prices at the roll-back's last time: all at the centre node,
  // where x = 0 and the price is read.
  std::vector<double> q(n, 0.0), scratch;
  q[n / 2] = 1.0;
  Tridiagonal e(n);
  TransposedSolve transposed;
  bool factorised = false;
  KESTRUM_TRY(const double at_end, discount_factor(fd.market, year_fraction(plan.back().to, fd.pricing_ts)));
  for (std::size_t k = plan.size(); k-- > 0;) {
    const PlannedStep& s = plan[k];
    grid.t = s.from;
    e.changed = true;
    auto filled = step_matrices(grid, s.to, e);
    grid.t = saved;
    if (!filled) return std::unexpected(std::move(filled).error());
    if (!factorised || e.changed) {
      transposed.factorise(e);
      factorised = true;
    }
    // Q carried over the step: M^T Q, M^T = E^T I^-T, or I^-T I^-T damped.
    // Its sum is Q . M 1, the grid's bond maturing at s.from.
    transposed.solve(q);
    if (s.damped) {
      transposed.solve(q);
    } else {
      multiply_transposed(e, q, scratch);
    }
    double bond = 0.0;
    for (const double v : q) bond += v;
    KESTRUM_TRY(const double at_from, discount_factor(fd.market, year_fraction(s.from, fd.pricing_ts)));
    const double factor = at_from / at_end / bond;
    if (!(std::isfinite(factor) && factor > 0.0)) {
      return std::unexpected(ModelError::message(
          "the grid cannot fit the curve's discount factor at " + format_float(year_fraction(s.from, fd.pricing_ts)) +
          " years (HW FIT_CURVE): its own bond there is " + format_float(bond) + "; widen the grid (MAX_X)"));
    }
    factors[k] = factor;
    for (double& v : q) v *= factor;
  }
  return {};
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
  if (vol) model.piecewise = nullptr;  // the contract's own VOL stands for every piece
  return fd_valuation(model, settings.fd, timetable, SolveForm::Twisted, interrupt);
}

std::expected<Ledger, ModelError> hw_valuation(const HwSettings& settings, const Timetable& timetable,
                                               InterruptPoll* interrupt, std::optional<double> vol) {
  KESTRUM_CHECK(check_hw_parameters(settings));
  if (vol) KESTRUM_CHECK(check_parameter("the contract's volatility", *vol));
  FdHullWhite model{settings, vol.value_or(settings.vol)};
  if (vol) model.piecewise = nullptr;  // the contract's own VOL stands for every piece
  return fd_valuation(model, settings.fd, timetable, SolveForm::Twisted, interrupt);
}

}  // namespace kestrum
