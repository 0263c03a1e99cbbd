#include "model/fixed.hpp"

#include "common/try.hpp"
#include "model/forwardwalk.hpp"

namespace kestrum {

namespace {

// The fixed model's two pieces of the forward walk: the clock discounts on
// the base curve at every row, and an asset is worth its forward.
struct FixedModel {
  static constexpr std::string_view kMissingTime = "No event time";

  std::expected<void, ModelError> move_clock(ForwardState& state, std::int64_t, std::int64_t t) const {
    if (memo != nullptr) {
      if (auto d = memo->find(t)) {
        state.discount = ValueArray{*d};
        return {};
      }
    }
    KESTRUM_TRY(const double d, discount_factor(settings.market, year_fraction(t, settings.pricing_ts)));
    if (memo != nullptr) memo->store(t, d);
    state.discount = ValueArray{d};
    return {};
  }

  std::expected<ValueArray, ModelError> asset_values(std::string_view name, const EventScale& q,
                                                     std::int64_t t) const {
    KESTRUM_TRY(const double f, forward_value(settings.market, name, year_fraction(t, settings.pricing_ts)));
    return scaled(q, ValueArray{f});
  }

  const FixedSettings& settings;
  DiscountMemo* memo;
};

}  // namespace

std::expected<Ledger, ModelError> fixed_valuation(const FixedSettings& settings, const Timetable& timetable,
                                                  InterruptPoll* interrupt, DiscountMemo* memo) {
  FixedModel model{settings, memo};
  return forward_valuation(model, timetable, WalkSettings{1, settings.pricing_ts, settings.flags, false, interrupt});
}

std::expected<double, ModelError> fixed_price_read(const Ledger& ledger) {
  KESTRUM_TRY(const ValueArray& track0, ledger.get_track(0));
  if (track0.empty()) return std::unexpected(ModelError::message("Empty PV Vector"));
  return track0[0];
}

}  // namespace kestrum
