#include "model/montecarlo.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <cmath>
#include <string>

#include "common/overloaded.hpp"
#include "common/try.hpp"
#include "model/exercise.hpp"
#include "model/forwardwalk.hpp"

namespace kestrum {

namespace {

constexpr std::size_t kTrainingPaths = 25'000;

// The Monte Carlo model's two pieces of the forward walk: the clock moves by
// the state's `advance`, once per later time, and an asset takes the state's
// values when it has them, its forward otherwise.
class McModel {
 public:
  static constexpr std::string_view kMissingTime = "missing time";

  McModel(const McSettings& settings, PathState& state, std::size_t paths)
      : settings_(settings), state_(state), paths_(paths) {}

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
              KESTRUM_CHECK(check_path_length(a.size(), paths_, "advance"));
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

  // An asset's values at time t, unscaled, that an exercise regression
  // read at a choice: a row of the same time that reads the asset next (a
  // payoff row) scales a copy rather than asking the state again.
  void keep(const std::string& name, std::int64_t t, std::shared_ptr<const ValueArray> values) {
    kept_ = std::move(values);
    kept_name_ = name;
    kept_time_ = t;
  }

  std::expected<ValueArray, ModelError> asset_values(std::string_view name, const EventScale& q, std::int64_t t) {
    if (kept_ && kept_time_ == t && kept_name_ == name) return scaled_copy(q, *kept_);
    KESTRUM_TRY(std::optional<ValueArray> values, state_.get_value(name));
    if (values) {
      KESTRUM_CHECK(check_path_length(values->size(), paths_, "get_value('" + std::string(name) + "')"));
      return scaled(q, std::move(*values));
    }
    KESTRUM_TRY(const double f, forward_value(settings_.market, name, year_fraction(t, settings_.pricing_ts)));
    return scaled(q, ValueArray{f});
  }

