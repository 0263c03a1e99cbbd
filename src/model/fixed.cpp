#include "model/fixed.hpp"

#include "common/try.hpp"
#include "model/forwardstate.hpp"

namespace kestrum {

namespace {

ModelError at_event(const Timetable& timetable, std::size_t row, std::string cause) {
  return ModelError::AtEvent{timetable.describe_event(row), std::move(cause)};
}

class FixedPass {
 public:
  FixedPass(const FixedSettings& settings, const Timetable& timetable)
      : settings_(settings),
        timetable_(timetable),
        state_(timetable, 1),
        evaluator_(timetable, state_, [this](std::string_view name, std::int64_t t) { return forward(name, t); }) {}

  std::expected<Ledger, ModelError> run() {
    std::int64_t current = settings_.pricing_ts;
    for (std::size_t row = 0; row < timetable_.event_count(); ++row) {
      if (timetable_.time_is_null(row)) return std::unexpected(at_event(timetable_, row, "No event time"));
      const std::int64_t t = timetable_.event_time(row);
      if (t < current) {
        return std::unexpected(
            at_event(timetable_, row, "event time is earlier than the current time " + std::to_string(current)));
      }
      KESTRUM_TRY(const double d, discount_factor(settings_.market, year_fraction(t, settings_.pricing_ts)));
      state_.discount = ValueArray{d};
      auto stored = value_event(row, t, ValueArray{d * timetable_.event_quantity(row)});
      if (!stored) return std::unexpected(at_event(timetable_, row, stored.error().render()));
      current = t;
    }
    KESTRUM_CHECK(evaluate_graph(state_.graph, state_.ledger, timetable_, settings_.flags));
    return std::move(state_.ledger);
  }

 private:
  // [forward_value(name, Z)]: an asset's value at t for unit quantity.
  std::expected<ValueArray, ModelError> forward(std::string_view name, std::int64_t t) const {
    KESTRUM_TRY(const double f, forward_value(settings_.market, name, year_fraction(t, settings_.pricing_ts)));
    return ValueArray{f};
  }

  std::expected<void, ModelError> value_event(std::size_t row, std::int64_t t, ValueArray base) {
    const Op& op = timetable_.event_op(row);
    if (!timetable_.event_unit_key(row)) return std::unexpected(ModelError::EventSpecs{"Missing Unit Name"});
    const Unit& unit = timetable_.event_unit(row);
    ValueArray value;
    if (auto* track = std::get_if<Unit::Track>(&unit.v)) {
      state_.graph.set_track_ref(row, track->index);
      return {};
    } else if (auto* asset = std::get_if<Unit::Asset>(&unit.v)) {
      KESTRUM_TRY(ValueArray f, forward(asset->name, t));
      KESTRUM_TRY(value, multiply(base, f));
    } else if (std::holds_alternative<Unit::Unknown>(unit.v)) {
      return std::unexpected(ModelError::message("Unknown Unit"));
    } else if (auto* snapper = std::get_if<Unit::Snapper>(&unit.v)) {
      return evaluator_.run_snapper(timetable_.snappers().find(snapper->name)->second, t);
    } else if (auto* snap = std::get_if<Unit::Snap>(&unit.v)) {
      auto found = state_.snaps.find(snap->name);
      if (found == state_.snaps.end()) return std::unexpected(ModelError::message("Unknown Snap '" + snap->name + "'"));
      KESTRUM_TRY(value, multiply(base, found->second));
    } else {
      const auto& name = std::get<Unit::Phrase>(unit.v).name;
      KESTRUM_TRY(ValueArray p, evaluator_.evaluate_phrase(name, timetable_.phrases().find(name)->second, t));
      KESTRUM_TRY(value, multiply(base, p));
    }
    if (const auto* named = std::get_if<Op::Named>(&op.v)) {
      KESTRUM_TRY(ValueArray condition, evaluator_.evaluate_name(named->text, t));
      state_.graph.set_conditional(row, std::move(value), std::move(condition));
    } else {
      state_.graph.set_value(row, std::move(value));
    }
    return {};
  }

  const FixedSettings& settings_;
  const Timetable& timetable_;
  ForwardState state_;
  ExpressionEvaluator evaluator_;
};

}  // namespace

std::expected<Ledger, ModelError> fixed_valuation(const FixedSettings& settings, const Timetable& timetable) {
  FixedPass pass(settings, timetable);
  return pass.run();
}

std::expected<double, ModelError> fixed_price_read(const Ledger& ledger) {
  KESTRUM_TRY(const ValueArray& track0, ledger.get_track(0));
  if (track0.empty()) return std::unexpected(ModelError::message("Empty PV Vector"));
  return track0[0];
}

}  // namespace kestrum
