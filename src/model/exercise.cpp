#include "model/exercise.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string_view>
#include <utility>

#include "common/try.hpp"

namespace kestrum {

namespace {

constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
// More basis functions than this is a mistake, not a model.
constexpr std::size_t kMaxTerms = 200;

// Every exponent tuple over `inputs` inputs with a total of at most
// `degree`, by total degree and then in lexicographic order.
std::vector<std::vector<std::uint8_t>> monomials(std::size_t inputs, std::size_t degree) {
  std::vector<std::vector<std::uint8_t>> out;
  std::vector<std::uint8_t> current(inputs, 0);
  for (std::size_t total = 0; total <= degree; ++total) {
    // The tuples of exactly `total`, first input highest first.
    auto fill = [&](auto&& self, std::size_t k, std::size_t left) -> void {
      if (k + 1 == inputs) {
        current[k] = static_cast<std::uint8_t>(left);
        out.push_back(current);
        return;
      }
      for (std::size_t e = left + 1; e-- > 0;) {
        current[k] = static_cast<std::uint8_t>(e);
        self(self, k + 1, left - e);
      }
    };
    if (inputs == 0) {
      if (total == 0) out.emplace_back();
      continue;
    }
    fill(fill, 0, total);
  }
  return out;
}

// The chosen degree for d state variables: cubic in one or two, quadratic up
// to five, linear beyond, so that the count of terms stays near twenty.
std::size_t default_degree(std::size_t d) { return d <= 2 ? 3 : d <= 5 ? 2 : 1; }

// Paths are taken in blocks of this many, each step a loop over the block
// that the compiler vectorises.
constexpr std::size_t kBlock = 256;

// The sum of a[i] * b[i] in four running sums, so that the additions need
// not wait on each other; the same order on every run.
double dot(const double* a, const double* b, std::size_t count) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= count; i += 4) {
    s0 += a[i] * b[i];
    s1 += a[i + 1] * b[i + 1];
    s2 += a[i + 2] * b[i + 2];
    s3 += a[i + 3] * b[i + 3];
  }
  for (; i < count; ++i) s0 += a[i] * b[i];
  return (s0 + s1) + (s2 + s3);
}

// The basis of one choice on a block of paths: the standardised inputs'
// powers, then each term's product, term by term (phi[k * kBlock + b]).
class BasisBlock {
 public:
  explicit BasisBlock(const ChoicePolicy& policy)
      : policy_(policy),
        x_(policy.inputs.size() * kBlock),
        powers_(policy.inputs.size() * (policy.degree + 1) * kBlock),
        phi_(policy.terms.size() * kBlock),
        scratch_(kBlock) {}

  // Input j's raw values for the block, to be filled before terms().
  double* input(std::size_t j) { return x_.data() + j * kBlock; }
  // A block's room for the caller's own use.
  double* scratch() { return scratch_.data(); }

  const double* terms(std::size_t b) {
    const std::size_t width = policy_.degree + 1;
    for (std::size_t j = 0; j < policy_.inputs.size(); ++j) {
      const double centre = policy_.centre[j], inverse = 1.0 / policy_.scale[j];
      const double* x = input(j);
      double* p = powers_.data() + j * width * kBlock;
      for (std::size_t i = 0; i < b; ++i) p[i] = 1.0;
      if (width > 1) {
        for (std::size_t i = 0; i < b; ++i) p[kBlock + i] = (x[i] - centre) * inverse;
      }
      for (std::size_t e = 2; e < width; ++e) {
        for (std::size_t i = 0; i < b; ++i) p[e * kBlock + i] = p[(e - 1) * kBlock + i] * p[kBlock + i];
      }
    }
    for (std::size_t k = 0; k < policy_.terms.size(); ++k) {
      double* out = phi_.data() + k * kBlock;
      for (std::size_t i = 0; i < b; ++i) out[i] = 1.0;
      const auto& exponents = policy_.terms[k];
      for (std::size_t j = 0; j < exponents.size(); ++j) {
        if (exponents[j] == 0) continue;
        const double* p = powers_.data() + (j * width + exponents[j]) * kBlock;
        for (std::size_t i = 0; i < b; ++i) out[i] *= p[i];
      }
    }
    return phi_.data();
  }