 private:
  const McSettings& settings_;
  PathState& state_;
  std::size_t paths_;  // PATHS, or the training paths' count
  std::shared_ptr<const ValueArray> kept_;
  std::string kept_name_;
  std::int64_t kept_time_ = 0;
};

// Track 0's values after a valuation, its mean's standard error: over the
// means of mirrored pairs when the paths come in them.
double standard_error(const ValueArray& values, bool mirrored) {
  const std::size_t n = values.size();
  const std::size_t step = mirrored && n % 2 == 0 ? 2 : 1;
  const std::size_t m = n / step;
  if (m < 2) return std::nan("");
  double mean = 0.0;
  for (std::size_t i = 0; i < n; i += step) mean += step == 2 ? (values[i] + values[i + 1]) / 2.0 : values[i];
  mean /= static_cast<double>(m);
  double sum = 0.0;
  for (std::size_t i = 0; i < n; i += step) {
    const double x = (step == 2 ? (values[i] + values[i + 1]) / 2.0 : values[i]) - mean;
    sum += x * x;
  }
  return std::sqrt(sum / static_cast<double>(m - 1) / static_cast<double>(m));
}

// The names a timetable reads as assets: its asset units and its
// expressions' inputs, in that order, each once.
std::vector<std::string> names_read(const Timetable& timetable) {
  std::vector<std::string> out;
  auto add = [&](const std::string& name) {
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  };
  for (const Unit& unit : timetable.units()) {
    if (const auto* asset = std::get_if<Unit::Asset>(&unit.v)) add(asset->name);
  }
  for (const auto& entry : timetable.phrases()) {
    for (const std::string& input : entry.second.fn->inputs()) add(input);
  }
  for (const auto& entry : timetable.snappers()) {
    for (const std::string& input : entry.second.fn->inputs()) add(input);
  }
  return out;
}

// The variables a regression reads by default: the state's own that the
// contract reads (all of them if it reads none: the short rate a rates
// contract never names); for a state that names none, the assets the
// contract reads, less the base and the indices.
std::expected<std::vector<std::string>, ModelError> default_variables(const McSettings& settings,
                                                                      const Timetable& timetable, PathState& state) {
  KESTRUM_TRY(std::vector<std::string> own, state.variables());
  const std::vector<std::string> read = names_read(timetable);
  std::vector<std::string> out;
  if (!own.empty()) {
    for (const std::string& name : own) {
      if (std::find(read.begin(), read.end(), name) != read.end()) out.push_back(name);
    }
    return out.empty() ? own : out;
  }
  for (const Unit& unit : timetable.units()) {
    const auto* asset = std::get_if<Unit::Asset>(&unit.v);
    if (asset == nullptr || asset->name == settings.market.base() || settings.market.find_index(asset->name)) continue;
    if (std::find(out.begin(), out.end(), asset->name) == out.end()) out.push_back(asset->name);
  }
  return out;
}

// Where a walk starts when not at the pricing time: a branch of the dual
// bound, from the row after a choice.
struct Start {
  std::size_t row;
  std::int64_t time;
  const ValueArray* discount;
  const TextMap<std::shared_ptr<const ValueArray>>* snaps;
};

std::expected<Ledger, ModelError> walk(const McSettings& settings, std::size_t paths, const Timetable& timetable,
                                       PathState& state, InterruptPoll* interrupt, std::uint32_t flags,
                                       ChoiceRecorder* choices, ExerciseRun* exercise = nullptr,
                                       const Start* start = nullptr) {
  McModel model(settings, state, paths);
  if (exercise != nullptr) {
    exercise->on_asset([&model](const std::string& name, std::int64_t t, std::shared_ptr<const ValueArray> values) {
      model.keep(name, t, std::move(values));
    });
  }
  WalkSettings walk_settings{paths, settings.pricing_ts, flags, true, interrupt, true, choices};
  if (start != nullptr) {
    walk_settings.start_time = start->time;
    walk_settings.first_row = start->row;
    walk_settings.start_discount = start->discount;
    walk_settings.start_snaps = start->snaps;
  }
  auto valued = forward_valuation(model, timetable, walk_settings);
  if (exercise != nullptr) exercise->on_asset({});  // the model goes out of scope
  return valued;
}

// Each path's values repeated `copies` times in a row; one value stays one.
ValueArray repeated(const ValueArray& values, std::size_t copies) {
  if (values.size() == 1) return values.clone();
  ValueArray out = ValueArray::uninitialized(values.size() * copies);
  for (std::size_t i = 0; i < values.size(); ++i) std::fill_n(out.data() + i * copies, copies, values[i]);
  return out;
}

// The mean of each run of `copies` values: per outer path, over its branches.
std::vector<double> branch_means(const ValueArray& values, std::size_t outer, std::size_t copies) {
  std::vector<double> out(outer, 0.0);
  if (values.size() == 1) {
    std::fill(out.begin(), out.end(), values[0]);
    return out;
  }
  for (std::size_t i = 0; i < outer; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < copies; ++j) sum += values[i * copies + j];
    out[i] = sum / static_cast<double>(copies);
  }
  return out;
}


// The dual bound of a policy (Andersen and Broadie). On outer paths of
// their own, each open choice k (all on the priced track, of one direction)
// branches every outer path into `copies` inner paths that follow the
// policy from there: their means estimate what the policy is worth at the
// choice, C_k (continuing) or the value (taking it), so L_k, and the
// policy's value just after the next choice as seen from k, E_k[U_k+1].
// Those make a martingale with increments L_k+1 - E_k[U_k+1] (and, from
// the pricing time, L_0 less its mean, and at the end the later value less
// C_K). Every path then chooses knowing its future with each choice's
// value moved by M_end - M_k, and the bound is the mean of that less
// M_end: above the policy's price for the holder's choices, below it for
// the issuer's, tight as the policy and the inner estimates are good.
class DualRun final : public ChoiceRecorder {
 public:
  DualRun(const McSettings& settings, const Timetable& timetable, const std::vector<OpenChoice>& open,
          const ExercisePolicy& policy, PathState& outer, std::size_t outer_paths, std::size_t copies,
          std::uint64_t seed, InterruptPoll* interrupt)
      : settings_(settings),
        timetable_(timetable),
        open_(open),
        policy_(policy),
        outer_(outer),
        outer_paths_(outer_paths),
        copies_(copies),
        seed_(seed),
        interrupt_(interrupt),
        decisions_(timetable, open, outer_paths, policy),
        slot_(timetable.event_count(), -1),
        continuation_(open.size()),
        value_(open.size()),
        next_(open.size()),
        pending_(outer_paths, 0.0),
        shift_(outer_paths, 0.0) {
    for (std::size_t k = 0; k < open.size(); ++k) slot_[open[k].row] = static_cast<long>(k);
  }

