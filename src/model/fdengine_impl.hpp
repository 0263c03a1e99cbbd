#pragma once
// The templated parts of the grid engine, included by fdengine.hpp.
#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <variant>

#include "common/statflags.hpp"
#include "common/try.hpp"
#include "model/fdengine.hpp"
#include "model/forwardstate.hpp"  // year_fraction
#include "model/indexunit.hpp"

namespace kestrum {

namespace fd_detail {

std::expected<GridValues, ModelError> unit_values(const FdGrid& grid, const Timetable& timetable, std::size_t row,
                                                  double quantity);

// The tracks that the rows applied at grid time `b` (rows h, h - 1, ...
// while their time is at least b: the order the grid applies them in) clear
// before anything reads them: the first of those rows to touch the track is
// the track plus -1 times itself, as the helper track of an exercise
// schedule is cleared at each date. Stepping such a track back to b is
// wasted: for finite values x + (-1 x) is 0 whatever x was, so the prices,
// the tracks and PV_VEC are the same to the bit without the steps. A value
// the steps would have made infinite or NaN would have left NaN after the
// clearing where the unstepped one leaves 0 (or the reverse); the roll-back
// of finite values produces neither. Not used when cashflows are recorded,
// since the clearing row's own cashflow is the value it clears.
std::vector<TrackIndex> cleared_tracks(const Timetable& timetable, std::size_t h);

// The roll-back's state: the grid, the step's matrix and its factorisation.

template <GridModel Model>
class RollBack {
 public:
  RollBack(const Model& model, FdGrid& grid, SolveForm form, InterruptPoll* interrupt, std::size_t damping_steps)
      : model_(model),
        grid_(grid),
        e_(grid.n),
        step_(grid.n, form),
        check_(interrupt),
        damping_steps_(damping_steps),
        damped_left_(damping_steps) {
    tracks_.reserve(16);
  }

  // Events applied at the grid time: the next damping_steps steps are damped
  // again, unless the previous event time lies within damping_steps steps.
  // Event times that close together (an exercise date at every step) set
  // off no new error worth damping, and damping them all would leave the
  // whole roll-back fully implicit, first order in the step.
  void events_applied() {
    if (steps_since_event_ > damping_steps_) damped_left_ = damping_steps_;
    steps_since_event_ = 0;
  }

  // Tracks the steps leave alone until set again.
  void skip(std::vector<TrackIndex> tracks) { skipped_ = std::move(tracks); }

  std::expected<void, ModelError> roll_back_to(std::int64_t target) {
    const double dt = year_fraction(grid_.t, target);
    if (!(dt >= 1e-10)) return {};
    // Regular steps over flat curves repeat their matrices, to the bit: one
    // factorisation serves them all, and the model need not fill them again.
    e_.changed = true;
    KESTRUM_CHECK(model_.step_matrices(grid_, target, e_));
    if (!factorised_ || e_.changed) {
      step_.factorise(e_);
      factorised_ = true;
    }
    tracks_.clear();
    for (auto& entry : grid_.ledger.tracks()) {
      if (std::find(skipped_.begin(), skipped_.end(), entry.first) == skipped_.end()) {
        tracks_.push_back(entry.second.data());
      }
    }
    ++steps_since_event_;
    if (damped_left_ > 0) {
      step_.implicit_half_steps(e_, tracks_);
      --damped_left_;
    } else {
      step_.step(e_, tracks_);
    }
    grid_.t = target;
    check_.tick(grid_.n * (tracks_.size() + 1));
    return {};
  }

