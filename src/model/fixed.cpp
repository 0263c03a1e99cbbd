#include "model/fixed.hpp"

#include <limits>

#include "common/try.hpp"
#include "model/forwardwalk.hpp"
#include "model/indexunit.hpp"

namespace kestrum {

namespace {

// The fixed model's two pieces of the forward walk: the clock discounts on
// the base curve at every row, and an asset is worth its forward.
// The base discount factor at t, through the memo when there is one.
std::expected<double, AssetError> discount_at(const FixedSettings& settings, DiscountMemo* memo, std::int64_t t) {
  if (memo != nullptr) {
    if (auto d = memo->find(t)) return *d;
  }
  KESTRUM_TRY(const double d, discount_factor(settings.market, year_fraction(t, settings.pricing_ts)));
  if (memo != nullptr) memo->store(t, d);
  return d;
}

struct FixedModel {
  static constexpr std::string_view kMissingTime = "No event time";

  std::expected<void, ModelError> move_clock(ForwardState& state, std::int64_t, std::int64_t t) const {
    KESTRUM_TRY(const double d, discount_at(settings, memo, t));
    state.discount = ValueArray{d};
    return {};
  }

  std::expected<ValueArray, ModelError> asset_values(std::string_view name, const EventScale& q,
                                                     std::int64_t t) const {
    KESTRUM_TRY(const double f, forward_value(settings.market, name, year_fraction(t, settings.pricing_ts)));
    return scaled(q, ValueArray{f});
  }

  const MarketData& market() const { return settings.market; }

  const FixedSettings& settings;
  DiscountMemo* memo;
};

}  // namespace

std::expected<Ledger, ModelError> fixed_valuation(const FixedSettings& settings, const Timetable& timetable,
                                                  InterruptPoll* interrupt, DiscountMemo* memo) {
  FixedModel model{settings, memo};
  return forward_valuation(model, timetable, WalkSettings{1, settings.pricing_ts, settings.flags, false, interrupt});
}

namespace {

// Beyond a few tracks the flat arrays would cost more than the ledger's map.
constexpr std::size_t kMaxTracks = 64;

// The scalar path's reading of the rows that no dataset changes: each row's
// source (a track, or an asset valued per dataset), with every row the path
// does not cover refused. Fills scratch.source; false when not covered.
bool scalar_rows(const Timetable& timetable, ScalarScratch& scratch, InterruptCheck& check) {
  const std::size_t rows = timetable.event_count();
  const std::size_t tracks = timetable.track_bound();
  if (tracks > kMaxTracks || rows >= ScalarScratch::kFromAsset) return false;
  scratch.values.resize(rows);
  scratch.source.resize(rows);
  std::int64_t previous = std::numeric_limits<std::int64_t>::min();
  for (std::size_t row = 0; row < rows; ++row) {
    if (timetable.time_is_null(row)) return false;
    const std::int64_t t = timetable.event_time(row);
    if (t < previous) return false;
    previous = t;
    const Op& op = timetable.event_op(row);
    if (op.is_named() || std::holds_alternative<Op::Missing>(op.v) || !timetable.event_unit_key(row)) return false;
    const Unit& unit = timetable.event_unit(row);
    if (const auto* track = std::get_if<Unit::Track>(&unit.v)) {
      if (track->index >= tracks) return false;
      scratch.source[row] = static_cast<std::uint32_t>(track->index);
    } else if (std::holds_alternative<Unit::Asset>(unit.v)) {
      scratch.source[row] = ScalarScratch::kFromAsset;
    } else {
      return false;
    }
    check.tick(1);
  }
  return true;
}

// One dataset's price on rows scalar_rows accepted: the forward walk
// (clock, then the row's value), then the graph, latest row first, into one
// double per track.
std::optional<double> scalar_value(const FixedSettings& settings, const Timetable& timetable, ScalarScratch& scratch,
                                   DiscountMemo* memo, InterruptCheck& check) {
  const std::size_t rows = timetable.event_count();
  const std::size_t tracks = timetable.track_bound();
  std::int64_t current = settings.pricing_ts;
  for (std::size_t row = 0; row < rows; ++row) {
    const std::int64_t t = timetable.event_time(row);
    if (t < current) return std::nullopt;
    const auto d = discount_at(settings, memo, t);
    if (!d) return std::nullopt;
    current = t;
    if (scratch.source[row] == ScalarScratch::kFromAsset) {
      const auto& asset = std::get<Unit::Asset>(timetable.event_unit(row).v);
      // A failure goes to the ledger's walk, which reports it.
      double f;
      if (auto index = index_unit_value(settings.market, timetable, row, asset.name, t, settings.pricing_ts)) {
        if (!*index) return std::nullopt;
        f = **index;
      } else {
        const auto forward = forward_value(settings.market, asset.name, year_fraction(t, settings.pricing_ts));
        if (!forward) return std::nullopt;
        f = *forward;
      }
      // (discount x quantity) x forward: the grouping of Q x a.
      scratch.values[row] = *d * timetable.event_quantity(row) * f;
    }
    check.tick(1);
  }
  scratch.tracks.assign(tracks, 0.0);
  scratch.written.assign(tracks, 0);
  for (std::size_t row = rows; row-- > 0;) {
    const auto track = timetable.event_track(row);
    if (!track || *track >= tracks) return std::nullopt;
    double value;
    if (const std::uint32_t from = scratch.source[row]; from == ScalarScratch::kFromAsset) {
      value = scratch.values[row];
    } else {
      if (!scratch.written[from]) return std::nullopt;  // the ledger has no such track yet
      value = scratch.tracks[from];
    }
    scratch.written[*track] = 1;
    apply_op_scalar(timetable.event_op(row), scratch.tracks[*track], value);
    check.tick(1);
  }
  if (tracks == 0 || !scratch.written[0]) return std::nullopt;
  return scratch.tracks[0];
}

}  // namespace

std::optional<double> fixed_scalar_price(const FixedSettings& settings, const Timetable& timetable,
                                         ScalarScratch& scratch, InterruptPoll* interrupt, DiscountMemo* memo) {
  InterruptCheck check(interrupt);
  if (!scalar_rows(timetable, scratch, check)) return std::nullopt;
  return scalar_value(settings, timetable, scratch, memo, check);
}

void fixed_scalar_prices(std::span<const FixedSettings* const> settings, const Timetable& timetable,
                         ScalarScratch& scratch, std::span<DiscountMemo* const> memos, InterruptPoll* interrupt,
                         std::span<std::optional<double>> out) {
  InterruptCheck check(interrupt);
  const bool covered = scalar_rows(timetable, scratch, check);
  for (std::size_t d = 0; d < settings.size(); ++d) {
    out[d] = covered ? scalar_value(*settings[d], timetable, scratch, memos[d], check) : std::nullopt;
  }
}

bool FixedPlan::build(const Timetable& timetable, FixedPlan& plan) {
  const std::size_t rows = timetable.event_count();
  plan.track_bound = timetable.track_bound();
  if (rows == 0 || plan.track_bound > kMaxTracks) return false;
  plan.times.resize(rows);
  plan.quantities.resize(rows);
  plan.tracks.resize(rows);
  plan.ops.resize(rows);
  plan.one_sum = true;
  std::int64_t last = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    if (timetable.time_is_null(row)) return false;
    const std::int64_t t = timetable.event_time(row);
    if (row > 0 && t < last) return false;
    last = t;
    const Op& op = timetable.event_op(row);
    if (op.is_named() || std::holds_alternative<Op::Missing>(op.v) || !timetable.event_unit_key(row)) return false;
    const auto* asset = std::get_if<Unit::Asset>(&timetable.event_unit(row).v);
    if (asset == nullptr) return false;
    if (row == 0) {
      plan.unit = asset->name;
    } else if (asset->name != plan.unit) {
      return false;
    }
    const auto track = timetable.event_track(row);
    if (!track || *track >= plan.track_bound) return false;
    plan.times[row] = t;
    plan.quantities[row] = timetable.event_quantity(row);
    plan.tracks[row] = static_cast<std::uint32_t>(*track);
    plan.ops[row] = &op;
    plan.one_sum = plan.one_sum && std::holds_alternative<Op::Add>(op.v) && *track == 0;
  }
  return true;
}

