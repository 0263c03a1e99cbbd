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

// Which steps are damped: the first `steps` steps after an event time,
// unless the previous event time lies within that many steps. Event times
// that close together (an exercise date at every step) set off no new
// error worth damping, and damping them all would leave the whole
// roll-back fully implicit, first order in the step.
class Damping {
 public:
  explicit Damping(std::size_t steps) : steps_(steps), left_(steps) {}
  void events_applied() {
    if (since_ > steps_) left_ = steps_;
    since_ = 0;
  }
  // Whether the step now taken is damped.
  bool next() {
    ++since_;
    if (left_ == 0) return false;
    --left_;
    return true;
  }

 private:
  std::size_t steps_, left_;
  std::size_t since_ = 0;
};

// The roll-back's schedule: from the last row's time back through the
// regular times (whole TIMESTEPs g below it) and every row's time, to the
// pricing time. before(h) runs ahead of the steps to row h's time, to(t)
// steps back to t, at(h) applies row h.
template <class Before, class To, class At>
std::expected<void, ModelError> walk_schedule(const FdSettings& fd, const Timetable& timetable, std::int64_t g,
                                              std::int64_t start, Before before, To to, At at) {
  // 128 bits: the regular times may run far below the smallest timestamp.
  __extension__ using Wide = __int128;
  Wide l = static_cast<Wide>(start) - g;
  for (std::size_t h = timetable.event_count(); h-- > 0;) {
    const std::int64_t b = timetable.event_time(h);
    before(h);
    for (; l > b; l -= g) KESTRUM_CHECK(to(static_cast<std::int64_t>(l)));
    KESTRUM_CHECK(to(b));
    KESTRUM_CHECK(at(h));
  }
  for (; l > fd.pricing_ts; l -= g) KESTRUM_CHECK(to(static_cast<std::int64_t>(l)));
  // The price today, not at the regular time just after it: one partial
  // step, which is skipped as any other when the grid has already reached
  // the pricing time (events before it) or is within 1e-10 years.
  if (fd.to_pricing_ts) KESTRUM_CHECK(to(fd.pricing_ts));
  return {};
}

// Whether a step from `from` back to `to` is long enough to take.
inline bool step_taken(std::int64_t from, std::int64_t to) { return year_fraction(from, to) >= 1e-10; }

// The steps a roll-back takes, in its order, without taking them.
inline std::expected<std::vector<PlannedStep>, ModelError> plan_steps(const FdSettings& fd, const Timetable& timetable,
                                                                      std::int64_t g, std::int64_t start) {
  std::vector<PlannedStep> plan;
  Damping damping(fd.damping_steps);
  std::int64_t t = start;
  KESTRUM_CHECK(walk_schedule(
      fd, timetable, g, start, [](std::size_t) {},
      [&](std::int64_t target) -> std::expected<void, ModelError> {
        if (!step_taken(t, target)) return {};
        plan.push_back({t, target, damping.next()});
        t = target;
        return {};
      },
      [&](std::size_t) -> std::expected<void, ModelError> {
        damping.events_applied();
        return {};
      }));
  return plan;
}

template <GridModel Model>
class RollBack {
 public:
  RollBack(const Model& model, FdGrid& grid, SolveForm form, InterruptPoll* interrupt, std::size_t damping_steps)
      : model_(model),
        grid_(grid),
        e_(grid.n),
        step_(grid.n, form),
        check_(interrupt),
        damping_(damping_steps) {
    tracks_.reserve(16);
  }

  // Events applied at the grid time: the next steps are damped again (see Damping).
  void events_applied() { damping_.events_applied(); }

  // Tracks the steps leave alone until set again.
  void skip(std::vector<TrackIndex> tracks) { skipped_ = std::move(tracks); }

  std::expected<void, ModelError> roll_back_to(std::int64_t target) {
    if (!step_taken(grid_.t, target)) return {};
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
    if (damping_.next()) {
      step_.implicit_half_steps(e_, tracks_);
    } else {
      step_.step(e_, tracks_);
    }
    // A model that fits its drift on the grid discounts each step by a
    // factor of its own, after the step (see FdHullWhite::fit_curve).
    if constexpr (requires { model_.step_factor(std::size_t{}); }) {
      const double c = model_.step_factor(steps_++);
      if (c != 1.0) {
        for (double* track : tracks_) {
          for (std::size_t i = 0; i < grid_.n; ++i) track[i] *= c;
        }
      }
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
  Damping damping_;
  std::size_t steps_ = 0;  // the steps taken so far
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
  // A model that fits its drift on the grid does so over the very steps the
  // roll-back takes.
  if constexpr (requires { model.fits_curve(); }) {
    if (model.fits_curve()) {
      KESTRUM_TRY(const std::vector<PlannedStep> plan, fd_detail::plan_steps(fd, timetable, g, grid.t));
      KESTRUM_CHECK(model.fit_curve(grid, plan, form));
    }
  }
  fd_detail::RollBack<Model> roll(model, grid, form, interrupt, fd.damping_steps);
  const bool skip_cleared = skip == SkipCleared::Yes && !(fd.flags & kStatCashflow);
  KESTRUM_CHECK(fd_detail::walk_schedule(
      fd, timetable, g, grid.t,
      [&](std::size_t h) {
        if (skip_cleared && timetable.event_time(h) < grid.t) roll.skip(fd_detail::cleared_tracks(timetable, h));
      },
      [&](std::int64_t target) { return roll.roll_back_to(target); },
      [&](std::size_t h) -> std::expected<void, ModelError> {
        KESTRUM_CHECK(apply_grid_event(model, grid, timetable, h, fd.flags));
        roll.events_applied();
        if (h == 0) roll.skip({});
        return {};
      }));
  return std::move(grid.ledger);
}

}  // namespace kestrum