  // E_0[U_0]: the policy's value just after the first open choice, from
  // the pricing time, on paths of their own.
  std::expected<void, ModelError> start(PathState& fresh, std::size_t paths) {
    ExerciseRun run(timetable_, open_, paths, policy_);
    run.keep_after(open_.front().row);
    KESTRUM_CHECK(walk(settings_, paths, timetable_, fresh, interrupt_, 0, &run, &run));
    double sum = 0.0;
    for (double x : run.after()) sum += x;
    first_ = sum / static_cast<double>(run.after().size());
    first_error_ = standard_error(run.after(), fresh.antithetic());
    return {};
  }

  bool decides(EventRow row) const override { return decisions_.decides(row); }

  std::expected<void, ModelError> record(EventRow row, std::int64_t t, ForwardState& state,
                                         ExpressionEvaluator& evaluator) override {
    KESTRUM_CHECK(decisions_.record(row, t, state, evaluator));
    const auto k = static_cast<std::size_t>(slot_[row]);
    // The branches: every outer path's state, discount and snaps, repeated.
    KESTRUM_TRY(std::unique_ptr<PathState> branch, outer_.branched(copies_, seed_ + 1 + row));
    const ValueArray discount = repeated(state.discount, copies_);
    TextMap<std::shared_ptr<const ValueArray>> snaps;
    for (const auto& [name, values] : state.snaps) {
      snaps.emplace(name, std::make_shared<const ValueArray>(repeated(*values, copies_)));
    }
    const std::size_t inner = outer_paths_ * copies_;
    ExerciseRun run(timetable_, open_, inner, policy_);
    run.start_at(row + 1);
    std::optional<EventRow> next;
    if (k + 1 < open_.size()) next = open_[k + 1].row;
    if (next) run.keep_after(*next);
    const Start from{row + 1, t, &discount, &snaps};
    KESTRUM_TRY(Ledger ledger, walk(settings_, inner, timetable_, *branch, interrupt_, 0, &run, &run, &from));
    auto track_mean = [&](TrackIndex track) {
      auto found = ledger.get_track(track);
      // No later row writes it: nothing.
      return found ? branch_means(*found, outer_paths_, copies_) : std::vector<double>(outer_paths_, 0.0);
    };
    continuation_[k] = track_mean(open_[k].track);
    if (!open_[k].value_known) {
      const auto* source = std::get_if<Unit::Track>(&timetable_.event_unit(row).v);
      value_[k] = source != nullptr ? track_mean(source->index) : std::vector<double>(outer_paths_, 0.0);
    }
    if (next) next_[k + 1] = branch_means(run.after(), outer_paths_, copies_);
    return {};
  }

  std::expected<ChoiceArray, ModelError> decide(EventRow row, const ValueArray& track,
                                                const ValueArray& value) override {
    const auto k = static_cast<std::size_t>(slot_[row]);
    discount_ = decisions_.discount(row).clone();  // decide lets the record go
    KESTRUM_TRY(ChoiceArray policy, decisions_.decide(row, track, value));
    const std::size_t n = outer_paths_;
    const bool larger = open_[k].larger;
    auto at = [](const ValueArray& a, std::size_t i) { return a[a.size() == 1 ? 0 : i]; };
    for (std::size_t i = 0; i < n; ++i) {
      // M_end - M_k: at the last open choice the later value less C_K; each
      // earlier one adds the increment at the choice after it.
      shift_[i] = k + 1 == open_.size() ? at(track, i) - continuation_[k][i] : shift_[i] + pending_[i];
      const double taken = open_[k].value_known ? at(value, i) : value_[k][i];
      const double worth = policy[i] ? taken : continuation_[k][i];  // L_k
      pending_[i] = worth - (k == 0 ? first_ : next_[k][i]);
    }
    // A known value that no training path's later value fell short of
    // (an option out of the money) is never worth taking: leaving it out of
    // the paths' choices keeps its noise out of the bound.
    const ChoicePolicy& fitted = policy_.choices[k];
    const bool known = open_[k].value_known;
    replacement_ = ValueArray::uninitialized(n);
    ChoiceArray out = ChoiceArray::uninitialized(n);
    for (std::size_t i = 0; i < n; ++i) {
      // What taking is worth at the choice: the value, or, when it holds
      // later payments (a swap), its worth then from the branches, not the
      // payments this path will see.
      replacement_[i] = (known ? at(value, i) : value_[k][i]) + shift_[i];
      const double now = at(value, i) / at(discount_, i);
      const bool hopeless = known && (larger ? !(now > fitted.low) : !(now < fitted.high));
      out[i] = !hopeless && (larger ? replacement_[i] > track[i] : replacement_[i] < track[i]);
    }
    return out;
  }

