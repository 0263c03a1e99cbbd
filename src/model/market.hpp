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

// An Index is a projection curve of the dataset's INDICES, in zero rates
// like the base curve; it is valued only over a span (index_value).
enum class AssetKind { Base, Forward, Index };

struct Asset {
  AssetKind kind;
  LogCurve curve;
};

class MarketData {
 public:
  MarketData(std::string base, TextMap<Asset> assets, bool has_indices = false)
      : base_(std::move(base)), assets_(std::move(assets)), base_asset_(find(base_)), has_indices_(has_indices) {}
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
  // The index of that name, or null; free when the dataset has none.
  const Asset* find_index(std::string_view name) const {
    if (!has_indices_) return nullptr;
    const Asset* asset = find(name);
    return asset != nullptr && asset->kind == AssetKind::Index ? asset : nullptr;
  }

 private:
  std::string base_;
  TextMap<Asset> assets_;
  const Asset* base_asset_;
  bool has_indices_;
};

// 1.0 for the base asset, exp(I(t)) otherwise.
std::expected<double, AssetError> forward_value(const MarketData& market, std::string_view name, double t);
// (I(a) - I(b)) / (a - b) on the asset's curve; errors wrapped in RateError.
std::expected<double, AssetError> forward_rate(const MarketData& market, std::string_view name, double a, double b);
// The same on the base curve, named "discount".
std::expected<double, AssetError> discount_rate(const MarketData& market, double a, double b);
// exp(-I(t)) on the base curve; errors wrapped in ValueAtError "discount factor".
std::expected<double, AssetError> discount_factor(const MarketData& market, double t);
// One unit of `index` at t with end e, in the base asset at t: the index's
// growth from t to e over the base curve's, [P_I(t) / P_I(e)] / [P_d(t) / P_d(e)]
// with P = exp(-I) on each curve. Errors wrapped in RateError with the name.
std::expected<double, AssetError> index_value(const MarketData& market, const Asset& index, std::string_view name,
                                              double t, double e);

}  // namespace kestrum
