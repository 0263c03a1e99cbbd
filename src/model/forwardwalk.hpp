#pragma once
// The one forward walk of the forward-running valuations (fixed, Monte Carlo,
// backtest): check each row's time, move the model's clock, value the row's
// unit, store its node, wrap a failure with the event; then apply the graph
// latest row first. A model differs only in how its clock moves `discount`
// and how it values an asset, and supplies just those two pieces.
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/array.hpp"
#include "common/errors.hpp"
#include "common/format.hpp"
#include "common/interrupt.hpp"
#include "common/try.hpp"
#include "ledger/depgraph.hpp"
#include "model/forwardstate.hpp"
#include "model/indexunit.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

// What a forward model supplies:
// - kMissingTime: the cause given for a row without a time;
// - move_clock(state, current, t): called for every row once its time t is
//   known not to be earlier than `current`; its errors end the walk unwrapped;
// - asset_values(name, Q, t): the asset's value times Q at time t.
template <class Model>
concept ForwardModel = requires(Model& model, ForwardState& state, std::string_view name, const EventScale& q,
                                std::int64_t t) {
  { Model::kMissingTime } -> std::convertible_to<std::string_view>;
  { model.move_clock(state, t, t) } -> std::same_as<std::expected<void, ModelError>>;
  { model.asset_values(name, q, t) } -> std::same_as<std::expected<ValueArray, ModelError>>;
};

// Decides choices from what is known at their time: what it needs of each
// such row is recorded on the way forward, at the row's time, before the
// row's own value.
class ChoiceRecorder : public ChoiceDecider {
 public:
  virtual std::expected<void, ModelError> record(EventRow row, std::int64_t t, ForwardState& state,
                                                 ExpressionEvaluator& evaluator) = 0;
};

struct WalkSettings {
  std::size_t n;            // the length of every track
  std::int64_t start_time;  // the clock before the first row
  std::uint32_t flags;      // what the ledger records
  // Arrays from expression callables must have length 1 or n (the Monte
  // Carlo model); unchecked where the ledger reports the mismatch itself.
  bool check_expression_lengths;
  InterruptPoll* interrupt = nullptr;  // asked now and then whether to stop
  // Whether start_time is the dataset's PRICING_TS (a backtest starts at 0),
  // for the hint of a row earlier than it.
  bool starts_at_pricing_time = true;
  ChoiceRecorder* choices = nullptr;  // the rows it decides, recorded and decided by it
  // A walk that starts midway (the dual bound's branches): the rows before
  // first_row are left out, and the walk starts from this discount and
  // these snaps at start_time.
  std::size_t first_row = 0;
  const ValueArray* start_discount = nullptr;
  const TextMap<std::shared_ptr<const ValueArray>>* start_snaps = nullptr;
};

template <ForwardModel Model>
class ForwardWalk {
 public:
  ForwardWalk(Model& model, const Timetable& timetable, const WalkSettings& settings)
      : model_(model),
        timetable_(timetable),
        settings_(settings),
        check_(settings.interrupt),
        state_(timetable, settings.n),
        evaluator_(timetable, state_,
                   [this](std::string_view name, std::int64_t t) {
                     return model_.asset_values(name, EventScale{unit_, 1.0}, t);
                   },
                   settings.check_expression_lengths ? std::optional<std::size_t>(settings.n) : std::nullopt) {
    if (settings.start_discount != nullptr) state_.discount = settings.start_discount->clone();
    if (settings.start_snaps != nullptr) state_.snaps = *settings.start_snaps;
  }

  std::expected<Ledger, ModelError> run() {
    std::int64_t current = settings_.start_time;
    for (std::size_t row = settings_.first_row; row < timetable_.event_count(); ++row) {
      if (timetable_.time_is_null(row)) {
        return std::unexpected(at_event(row, std::string(Model::kMissingTime)));
      }
      const std::int64_t t = timetable_.event_time(row);
      if (t < current) return std::unexpected(earlier_than_current(row, t, current));
      KESTRUM_CHECK(model_.move_clock(state_, current, t));
      current = t;
      std::expected<void, ModelError> stored;
      if (settings_.choices != nullptr && settings_.choices->decides(row)) {
        stored = settings_.choices->record(row, t, state_, evaluator_);
      }
      if (stored) stored = value_event(row, t, EventScale{state_.discount, timetable_.event_quantity(row)});
      if (!stored) {
        return std::unexpected(ModelError::at_event(timetable_.describe_event(row), stored.error(),
                                                    timetable_.event_names(row)));
      }
      check_.tick(settings_.n);
    }
    KESTRUM_CHECK(evaluate_graph(state_.graph, state_.ledger, timetable_, settings_.flags, &check_, settings_.choices));
    return std::move(state_.ledger);
  }

 private:
  ModelError at_event(std::size_t row, std::string cause) const {
    return ModelError::AtEvent{timetable_.describe_event(row), std::move(cause)};
  }