 private:
  const Model& model_;
  FdGrid& grid_;
  Tridiagonal e_;  // the matrix the factorisation belongs to
  FactorisedStep step_;
  std::vector<double*> tracks_;  // kept between steps: a step allocates nothing once the tracks exist
  std::vector<TrackIndex> skipped_;  // tracks not stepped until the next event time (see cleared_tracks)
  InterruptCheck check_;
  std::size_t damping_steps_, damped_left_;  // damped steps after each event time, and those still to take
  std::size_t steps_since_event_ = 0;
  bool factorised_ = false;
};

}  // namespace fd_detail

template <GridModel Model>
std::expected<void, ModelError> apply_grid_event(const Model& model, FdGrid& grid, const Timetable& timetable,
                                                 std::size_t row, std::uint32_t flags) {
  auto applied = [&]() -> std::expected<void, ModelError> {
    const double quantity = timetable.event_quantity(row);
    if (!timetable.event_unit_key(row)) return std::unexpected(ModelError::EventSpecs{"Missing Unit Name"});
    GridValues values;
    if (const auto* asset = std::get_if<Unit::Asset>(&timetable.event_unit(row).v)) {
      const std::int64_t t = timetable.event_time(row);
      const FdSettings& fd = model.settings.fd;
      if (auto index = index_unit_value(fd.market, timetable, row, asset->name, t, fd.pricing_ts)) {
        KESTRUM_TRY(const double b, std::move(*index));
        values = ValueArray{quantity * b};
      } else {
        KESTRUM_TRY(values, model.asset_values(grid, asset->name, quantity, t));
      }
    } else {
      KESTRUM_TRY(values, fd_detail::unit_values(grid, timetable, row, quantity));
    }
    KESTRUM_TRY(const TrackIndex track, timetable.event_track(row));
    const Op& op = timetable.event_op(row);
    if (auto* scaled = std::get_if<ScaledValues>(&values)) {
      KESTRUM_CHECK(grid.ledger.apply_scaled_event(op, track, scaled->source, scaled->scale, row, flags));
    } else {
      KESTRUM_CHECK(grid.ledger.apply_event(op, track, std::move(std::get<ValueArray>(values)), row, flags));
    }
    return {};
  }();
  if (!applied) {
    return std::unexpected(
        ModelError::at_event(timetable.describe_event(row), applied.error(), timetable.event_names(row)));
  }
  return {};
}

template <GridModel Model>
std::expected<Ledger, ModelError> fd_valuation(Model& model, const FdSettings& fd, const Timetable& timetable,
                                               SolveForm form, InterruptPoll* interrupt, SkipCleared skip) {
  KESTRUM_TRY(const std::int64_t g, check_grid_settings(fd, timetable));
  const std::size_t last = timetable.event_count() - 1;
  FdGrid grid{Ledger(fd.n_points), grid_nodes(fd), timetable.event_time(last),
              fd.max_x / static_cast<double>(fd.n_x), fd.n_points};
  KESTRUM_CHECK(model.set_up(grid));
  fd_detail::RollBack<Model> roll(model, grid, form, interrupt, fd.damping_steps);
  // 128 bits: the regular times may run far below the smallest timestamp.
  __extension__ using Wide = __int128;
  Wide l = static_cast<Wide>(grid.t) - g;
  const bool skip_cleared = skip == SkipCleared::Yes && !(fd.flags & kStatCashflow);
  for (std::size_t h = timetable.event_count(); h-- > 0;) {
    const std::int64_t b = timetable.event_time(h);
    if (skip_cleared && b < grid.t) roll.skip(fd_detail::cleared_tracks(timetable, h));
    for (; l > b; l -= g) KESTRUM_CHECK(roll.roll_back_to(static_cast<std::int64_t>(l)));
    KESTRUM_CHECK(roll.roll_back_to(b));
    KESTRUM_CHECK(apply_grid_event(model, grid, timetable, h, fd.flags));
    roll.events_applied();
  }
  roll.skip({});
  for (; l > fd.pricing_ts; l -= g) KESTRUM_CHECK(roll.roll_back_to(static_cast<std::int64_t>(l)));
  // The price today, not at the regular time just after it: one partial
  // step, which roll_back_to skips as any other when the grid has already
  // reached the pricing time (events before it) or is within 1e-10 years.
  if (fd.to_pricing_ts) KESTRUM_CHECK(roll.roll_back_to(fd.pricing_ts));
  return std::move(grid.ledger);
}

}  // namespace kestrum
