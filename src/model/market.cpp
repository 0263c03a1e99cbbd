/*
 * Implements the log-space curves and the market lookups declared in the header. LogCurve::build
 * checks and stores the nodes once, and eval then interpolates log values. Every lookup reads an
 * asset's curve through eval and turns log values into factors with exp. A curve error starts as
 * OutOfRange with no curve name; named_out_of_range fills in the curve and section, and the public
 * lookups wrap the result in RateError or ValueAtError. The base asset is reached through the
 * pointer MarketData caches, so a lookup that needs it fails with AssetNotFound when that pointer
 * is null.
 */
#include "model/market.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <string>
#include <utility>

#include "common/try.hpp"

namespace kestrum {

namespace {

AssetError builder_error(std::string text) { return {AssetError::BuilderError{std::move(text)}}; }

AssetError rate_error(std::string_view name, AssetError inner, double a, double b) {
  return {AssetError::RateError{std::string(name), box(std::move(inner)), a, b}};
}

AssetError not_found(std::string_view name) { return {AssetError::AssetNotFound{std::string(name)}}; }

// (I(a) - I(b)) / (a - b) on one curve; the caller wraps the error.
std::expected<double, AssetError> rate_on(const LogCurve& curve, double a, double b) {
  // Equal times would divide by zero; the check comes before any curve read, so a == b fails even
  // where the curve could not be evaluated at all.
  if (a == b) return std::unexpected(AssetError{AssetError::DivideByZero{}});
  KESTRUM_TRY(const double ia, curve.eval(a));
  KESTRUM_TRY(const double ib, curve.eval(b));
  return (ia - ib) / (a - b);
}

AssetError named_out_of_range(AssetError error, std::string_view curve, std::string_view section = "ASSETS") {
  // Only OutOfRange carries a curve and section; any other error, such as DivideByZero, passes
  // through unchanged.
  if (auto* out = std::get_if<AssetError::OutOfRange>(&error.v)) {
    out->curve = curve;
    out->section = section;
  }
  return error;
}

// I(e) - I(t) on one curve; the caller names the error.
std::expected<double, AssetError> growth_on(const LogCurve& curve, double t, double e) {
  KESTRUM_TRY(const double ie, curve.eval(e));
  KESTRUM_TRY(const double it, curve.eval(t));
  return ie - it;
}

}  // namespace

std::expected<LogCurve, AssetError> LogCurve::build(std::vector<double> times, std::vector<double> log_values) {
  if (times.size() != log_values.size()) {
    return std::unexpected(builder_error("Lengths of x and data axis need to match. Got x: " +
                                         std::to_string(times.size()) + ", data: " + std::to_string(log_values.size())));
  }
  // Empty vectors fail here, while a single node goes on to the early return below and never
  // reaches the monotonic check.
  if (times.empty()) {
    return std::unexpected(builder_error("The chosen Interpolation strategy needs at least 2 data points"));
  }
  LogCurve curve;
  curve.first_time_ = times.front();
  curve.first_value_ = log_values.front();
  // With one node times_ stays empty, so eval answers only on the origin line up to that node
  // (when it lies after 0) and reports OutOfRange elsewhere.
  if (times.size() == 1) return curve;
  // Written as a negation so that a NaN time fails too.
  for (std::size_t i = 1; i < times.size(); ++i) {
    if (!(times[i] > times[i - 1])) {
      return std::unexpected(builder_error("Values in the x axis need to be strictly monotonic rising"));
    }
  }
  curve.times_ = std::move(times);
  curve.values_ = std::move(log_values);
  return curve;
}

std::expected<double, AssetError> LogCurve::eval(double t) const {
  // Example: first node (0.5, 0.02) and t = 0.25 give 0.02 * 0.25 / 0.5 = 0.01; a first node at or
  // before 0 skips this line.
  if (first_time_ > 0.0 && t <= first_time_) return first_value_ * t / first_time_;
  if (!times_.empty() && t >= first_time_ && t <= times_.back()) {
    // Index of the node at or left of t; the last node uses the last interval.
    const auto upper = std::upper_bound(times_.begin(), times_.end(), t);
    // upper - begin is at least 1 because t >= times_[0], so the subtraction cannot wrap. Example:
    // times {0, 1, 2} at t = 2: upper_bound returns end (3), 3 - 1 = 2 is capped to 1, the
    // interval [1, 2] is used, and the result is values_[2].
    const std::size_t j = std::min(static_cast<std::size_t>(upper - times_.begin()) - 1, times_.size() - 2);
    return values_[j] + (t - times_[j]) * (values_[j + 1] - values_[j]) / (times_[j + 1] - times_[j]);
  }
  // The curve name and section stay empty here; callers fill them in through named_out_of_range.
  return std::unexpected(AssetError{AssetError::OutOfRange{t, {}, first_time_, times_.empty() ? first_time_ : times_.back()}});
}

std::expected<double, AssetError> forward_value(const MarketData& market, std::string_view name, double t) {
  // Most events are in the base asset: a comparison spares the hash.
  const Asset* asset = name == market.base() ? market.base_asset() : market.find(name);
  if (asset == nullptr) return std::unexpected(not_found(name));
  switch (asset->kind) {
    case AssetKind::Base:
      return 1.0;
    case AssetKind::Forward: {
      auto log_value = asset->curve.eval(t);
      if (!log_value) return std::unexpected(named_out_of_range(std::move(log_value).error(), name));
      return std::exp(*log_value);
    }
    case AssetKind::Index:
      // An index has no value at a single time; it is valued over a span through index_value.
      return std::unexpected(AssetError{AssetError::IndexAtTime{std::string(name)}});
  }
  // Every enumerator returns above, so control reaches here only with a value outside the enum.
  std::unreachable();
}

std::expected<double, AssetError> index_value(const MarketData& market, const Asset& index, std::string_view name,
                                              double t, double e) {
  // A zero-length span is worth exactly 1 and needs neither curve nor a base asset.
  if (t == e) return 1.0;
  const Asset* base = market.base_asset();
  if (base == nullptr) return std::unexpected(not_found(market.base()));
  auto projected = growth_on(index.curve, t, e);
  // The span is reported as (e, t), end first, while forward_rate reports (a, b).
  if (!projected) return std::unexpected(rate_error(name, named_out_of_range(std::move(projected).error(), name, "INDICES"), e, t));
  auto discounted = growth_on(base->curve, t, e);
  if (!discounted) {
    return std::unexpected(rate_error("discount", named_out_of_range(std::move(discounted).error(), market.base()), e, t));
  }
  // Example: index growth 0.03 and base growth 0.02 over the span give exp(0.01), about 1.01005
  // per unit.
  return std::exp(*projected - *discounted);
}

std::expected<double, AssetError> forward_rate(const MarketData& market, std::string_view name, double a, double b) {
  const Asset* asset = market.find(name);
  if (asset == nullptr) return std::unexpected(not_found(name));
  auto rate = rate_on(asset->curve, a, b);
  if (!rate) return std::unexpected(rate_error(name, named_out_of_range(std::move(rate).error(), name), a, b));
  return *rate;
}

std::expected<double, AssetError> discount_rate(const MarketData& market, double a, double b) {
  const Asset* base = market.base_asset();
  if (base == nullptr) return std::unexpected(not_found(market.base()));
  auto rate = rate_on(base->curve, a, b);
  if (!rate) {
    return std::unexpected(rate_error("discount", named_out_of_range(std::move(rate).error(), market.base()), a, b));
  }
  return *rate;
}

std::expected<double, AssetError> discount_factor(const MarketData& market, double t) {
  const Asset* base = market.base_asset();
  if (base == nullptr) return std::unexpected(not_found(market.base()));
  auto log_value = base->curve.eval(t);
  if (!log_value) {
    return std::unexpected(AssetError{AssetError::ValueAtError{
        "discount factor", box(named_out_of_range(std::move(log_value).error(), market.base())), t}});
  }
  return std::exp(-*log_value);
}

}  // namespace kestrum