  const ValueArray* replacement(EventRow) override { return &replacement_; }

  // The standard error of E_0[U_0]: every path's bound shares it.
  double first_error() const { return first_error_; }
  // M_end on each path, once the walk is done.
  double end_martingale(std::size_t i) const { return shift_[i] + pending_[i]; }

 private:
  const McSettings& settings_;
  const Timetable& timetable_;
  const std::vector<OpenChoice>& open_;
  const ExercisePolicy& policy_;
  PathState& outer_;
  std::size_t outer_paths_, copies_;
  std::uint64_t seed_;
  InterruptPoll* interrupt_;
  ExerciseRun decisions_;  // the policy's decisions on the outer paths
  std::vector<long> slot_;
  // Per open choice and outer path, from its branches: the later value,
  // the value (when not known at the choice), and E_k-1[U_k].
  std::vector<std::vector<double>> continuation_, value_, next_;
  double first_ = 0.0, first_error_ = 0.0;
  std::vector<double> pending_, shift_;
  ValueArray replacement_, discount_;
};

// The dual bound of the policy and its standard error, or why there is none.
std::expected<std::pair<double, double>, std::string> dual_bound(const McSettings& settings,
                                                                 const Timetable& timetable, PathState& state,
                                                                 const std::vector<OpenChoice>& open,
                                                                 const ExercisePolicy& policy,
                                                                 InterruptPoll* interrupt) {
  const ExerciseSettings& exercise = settings.exercise;
  for (const OpenChoice& choice : open) {
    if (choice.track != 0) {
      return std::unexpected(std::string("the dual bound is for choices on the priced track (track 0) alone"));
    }
    if (choice.larger != open.front().larger) {
      return std::unexpected(std::string("the dual bound is for choices of one side: the holder's (>) or the "
                                         "issuer's (<), not both"));
    }
  }
  std::size_t outer_paths = exercise.upper_paths;
  if (state.antithetic() && outer_paths % 2) ++outer_paths;
  const std::size_t copies = exercise.upper_inner;
  if (outer_paths > SIZE_MAX / copies) throw std::bad_alloc();
  check_allocatable(outer_paths * copies, sizeof(double) * (timetable.used_tracks() + 4));
  auto failed = [](const ModelError& error) { return std::unexpected(error.render()); };
  auto outer = state.training_state(outer_paths, exercise.upper_seed);
  if (!outer) return failed(outer.error());
  if (!(*outer)->branched(1, 0)) {
    return std::unexpected(std::string("the dual bound branches the paths midway, which the ready-made states "
                                       "(LognormalPaths, HullWhitePaths) can and this one cannot"));
  }
  // E_0[U_0], which every path's bound shares: its error moves them all,
  // so it is taken on four times as many paths as price (or as many as
  // the branches, if more).
  if (settings.paths > SIZE_MAX / 4) throw std::bad_alloc();
  const std::size_t first_paths = std::max(outer_paths * copies, 4 * settings.paths);
  check_allocatable(first_paths, sizeof(double) * (timetable.used_tracks() + 4));
  auto fresh = state.training_state(first_paths, exercise.upper_seed ^ 0x5DEECE66Dull);
  if (!fresh) return failed(fresh.error());
  DualRun run(settings, timetable, open, policy, **outer, outer_paths, copies, exercise.upper_seed, interrupt);
  if (auto started = run.start(**fresh, first_paths); !started) {
    return failed(started.error());
  }
  auto ledger = walk(settings, outer_paths, timetable, **outer, interrupt, 0, &run);
  if (!ledger) return failed(ledger.error());
  auto found = ledger->get_track(0);
  if (!found) return failed(ModelError(found.error()));
  const ValueArray& track0 = *found;
  ValueArray bound = ValueArray::uninitialized(outer_paths);
  double sum = 0.0;
  for (std::size_t i = 0; i < outer_paths; ++i) {
    bound[i] = track0[track0.size() == 1 ? 0 : i] - run.end_martingale(i);
    sum += bound[i];
  }
  const double spread = standard_error(bound, state.antithetic()), shared = run.first_error();
  return std::pair{sum / static_cast<double>(outer_paths), std::sqrt(spread * spread + shared * shared)};
}

}  // namespace

