#pragma once
// A row whose unit is an index of the dataset is worth, per unit, the
// index's growth from the row's time to its end over the base curve's
// (index_value): a number fixed by today's curves, the same in every model,
// so that +N of the index at s (end e) and -N of the base at e value a
// floating coupon on the index's projection curve, discounted on the base.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors.hpp"
#include "model/forwardstate.hpp"  // year_fraction
#include "model/market.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

// nullopt when `name` is not an index; otherwise the value of one unit.
inline std::optional<std::expected<double, ModelError>> index_unit_value(const MarketData& market,
                                                                         const Timetable& timetable, std::size_t row,
                                                                         std::string_view name, std::int64_t t,
                                                                         std::int64_t pricing_ts) {
  const Asset* index = market.find_index(name);
  if (index == nullptr) return std::nullopt;
  using Result = std::expected<double, ModelError>;
  auto end = timetable.event_end(row);
  if (!end) {
    return Result(std::unexpect, ModelError::message("Index '" + std::string(name) +
                                                     "' is valued from the row's time to its end, and " + end.error()));
  }
  auto value = index_value(market, *index, name, year_fraction(t, pricing_ts), year_fraction(*end, pricing_ts));
  if (!value) return Result(std::unexpect, ModelError(std::move(value).error()));
  return Result(*value);
}

}  // namespace kestrum
