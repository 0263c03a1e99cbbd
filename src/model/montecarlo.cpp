#include "model/montecarlo.hpp"

#include <algorithm>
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

std::expected<Ledger, ModelError> walk(const McSettings& settings, std::size_t paths, const Timetable& timetable,
                                       PathState& state, InterruptPoll* interrupt, std::uint32_t flags,
                                       ExerciseRun* choices) {
  McModel model(settings, state, paths);
  if (choices != nullptr) {
    choices->on_asset([&model](const std::string& name, std::int64_t t, std::shared_ptr<const ValueArray> values) {
      model.keep(name, t, std::move(values));
    });
  }
  auto valued = forward_valuation(model, timetable, WalkSettings{paths, settings.pricing_ts, flags, true, interrupt,
                                                                 true, choices});
  if (choices != nullptr) choices->on_asset({});  // the model goes out of scope
  return valued;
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
    KESTRUM_CHECK(walk(settings, training_paths, timetable, *training, interrupt, 0, &fit));
    policy = std::move(fitted);
    report.trained = true;
  }
  report.training_paths = policy ? policy->training_paths : 0;
  std::optional<ExerciseRun> apply;
  if (policy) apply.emplace(timetable, open, settings.paths, *policy);
  KESTRUM_TRY(Ledger ledger, walk(settings, settings.paths, timetable, state, interrupt, settings.flags,
                                  apply ? &*apply : nullptr));
  if (auto track0 = ledger.get_track(0)) report.stderr_ = standard_error(*track0, state.antithetic());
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