std::expected<std::unique_ptr<PathState>, ModelError> PathState::training_state(std::size_t, std::uint64_t) {
  return std::unexpected(ModelError::message("this path state cannot make training paths"));
}

std::expected<std::unique_ptr<PathState>, ModelError> PathState::branched(std::size_t, std::uint64_t) {
  return std::unexpected(ModelError::message("this path state cannot branch its paths"));
}

std::expected<Ledger, ModelError> mc_valuation(const McSettings& settings, const Timetable& timetable,
                                               PathState& state, InterruptPoll* interrupt) {
  KESTRUM_TRY(McValuation valued, mc_exercise_valuation(settings, timetable, state, interrupt));
  return std::move(valued.ledger);
}

std::expected<McValuation, ModelError> mc_exercise_valuation(const McSettings& settings, const Timetable& timetable,
                                                             PathState& state, InterruptPoll* interrupt) {
  // PATHS values, and an array of them for every track the rows write, must
  // fit in memory before the state is asked for anything.
  check_allocatable(settings.paths, sizeof(double));
  check_allocatable(settings.paths, sizeof(double) * (timetable.used_tracks() + 2));
  const ExerciseSettings& exercise = settings.exercise;
  if (!exercise.regression) {
    McModel model(settings, state, settings.paths);
    KESTRUM_TRY(Ledger ledger, forward_valuation(model, timetable, WalkSettings{settings.paths, settings.pricing_ts,
                                                                                  settings.flags, true, interrupt}));
    return McValuation{std::move(ledger), std::nullopt};
  }
  const std::vector<OpenChoice> open = open_choices(timetable);
  ExerciseReport report;
  report.choices = open.size();
  std::shared_ptr<const ExercisePolicy> policy = exercise.policy;
  if (policy) {
    KESTRUM_CHECK(policy->check_fits(timetable, open));
  } else if (!open.empty()) {
    // A few coefficients per choice are fitted well on 25,000 paths; more
    // would cost time and change little.
    std::size_t training_paths =
        exercise.training_paths != 0 ? exercise.training_paths : std::min<std::size_t>(settings.paths, kTrainingPaths);
    if (state.antithetic() && training_paths % 2) ++training_paths;  // mirrored pairs
    check_allocatable(training_paths, sizeof(double) * (timetable.used_tracks() + 2));
    KESTRUM_TRY(std::unique_ptr<PathState> training, state.training_state(training_paths, exercise.training_seed));
    std::vector<std::string> variables;
    if (exercise.variables) {
      variables = *exercise.variables;
    } else {
      KESTRUM_TRY(variables, default_variables(settings, timetable, state));
    }
    auto fitted = std::make_shared<ExercisePolicy>();
    ExerciseRun fit(timetable, open, training_paths, std::move(variables), !exercise.variables, exercise, *fitted);
    KESTRUM_CHECK(walk(settings, training_paths, timetable, *training, interrupt, 0, &fit, &fit));
    policy = std::move(fitted);
    report.trained = true;
  }
  report.training_paths = policy ? policy->training_paths : 0;
  std::optional<ExerciseRun> apply;
  if (policy) apply.emplace(timetable, open, settings.paths, *policy);
  KESTRUM_TRY(Ledger ledger, walk(settings, settings.paths, timetable, state, interrupt, settings.flags,
                                  apply ? &*apply : nullptr, apply ? &*apply : nullptr));
  if (auto track0 = ledger.get_track(0)) report.stderr_ = standard_error(*track0, state.antithetic());
  if (exercise.upper_paths > 0) {
    if (!policy) {
      report.bound_note = "no choice is decided by regression: the price is exact, with no bound to give";
    } else if (auto bound = dual_bound(settings, timetable, state, open, *policy, interrupt)) {
      report.bound = bound->first;
      report.bound_stderr = bound->second;
    } else {
      report.bound_note = std::move(bound).error();
    }
  }
  report.policy = std::move(policy);
  return McValuation{std::move(ledger), std::move(report)};
}

std::expected<double, ModelError> mc_price_read(const Ledger& ledger) {
  KESTRUM_TRY(const ValueArray& track0, ledger.get_track(0));
  if (track0.empty()) return std::unexpected(ModelError::message("Empty PV Vector"));
  double sum = 0.0;
  for (double v : track0) sum += v;  // left to right: the same sum on every run
  return sum / static_cast<double>(track0.size());
}

}  // namespace kestrum
