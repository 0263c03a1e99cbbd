#pragma once
// Market data: the base asset's name and the asset curves, with the four
// lookups the models make. Times are model years from the pricing time.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "timetable/expressions.hpp"  // TextMap

namespace kestrum {

// I(t) in log space: a straight line from the origin up to the first node
// when that node lies after 0, linear interpolation between nodes (both
// ends included), OutOfRange elsewhere.
class LogCurve {
 public:
  // Times must rise strictly and match the values in number; one node
  // stores only the first node.
  static std::expected<LogCurve, AssetError> build(std::vector<double> times, std::vector<double> log_values);
  std::expected<double, AssetError> eval(double t) const;
  double first_time() const { return first_time_; }
  double first_value() const { return first_value_; }

 private:
  double first_time_ = 0.0;
  double first_value_ = 0.0;
  std::vector<double> times_;   // empty when there is no interpolator
  std::vector<double> values_;
};

enum class AssetKind { Base, Forward };

struct Asset {
  AssetKind kind;
  LogCurve curve;
};

class MarketData {
 public:
  MarketData(std::string base, TextMap<Asset> assets)
      : base_(std::move(base)), assets_(std::move(assets)), base_asset_(find(base_)) {}
  // Moves keep the table's nodes, and so the cached base entry, in place;
  // a copy would not.
  MarketData(MarketData&&) noexcept = default;
  MarketData& operator=(MarketData&&) noexcept = default;
  MarketData(const MarketData&) = delete;
  MarketData& operator=(const MarketData&) = delete;

  const std::string& base() const { return base_; }
  const TextMap<Asset>& assets() const { return assets_; }
  const Asset* find(std::string_view name) const {
    auto it = assets_.find(name);
    return it == assets_.end() ? nullptr : &it->second;
  }
  // The base asset's entry, looked up once: every event discounts on it.
  const Asset* base_asset() const { return base_asset_; }

 private:
  std::string base_;
  TextMap<Asset> assets_;
  const Asset* base_asset_;
};

// 1.0 for the base asset, exp(I(t)) otherwise.
std::expected<double, AssetError> forward_value(const MarketData& market, std::string_view name, double t);
// (I(a) - I(b)) / (a - b) on the asset's curve; errors wrapped in RateError.
std::expected<double, AssetError> forward_rate(const MarketData& market, std::string_view name, double a, double b);
// The same on the base curve, named "discount".
std::expected<double, AssetError> discount_rate(const MarketData& market, double a, double b);
// exp(-I(t)) on the base curve; errors wrapped in ValueAtError "discount factor".
std::expected<double, AssetError> discount_factor(const MarketData& market, double t);

}  // namespace kestrum