 private:
  const ChoicePolicy& policy_;
  std::vector<double> x_, powers_, phi_, scratch_;
};

// Least squares by the normal equations, standardised inputs keeping them
// well scaled; a column that adds nothing the earlier ones do not give (the
// exercise value where it is linear in a variable) is left out, with a 0.
std::vector<double> solve_normal(std::vector<double> a, std::vector<double> b, std::size_t k) {
  std::vector<double> low(k * k, 0.0);
  std::vector<bool> kept(k, false);
  for (std::size_t j = 0; j < k; ++j) {
    double dot = 0.0;
    for (std::size_t m = 0; m < j; ++m) dot += low[j * k + m] * low[j * k + m];
    const double pivot = a[j * k + j] - dot;
    if (!(a[j * k + j] > 0.0) || !(pivot > 1e-9 * a[j * k + j])) continue;
    kept[j] = true;
    low[j * k + j] = std::sqrt(pivot);
    for (std::size_t i = j + 1; i < k; ++i) {
      double s = 0.0;
      for (std::size_t m = 0; m < j; ++m) s += low[i * k + m] * low[j * k + m];
      low[i * k + j] = (a[i * k + j] - s) / low[j * k + j];
    }
  }
  std::vector<double> w(k, 0.0), beta(k, 0.0);
  for (std::size_t j = 0; j < k; ++j) {
    if (!kept[j]) continue;
    double s = b[j];
    for (std::size_t m = 0; m < j; ++m) s -= low[j * k + m] * w[m];
    w[j] = s / low[j * k + j];
  }
  for (std::size_t j = k; j-- > 0;) {
    if (!kept[j]) continue;
    double s = w[j];
    for (std::size_t m = j + 1; m < k; ++m) s -= low[m * k + j] * beta[m];
    beta[j] = s / low[j * k + j];
  }
  return beta;
}

// The mean and standard deviation of a's finite values, its first value
// taken off first so that a nearly constant variable keeps its digits.
// A variable's values on each path.
struct Column {
  const double* values;
  double operator()(std::size_t i) const { return values[i]; }
};

template <class Values>
void centre_and_scale(const Values& a, std::size_t n, double& mean, double& sd) {
  const double shift = a(0);
  double s[4] = {}, q[4] = {}, k[4] = {};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    for (std::size_t j = 0; j < 4; ++j) {
      const double x = a(i + j) - shift;
      const bool finite = std::isfinite(x);
      const double y = finite ? x : 0.0;
      s[j] += y;
      q[j] += y * y;
      k[j] += finite;
    }
  }
  for (; i < n; ++i) {
    const double x = a(i) - shift;
    const bool finite = std::isfinite(x);
    const double y = finite ? x : 0.0;
    s[0] += y;
    q[0] += y * y;
    k[0] += finite;
  }
  const double count = (k[0] + k[1]) + (k[2] + k[3]);
  if (count == 0.0) {
    mean = sd = 0.0;
    return;
  }
  const double m = ((s[0] + s[1]) + (s[2] + s[3])) / count;
  const double var = ((q[0] + q[1]) + (q[2] + q[3])) / count - m * m;
  mean = shift + m;
  sd = var > 0.0 ? std::sqrt(var) : 0.0;
}

// One side of a choice on each path, in money of the row's time: its
// value (one for every path, or one per path) over the discount to then.
class InMoneyOfTime {
 public:
  InMoneyOfTime(const ValueArray& values, const ValueArray& discount)
      : values_(values.data()),
        step_(values.size() == 1 ? 0 : 1),
        discount_(discount.data()),
        per_path_(discount.size() != 1),
        inverse_(1.0 / discount[0]) {}
  [[gnu::always_inline]] double operator()(std::size_t i) const {
    return per_path_ ? values_[i * step_] / discount_[i] : values_[i * step_] * inverse_;
  }

 private:
  const double* values_;
  std::size_t step_;
  const double* discount_;
  bool per_path_;
  double inverse_;
};