std::optional<double> fixed_plan_price(const FixedSettings& settings, const FixedPlan& plan, ScalarScratch& scratch,
                                       DiscountMemo* memo) {
  const MarketData& market = settings.market;
  // Every row is worth its forward of 1 in the base asset, exactly:
  // (discount x quantity) x 1 is discount x quantity.
  const Asset* base = market.base_asset();
  if (plan.unit != market.base() || base == nullptr || base->kind != AssetKind::Base ||
      market.find_index(plan.unit) != nullptr || plan.times.front() < settings.pricing_ts) {
    return std::nullopt;
  }
  const std::size_t rows = plan.times.size();
  scratch.values.resize(rows);
  double* values = scratch.values.data();
  for (std::size_t row = 0; row < rows; ++row) {
    const std::int64_t t = plan.times[row];
    double d;
    if (auto known = memo != nullptr ? memo->find(t) : std::nullopt) {
      d = *known;
    } else {
      const auto found = discount_at(settings, memo, t);
      if (!found) return std::nullopt;
      d = *found;
    }
    values[row] = d * plan.quantities[row];
  }
  if (plan.one_sum) {
    // Every row adds into track 0: the same sum, latest row first.
    double sum = 0.0;
    for (std::size_t row = rows; row-- > 0;) sum = sum + values[row];
    return sum;
  }
  scratch.tracks.assign(plan.track_bound, 0.0);
  scratch.written.assign(plan.track_bound, 0);
  for (std::size_t row = rows; row-- > 0;) {
    const std::uint32_t track = plan.tracks[row];
    scratch.written[track] = 1;
    apply_op_scalar(*plan.ops[row], scratch.tracks[track], values[row]);
  }
  if (plan.track_bound == 0 || !scratch.written[0]) return std::nullopt;
  return scratch.tracks[0];
}

std::expected<double, ModelError> fixed_price_read(const Ledger& ledger) {
  KESTRUM_TRY(const ValueArray& track0, ledger.get_track(0));
  if (track0.empty()) return std::unexpected(ModelError::message("Empty PV Vector"));
  return track0[0];
}

}  // namespace kestrum
