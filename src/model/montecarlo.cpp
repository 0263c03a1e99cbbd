#include "model/montecarlo.hpp"

#include <string>

#include "common/overloaded.hpp"
#include "common/try.hpp"
#include "model/forwardwalk.hpp"

namespace kestrum {

namespace {

// The Monte Carlo model's two pieces of the forward walk: the clock moves by
// the state's `advance`, once per later time, and an asset takes the state's
// values when it has them, its forward otherwise.
class McModel {
 public:
  static constexpr std::string_view kMissingTime = "missing time";

  McModel(const McSettings& settings, PathState& state) : settings_(settings), state_(state) {}

  std::expected<void, ModelError> move_clock(ForwardState& forward, std::int64_t current, std::int64_t t) {
    if (t <= current) return {};
    const double x = year_fraction(t, settings_.pricing_ts);
    KESTRUM_TRY(PathState::Step step, state_.advance(x));
    using Result = std::expected<void, ModelError>;
    return std::visit(
        Overloaded{
            [&](std::monostate) -> Result {
              KESTRUM_TRY(const double d, discount_factor(settings_.market, x));
              forward.discount = ValueArray{d};
              return {};
            },
            [&](double f) -> Result {
              for (double& d : forward.discount) d *= f;
              return {};
            },
            [&](ValueArray& a) -> Result {
              KESTRUM_CHECK(check_path_length(a.size(), settings_.paths, "advance"));
              if (a.size() == 1) {
                for (double& d : forward.discount) d *= a[0];
                return {};
              }
              // The step's array becomes the discount: no new buffer.
              KESTRUM_TRY(forward.discount, scaled(EventScale{forward.discount, 1.0}, std::move(a)));
              return {};
            },
        },
        step);
  }

  const MarketData& market() const { return settings_.market; }

  std::expected<ValueArray, ModelError> asset_values(std::string_view name, const EventScale& q, std::int64_t t) {
    KESTRUM_TRY(std::optional<ValueArray> values, state_.get_value(name));
    if (values) {
      KESTRUM_CHECK(check_path_length(values->size(), settings_.paths, "get_value('" + std::string(name) + "')"));
      return scaled(q, std::move(*values));
    }
    KESTRUM_TRY(const double f, forward_value(settings_.market, name, year_fraction(t, settings_.pricing_ts)));
    return scaled(q, ValueArray{f});
  }

 private:
  const McSettings& settings_;
  PathState& state_;
};

}  // namespace

std::expected<Ledger, ModelError> mc_valuation(const McSettings& settings, const Timetable& timetable,
                                               PathState& state, InterruptPoll* interrupt) {
  // PATHS values, and an array of them for every track the rows write, must
  // fit in memory before the state is asked for anything.
  check_allocatable(settings.paths, sizeof(double));
  check_allocatable(settings.paths, sizeof(double) * (timetable.used_tracks() + 2));
  McModel model(settings, state);
  return forward_valuation(model, timetable, WalkSettings{settings.paths, settings.pricing_ts, settings.flags, true, interrupt});
}

std::expected<double, ModelError> mc_price_read(const Ledger& ledger) {
  KESTRUM_TRY(const ValueArray& track0, ledger.get_track(0));
  if (track0.empty()) return std::unexpected(ModelError::message("Empty PV Vector"));
  double sum = 0.0;
  for (double v : track0) sum += v;  // left to right: the same sum on every run
  return sum / static_cast<double>(track0.size());
}

}  // namespace kestrum