// The running extremes of side(i), NaN passed over: two of each, so that
// the comparisons need not wait on each other.
void extremes(const InMoneyOfTime& side, std::size_t n, double& low, double& high) {
  double lows[2] = {low, low}, highs[2] = {high, high};
  std::size_t i = 0;
  for (; i + 2 <= n; i += 2) {
    for (std::size_t j = 0; j < 2; ++j) {
      const double x = side(i + j);
      lows[j] = x < lows[j] ? x : lows[j];
      highs[j] = x > highs[j] ? x : highs[j];
    }
  }
  for (; i < n; ++i) {
    const double x = side(i);
    lows[0] = x < lows[0] ? x : lows[0];
    highs[0] = x > highs[0] ? x : highs[0];
  }
  low = std::min({low, lows[0], lows[1]});
  high = std::max({high, highs[0], highs[1]});
}

// A polynomial degree known to the compiler (the common ones), or not.
template <std::size_t P>
struct FixedDegree {
  static constexpr std::size_t kMax = P;
  static constexpr std::size_t get() { return P; }
};
struct AnyDegree {
  static constexpr std::size_t kMax = 20;
  std::size_t p;
  std::size_t get() const { return p; }
};

template <class F>
void with_degree(std::size_t p, F&& f) {
  switch (p) {
    case 1: return f(FixedDegree<1>{});
    case 2: return f(FixedDegree<2>{});
    case 3: return f(FixedDegree<3>{});
    case 4: return f(FixedDegree<4>{});
    default: return f(AnyDegree{p});
  }
}

}  // namespace