  // The message shows the clock in raw milliseconds; the hints name the
  // tracks, as for the other event errors, and give both times as dates
  // with the likely cause.
  ModelError earlier_than_current(std::size_t row, std::int64_t t, std::int64_t current) const {
    ModelError out = at_event(row, "event time is earlier than the current time " + std::to_string(current));
    if (auto names = timetable_.event_names(row)) out.notes.push_back(std::move(*names));
    const auto date = [](std::int64_t ms) { return format_utc_millis(ms).value_or(std::to_string(ms) + " ms"); };
    const std::string clock = "the current time " + std::to_string(current) + " is ";
    const std::string this_row = "this row is at " + date(t);
    if (current != settings_.start_time) {
      const bool past = settings_.starts_at_pricing_time && t < settings_.start_time;
      out.notes.push_back(clock + date(current) + ", the time of an earlier row, and " + this_row +
                          (past ? " (before PRICING_TS, " + date(settings_.start_time) + ", too)" : "") +
                          ": the rows are not in time order; sort them by time (a stable sort keeps the rows of one "
                          "time in their order)");
    } else if (settings_.starts_at_pricing_time) {
      out.notes.push_back(clock + "PRICING_TS, " + date(current) + ", and " + this_row +
                          ", before it: a contract built for an older pricing date has such rows; rebuild it for this "
                          "one, or leave out its past rows (the bond builders do with after=the pricing time)");
    } else {
      out.notes.push_back(clock + date(current) + ", where a replay starts, and " + this_row +
                          ", before it: give times from 1970 on");
    }
    return out;
  }

  std::expected<void, ModelError> value_event(std::size_t row, std::int64_t t, const EventScale& q) {
    if (!timetable_.event_unit_key(row)) return std::unexpected(ModelError::EventSpecs{"Missing Unit Name"});
    const Unit& unit = timetable_.event_unit(row);
    ValueArray value;
    if (auto* track = std::get_if<Unit::Track>(&unit.v)) {
      state_.graph.set_track_ref(row, track->index);
      return {};
    } else if (auto* asset = std::get_if<Unit::Asset>(&unit.v)) {
      // Models with market data value the dataset's indices; both start
      // their clocks at the pricing time. A replay has no dataset.
      std::optional<std::expected<double, ModelError>> index;
      if constexpr (requires { model_.market(); }) {
        index = index_unit_value(model_.market(), timetable_, row, asset->name, t, settings_.start_time);
      }
      if (index) {
        KESTRUM_TRY(const double b, std::move(*index));
        KESTRUM_TRY(value, scaled(q, ValueArray{b}));
      } else {
        KESTRUM_TRY(value, model_.asset_values(asset->name, q, t));
      }
    } else if (std::holds_alternative<Unit::Unknown>(unit.v)) {
      return std::unexpected(ModelError::message("Unknown Unit"));
    } else if (auto* snapper = std::get_if<Unit::Snapper>(&unit.v)) {
      return evaluator_.run_snapper(snapper->name, timetable_.snappers().find(snapper->name)->second, t);
    } else if (auto* snap = std::get_if<Unit::Snap>(&unit.v)) {
      auto found = state_.snaps.find(snap->name);
      if (found == state_.snaps.end()) return std::unexpected(ModelError::message("Unknown Snap '" + snap->name + "'"));
      if (q.size() == 1 && !timetable_.event_op(row).is_named()) {
        // Q x snap, formed when the graph applies it: no copy of the paths.
        state_.graph.set_scaled(row, found->second, q.discount[0] * q.quantity);
        return {};
      }
      KESTRUM_TRY(value, scaled(q, found->second->clone()));
    } else {
      const auto& name = std::get<Unit::Phrase>(unit.v).name;
      KESTRUM_TRY(ValueArray p, evaluator_.evaluate_phrase(name, timetable_.phrases().find(name)->second, t));
      KESTRUM_TRY(value, scaled(q, std::move(p)));
    }
    if (const auto* named = std::get_if<Op::Named>(&timetable_.event_op(row).v)) {
      KESTRUM_TRY(ValueArray condition, evaluator_.evaluate_name(named->text, t));
      state_.graph.set_conditional(row, std::move(value), std::move(condition));
    } else {
      state_.graph.set_value(row, std::move(value));
    }
    return {};
  }

  Model& model_;
  const Timetable& timetable_;
  const WalkSettings settings_;
  InterruptCheck check_;
  const ValueArray unit_{1.0};  // the scale of expression inputs: quantity 1, no discount
  ForwardState state_;
  ExpressionEvaluator evaluator_;
};

// The forward pass over the rows, then the graph applied latest first.
template <ForwardModel Model>
std::expected<Ledger, ModelError> forward_valuation(Model& model, const Timetable& timetable,
                                                    const WalkSettings& settings) {
  ForwardWalk<Model> walk(model, timetable, settings);
  return walk.run();
}

}  // namespace kestrum