std::vector<OpenChoice> open_choices(const Timetable& timetable) {
  const std::size_t rows = timetable.event_count();
  // Per track, the latest time of a row that reaches its value so far
  // (walking from the last row up), kNever while no row does.
  std::vector<std::int64_t> latest(timetable.track_bound(), kNever);
  std::vector<OpenChoice> out;
  for (std::size_t row = rows; row-- > 0;) {
    if (timetable.time_is_null(row) || !timetable.event_unit_key(row)) continue;
    auto track = timetable.event_track(row);
    if (!track || *track >= latest.size()) continue;
    const Op& op = timetable.event_op(row);
    if (std::holds_alternative<Op::Missing>(op.v)) continue;
    const std::int64_t t = timetable.event_time(row);
    const Unit& unit = timetable.event_unit(row);
    std::int64_t reach = t;
    if (const auto* source = std::get_if<Unit::Track>(&unit.v)) {
      if (source->index >= latest.size()) continue;
      reach = latest[source->index];
      if (op.is_named()) reach = std::max(reach, t);
    } else if (std::holds_alternative<Unit::Snapper>(unit.v) || std::holds_alternative<Unit::Unknown>(unit.v)) {
      continue;  // writes no track
    }
    const bool choice = std::holds_alternative<Op::Max>(op.v) || std::holds_alternative<Op::Min>(op.v);
    if (choice && (latest[*track] > t || reach > t)) {
      out.push_back(OpenChoice{row, *track, std::holds_alternative<Op::Max>(op.v), reach <= t});
    }
    latest[*track] = std::max(latest[*track], reach);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::expected<void, ModelError> ExercisePolicy::check_fits(const Timetable& timetable,
                                                           const std::vector<OpenChoice>& open) const {
  bool same = rows == timetable.event_count() && choices.size() == open.size();
  for (std::size_t k = 0; same && k < open.size(); ++k) {
    same = choices[k].row == open[k].row && choices[k].larger == open[k].larger &&
           choices[k].value_known == open[k].value_known;
  }
  if (same) return {};
  auto listed = [](auto rows_of) {
    std::string text;
    for (std::size_t k = 0; k < rows_of.size(); ++k) text += (k ? ", " : "") + std::to_string(rows_of[k]);
    return text.empty() ? std::string("none") : text;
  };
  std::vector<EventRow> mine, theirs;
  for (const auto& c : choices) mine.push_back(c.row);
  for (const auto& c : open) theirs.push_back(c.row);
  return std::unexpected(ModelError::message(
      "MC POLICY was fitted to another contract: " + std::to_string(rows) + " rows with choices decided at rows " +
      listed(mine) + ", where this one has " + std::to_string(timetable.event_count()) + " rows with choices at rows " +
      listed(theirs) + "; fit the policy on this contract (leave POLICY out)"));
}

ExerciseRun::ExerciseRun(const Timetable& timetable, const std::vector<OpenChoice>& open, std::size_t paths,
                         std::vector<std::string> variables, bool with_snaps, const ExerciseSettings& settings,
                         ExercisePolicy& policy)
    : timetable_(timetable),
      slot_(timetable.event_count(), -1),
      open_(open),
      paths_(paths),
      variables_(std::move(variables)),
      with_snaps_(with_snaps),
      settings_(&settings),
      training_(&policy),
      seen_(open.size()) {
  policy.rows = timetable.event_count();
  policy.training_paths = paths;
  policy.choices.assign(open.size(), ChoicePolicy{});
  for (std::size_t k = 0; k < open.size(); ++k) {
    slot_[open[k].row] = static_cast<long>(k);
    policy.choices[k].row = open[k].row;
    policy.choices[k].larger = open[k].larger;
    policy.choices[k].value_known = open[k].value_known;
  }
}

ExerciseRun::ExerciseRun(const Timetable& timetable, const std::vector<OpenChoice>& open, std::size_t paths,
                         const ExercisePolicy& policy)
    : timetable_(timetable), slot_(timetable.event_count(), -1), open_(open), paths_(paths), policy_(&policy),
      seen_(open.size()) {
  for (std::size_t k = 0; k < open.size(); ++k) slot_[open[k].row] = static_cast<long>(k);
}

std::expected<void, ModelError> ExerciseRun::record(EventRow row, std::int64_t t, ForwardState& state,
                                                    ExpressionEvaluator& evaluator) {
  const auto k = static_cast<std::size_t>(slot_[row]);
  Observed& seen = seen_[k];
  seen.discount = state.discount.clone();
  seen.variables.clear();
  if (training_ != nullptr) {
    std::vector<std::string> names = variables_;
    if (with_snaps_) {
      // What the contract has recorded so far, in name order.
      std::vector<std::string> snaps;
      for (const auto& entry : state.snaps) {
        if (std::find(names.begin(), names.end(), entry.first) == names.end()) snaps.push_back(entry.first);
      }
      std::sort(snaps.begin(), snaps.end());
      names.insert(names.end(), snaps.begin(), snaps.end());
    }
    training_->choices[k].variables = std::move(names);
  }
  const std::vector<std::string>& names =
      training_ != nullptr ? training_->choices[k].variables : policy_->choices[k].variables;
  for (const std::string& name : names) {
    // A snap is shared rather than copied, unless a phrase takes its name.
    if (timetable_.phrases().find(name) == timetable_.phrases().end()) {
      if (auto snap = state.snaps.find(name); snap != state.snaps.end()) {
        seen.variables.push_back(snap->second);
        continue;
      }
    }
    const bool asset = timetable_.phrases().find(name) == timetable_.phrases().end() &&
                       state.snaps.find(name) == state.snaps.end();
    auto value = evaluator.evaluate_name(name, t);
    if (!value) {
      ModelError error = std::move(value).error();
      error.notes.push_back("the exercise regression reads '" + name + "' at this choice (MC BASIS_VARIABLES, or the " +
                            "path state's variables)");
      return std::unexpected(std::move(error));
    }
    seen.variables.push_back(std::make_shared<const ValueArray>(std::move(*value)));
    if (asset && asset_seen_) asset_seen_(name, t, seen.variables.back());
  }
  if (training_ != nullptr) {
    seen.centre.assign(seen.variables.size(), 0.0);
    seen.scale.assign(seen.variables.size(), 0.0);
    for (std::size_t j = 0; j < seen.variables.size(); ++j) {
      const ValueArray& column = *seen.variables[j];
      if (column.size() == paths_) centre_and_scale(Column{column.data()}, paths_, seen.centre[j], seen.scale[j]);
    }
  }
  return {};
}

std::expected<void, ModelError> ExerciseRun::fit(ChoicePolicy& policy, const Observed& seen, const ValueArray& track,
                                                 const ValueArray& value) const {
  const std::size_t n = paths_;
  const bool known = policy.value_known;
  // Each side in money of the row's time.
  const InMoneyOfTime c(track, seen.discount), v(value, seen.discount);
  double low = std::numeric_limits<double>::infinity(), high = -low;
  if (known) extremes(c, n, low, high);
  policy.low = low;
  policy.high = high;
  policy.inputs.clear();
  policy.centre.clear();
  policy.scale.clear();
  policy.terms.clear();
  policy.beta.clear();
  // The inputs: every variable that is not the same on every path, then
  // the exercise value; each standardised by its mean and deviation over
  // all paths (any fixed centre and scale serve, these keep the powers
  // near 1 where the sample lies).
  std::vector<const double*> columns;  // per variable input
  std::size_t state_inputs = 0;
  for (std::size_t j = 0; j < seen.variables.size(); ++j) {
    const ValueArray& column = *seen.variables[j];
    const double mean = seen.centre[j], sd = seen.scale[j];
    if (column.size() != n || !(sd > 1e-10 * std::fabs(mean))) continue;
    policy.inputs.push_back(j);
    policy.centre.push_back(mean);
    policy.scale.push_back(sd);
    columns.push_back(column.data());
    ++state_inputs;
  }
  if (known && settings_->payoff) {
    double mean = 0.0, sd = 0.0;
    centre_and_scale(v, n, mean, sd);
    if (sd > 1e-10 * std::fabs(mean)) {
      policy.inputs.push_back(ChoicePolicy::kPayoff);
      policy.centre.push_back(mean);
      policy.scale.push_back(sd);
    }
  }
  // A variable not a number on any path leaves that path out of the sample.
  bool all_finite = true;
  for (const auto& column : seen.variables) {
    if (column->size() != n) all_finite = all_finite && std::isfinite((*column)[0]);
  }
  policy.degree = std::max<std::size_t>(settings_->degree.value_or(default_degree(state_inputs)), 1);
  // C(inputs + degree, degree) terms, counted without overflow.
  std::size_t terms = 1;
  for (std::size_t j = 1; j <= state_inputs && terms <= kMaxTerms; ++j) {
    terms = terms * (policy.degree + j) / j;
  }
  if (terms > kMaxTerms) {
    return std::unexpected(ModelError::message(
        "the exercise regression's basis would have more than " + std::to_string(kMaxTerms) +
        " functions (MC BASIS_DEGREE " + std::to_string(policy.degree) + " in " + std::to_string(state_inputs) +
        " variables): lower BASIS_DEGREE or name fewer BASIS_VARIABLES"));
  }
  policy.terms = monomials(state_inputs, policy.degree);
  for (auto& term : policy.terms) term.resize(policy.inputs.size(), 0);
  const bool payoff = policy.inputs.size() > state_inputs;
  if (payoff) {
    std::vector<std::uint8_t> linear(policy.inputs.size(), 0);
    linear.back() = 1;
    policy.terms.push_back(std::move(linear));
  }
  // The sample, as a weight of 1 or 0 per path: with a known value, the
  // paths where it falls within the later value's range (beyond it the
  // value decides alone); otherwise every path where the two sides differ
  // by a number. A path out of it counts with its inputs and target at 0,
  // which no NaN or infinity of its own can spoil.
  const bool larger = policy.larger;
  auto weight = [&](std::size_t i) __attribute__((always_inline)) -> bool {
    bool in = !known ? std::isfinite(v(i) - c(i))
              : larger ? (v(i) > low) & (v(i) <= high) & std::isfinite(c(i))
                       : (v(i) >= low) & (v(i) < high) & std::isfinite(c(i));
    for (const double* column : columns) in &= std::isfinite(column[i]);
    return in & all_finite;
  };
  std::size_t k = policy.terms.size();
  std::vector<double> a(k * k, 0.0), b(k, 0.0);
  std::size_t m = 0;
  if (state_inputs == 1) {
    // One variable: A's polynomial block is the power sums of z, one pass.
    // The sums live in local arrays, which nothing else can write; with the
    // degree known to the compiler, in registers.
    const double* column = columns[0];
    const double centre = policy.centre[0], inverse = 1.0 / policy.scale[0];
    const double payoff_centre = payoff ? policy.centre.back() : 0.0;
    const double payoff_inverse = payoff ? 1.0 / policy.scale.back() : 1.0;
    auto sums = [&](auto degree) {
      constexpr std::size_t kMax = decltype(degree)::kMax;
      const std::size_t p = degree.get();
      double powers[2 * kMax + 1] = {}, with_y[kMax + 1] = {}, with_payoff[kMax + 1] = {};
      double payoff_squared = 0.0, payoff_y = 0.0;
      for (std::size_t i = 0; i < n; ++i) {
        const bool in = weight(i);
        m += in;
        const double z = in ? (column[i] - centre) * inverse : 0.0;
        const double target = in ? (known ? c(i) : v(i) - c(i)) : 0.0;
        double w = in ? 1.0 : 0.0;
        for (std::size_t e = 0; e <= p; ++e) {
          powers[e] += w;
          with_y[e] += target * w;
          w *= z;
        }
        for (std::size_t e = p + 1; e <= 2 * p; ++e) {
          powers[e] += w;
          w *= z;
        }
        if (payoff) {
          const double zp = in ? (v(i) - payoff_centre) * payoff_inverse : 0.0;
          double u = zp;
          for (std::size_t e = 0; e <= p; ++e) {
            with_payoff[e] += u;
            u *= z;
          }
          payoff_squared += zp * zp;
          payoff_y += zp * target;
        }
      }
      for (std::size_t r = 0; r <= p; ++r) {
        b[r] = with_y[r];
        for (std::size_t col = 0; col <= p; ++col) a[r * k + col] = powers[r + col];
      }
      if (payoff) {
        for (std::size_t col = 0; col <= p; ++col) a[(p + 1) * k + col] = a[col * k + p + 1] = with_payoff[col];
        a[(p + 1) * k + p + 1] = payoff_squared;
        b[p + 1] = payoff_y;
      }
    };
    with_degree(policy.degree, sums);
  } else {
    BasisBlock basis(policy);
    std::vector<double> y(kBlock), one(kBlock);
    for (std::size_t first = 0; first < n; first += kBlock) {
      const std::size_t count = std::min(kBlock, n - first);
      for (std::size_t i = 0; i < count; ++i) {
        const bool in = weight(first + i);
        m += in;
        one[i] = in ? 1.0 : 0.0;
        y[i] = in ? (known ? c(first + i) : v(first + i) - c(first + i)) : 0.0;
      }
      for (std::size_t j = 0; j < policy.inputs.size(); ++j) {
        double* x = basis.input(j);
        // Out of the sample, the input at its centre: every term finite.
        if (policy.inputs[j] == ChoicePolicy::kPayoff) {
          for (std::size_t i = 0; i < count; ++i) x[i] = one[i] != 0.0 ? v(first + i) : policy.centre[j];
        } else {
          const double* column = columns[j] + first;
          for (std::size_t i = 0; i < count; ++i) x[i] = one[i] != 0.0 ? column[i] : policy.centre[j];
        }
      }
      const double* phi = basis.terms(count);
      for (std::size_t r = 0; r < k; ++r) {
        double* weighted = basis.scratch();
        const double* pr = phi + r * kBlock;
        for (std::size_t i = 0; i < count; ++i) weighted[i] = pr[i] * one[i];
        b[r] += dot(weighted, y.data(), count);
        for (std::size_t col = 0; col <= r; ++col) a[r * k + col] += dot(weighted, phi + col * kBlock, count);
      }
    }
    for (std::size_t r = 0; r < k; ++r) {
      for (std::size_t col = r + 1; col < k; ++col) a[r * k + col] = a[col * k + r];
    }
  }
  policy.samples = m;
  if (m == 0) {
    policy.terms.clear();
    return {};
  }
  // Too few paths for the basis: the mean alone.
  if (m < 2 * k + 10) {
    policy.beta = {b[0] / a[0]};
    policy.terms.resize(1);
    return {};
  }
  policy.beta = solve_normal(std::move(a), std::move(b), k);
  return {};
}

std::expected<ChoiceArray, ModelError> ExerciseRun::decide(EventRow row, const ValueArray& track,
                                                           const ValueArray& value) {
  const auto slot = static_cast<std::size_t>(slot_[row]);
  Observed& seen = seen_[slot];
  if (training_ != nullptr) KESTRUM_CHECK(fit(training_->choices[slot], seen, track, value));
  const ChoicePolicy& policy = training_ != nullptr ? training_->choices[slot] : policy_->choices[slot];
  if (seen.variables.size() != policy.variables.size()) {
    return std::unexpected(ModelError::message("the exercise policy's variables were not recorded"));
  }
  const std::size_t n = paths_;
  ChoiceArray taken = ChoiceArray::uninitialized(n);
  std::uint64_t* out = taken.data();
  const InMoneyOfTime v(value, seen.discount);
  double now[kBlock];
  const bool fitted = !policy.beta.empty();
  const double low = policy.low, high = policy.high;
  const bool known = policy.value_known, larger = policy.larger;
  // The estimate on every path, block by block: of the later value with a
  // known value, of the value less the later value otherwise. With a known
  // value, beyond the later value's range the value decides alone.
  std::vector<double> estimate(kBlock, 0.0);
  const std::size_t terms = policy.terms.size();
  const bool payoff = !policy.inputs.empty() && policy.inputs.back() == ChoicePolicy::kPayoff;
  const std::size_t state_inputs = policy.inputs.size() - (payoff ? 1 : 0);
  const bool univariate = state_inputs == 1 && terms == policy.degree + 1 + (payoff ? 1 : 0);
  BasisBlock basis(policy);
  std::vector<const double*> columns;
  for (std::size_t input : policy.inputs) {
    columns.push_back(input == ChoicePolicy::kPayoff ? now : seen.variables[input]->data());
  }
  for (std::size_t first = 0; first < n; first += kBlock) {
    const std::size_t count = std::min(kBlock, n - first);
    for (std::size_t i = 0; i < count; ++i) now[i] = v(first + i);
    const double* vb = now;
    if (!fitted) {
      std::fill_n(estimate.begin(), count, larger ? std::numeric_limits<double>::infinity()
                                                  : -std::numeric_limits<double>::infinity());
    } else if (univariate) {
      // One variable (and the exercise value): the polynomial by Horner's rule.
      const double* x = columns[0] + first;
      const double centre = policy.centre[0], inverse = 1.0 / policy.scale[0];
      const double* beta = policy.beta.data();
      with_degree(policy.degree, [&](auto degree) {
        const std::size_t p = degree.get();
        for (std::size_t i = 0; i < count; ++i) {
          const double z = (x[i] - centre) * inverse;
          double f = beta[p];
          for (std::size_t e = p; e-- > 0;) f = f * z + beta[e];
          estimate[i] = f;
        }
      });
      if (payoff) {
        const double slope = policy.beta.back() / policy.scale.back(), centre_p = policy.centre.back();
        for (std::size_t i = 0; i < count; ++i) estimate[i] += slope * (vb[i] - centre_p);
      }
    } else {
      for (std::size_t j = 0; j < columns.size(); ++j) {
        std::copy_n(columns[j] == now ? now : columns[j] + first, count, basis.input(j));
      }
      const double* phi = basis.terms(count);
      std::fill_n(estimate.begin(), count, 0.0);
      for (std::size_t r = 0; r < terms; ++r) {
        const double beta = policy.beta[r];
        const double* pr = phi + r * kBlock;
        for (std::size_t i = 0; i < count; ++i) estimate[i] += beta * pr[i];
      }
    }
    std::uint64_t* o = out + first;
    if (!known) {
      if (!fitted) {
        std::fill_n(o, count, 0);
      } else if (larger) {
        for (std::size_t i = 0; i < count; ++i) o[i] = estimate[i] > 0.0;
      } else {
        for (std::size_t i = 0; i < count; ++i) o[i] = estimate[i] < 0.0;
      }
    } else if (larger) {
      for (std::size_t i = 0; i < count; ++i) o[i] = (vb[i] > high) | ((vb[i] > low) & (vb[i] > estimate[i]));
    } else {
      for (std::size_t i = 0; i < count; ++i) o[i] = (vb[i] < low) | ((vb[i] < high) & (vb[i] < estimate[i]));
    }
  }
  if (keep_row_ && *keep_row_ == row) {
    after_ = ValueArray::uninitialized(n);
    for (std::size_t i = 0; i < n; ++i) after_[i] = out[i] ? value[value.size() == 1 ? 0 : i] : track[i];
  }
  // What was recorded for this row is not needed again.
  seen = Observed{};
  return taken;
}

}  // namespace kestrum
