/*
 * Builds the ready-made path states: a seeded word stream, log-space curves read piecewise
 * linearly, a shared block-wise normal draw, correlated lognormal assets and a Hull-White
 * short-rate factor. Each advance first checks the time and evaluates every curve it needs, since
 * those are the only steps that can fail. It then walks the paths in blocks of kBlock, fills rows_
 * with normals through draw_block, and updates each block's per-path state. It sets time_ last.
 * training_state and branched build a twin of the model on a fresh SeededWords and wrap both in
 * OwnedPaths, which keeps the words alive for as long as the model draws from them.
 */
#include "model/readypaths.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <utility>

#include "model/pathkernels.hpp"

namespace kestrum {

// Uses to_chars without a precision, which gives the shortest text that reads back to the same
// double, in fixed notation for zero or magnitudes in [1e-4, 1e16) and scientific otherwise. For
// example, 0.25 gives "0.25", 3.0 gives "3" and then "3.0", and 1e-7 gives "1e-07".
std::string float_repr(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x > 0 ? "inf" : "-inf";
  std::array<char, 64> buf{};
  const double magnitude = std::fabs(x);
  const bool fixed = magnitude == 0.0 || (magnitude >= 1e-4 && magnitude < 1e16);
  auto [end, ec] = std::to_chars(buf.data(), buf.data() + buf.size(), x,
                                 fixed ? std::chars_format::fixed : std::chars_format::scientific);
  std::string out(buf.data(), end);
  // An integral value in fixed notation has no point, so ".0" marks it as a float. Scientific
  // output is left as it is.
  if (fixed && out.find('.') == std::string::npos) out += ".0";
  return out;
}

// --- the engine's own random words -------------------------------------------------

namespace {

// x is taken by reference and advanced on each call, so successive calls on one variable give
// successive, mixed words.
std::uint64_t splitmix64(std::uint64_t& x) {
  std::uint64_t z = (x += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Only called here with k of 7 and 45, both within 1..63, so neither shift is by 64.
std::uint64_t rotl(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

}  // namespace

SeededWords::SeededWords(std::uint64_t seed) {
  // seed is a local copy that splitmix64 advances four times, so each of the four state words gets
  // the next output.
  for (std::uint64_t& word : s_) word = splitmix64(seed);
}

void SeededWords::fill(std::uint64_t* out, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    // The output comes from s_[1] before the state moves. t must also be taken from s_[1] before
    // s_[1] is changed two lines below.
    out[i] = rotl(s_[1] * 5, 7) * 9;
    const std::uint64_t t = s_[1] << 17;
    s_[2] ^= s_[0];
    s_[3] ^= s_[1];
    s_[1] ^= s_[2];
    s_[0] ^= s_[3];
    s_[2] ^= t;
    s_[3] = rotl(s_[3], 45);
  }
}

// --- curves -------------------------------------------------------------------

std::expected<std::ptrdiff_t, std::string> StateCurve::segment(double t) const {
  // Returns -1 for the segment that runs from the origin to the first node, which exists only when
  // the first time is positive. Otherwise it returns the index i with times[i] <= t < times[i+1],
  // clamped so that t at the last node falls in the last segment. For example, with times {1, 2,
  // 3}, t = 3 gives upper_bound index 3, minus one is 2, clamped to 1, and t = 0.5 gives -1.
  if (times.front() > 0.0 && t <= times.front()) return -1;
  if (times.size() > 1 && times.front() <= t && t <= times.back()) {
    const auto upper = std::upper_bound(times.begin(), times.end(), t);
    return std::min<std::ptrdiff_t>((upper - times.begin()) - 1, static_cast<std::ptrdiff_t>(times.size()) - 2);
  }
  // The error names the span that was covered. With times {1, 2, 3} and t = 3.5 the span reads
  // "(-inf, 3.0]", because any t up to the first positive node is accepted.
  std::string covers;
  if (times.front() > 0.0) {
    covers = "(-inf, " + float_repr(times.back()) + "]";
  } else if (times.size() > 1) {
    covers = "[" + float_repr(times.front()) + ", " + float_repr(times.back()) + "]";
  } else {
    covers = "no time";
  }
  return std::unexpected("asset '" + name + "': time " + float_repr(t) + " is outside its curve, which covers " +
                         covers);
}

std::expected<double, std::string> StateCurve::eval(double t) const {
  auto j = segment(t);
  if (!j) return std::unexpected(std::move(j).error());
  if (*j < 0) return logs[0] * t / times[0];
  const std::size_t i = static_cast<std::size_t>(*j);
  return logs[i] + (t - times[i]) * (logs[i + 1] - logs[i]) / (times[i + 1] - times[i]);
}

std::expected<double, std::string> StateCurve::slope(double t) const {
  // Repeats segment's search inline so that t at the last node takes the last segment's slope, as
  // the header describes. Outside the nodes, segment either returns the error or -1, and -1 means
  // the origin segment's slope logs[0] / times[0].
  if (times.size() > 1 && times.front() <= t && t <= times.back()) {
    const auto upper = std::upper_bound(times.begin(), times.end(), t);
    const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(upper - times.begin()) - 1, times.size() - 2);
    return (logs[i + 1] - logs[i]) / (times[i + 1] - times[i]);
  }
  auto j = segment(t);
  if (!j) return std::unexpected(std::move(j).error());
  return logs[0] / times[0];
}

// --- shared machinery -------------------------------------------------------------

std::expected<void, std::string> ReadyPaths::check_time(double x) const {
  // NaN needs its own test because NaN < time_ is false and would pass the next check. A time
  // equal to time_ is accepted.
  if (std::isnan(x)) return std::unexpected(std::string("cannot advance to time NaN"));
  if (x < time_) {
    return std::unexpected("cannot step back in time: the paths are at " + float_repr(time_) + " years, asked for " +
                           float_repr(x));
  }
  return {};
}

void ReadyPaths::draw_block(std::size_t rows, std::size_t b) {
  // When antithetic, only b/2 independent normals are drawn and each fills two adjacent slots with
  // opposite signs. kernels::normals yields two normals per pair of words. For example, b = 2048
  // antithetic gives 1024 draws, 512 pairs and 1024 words, while b = 5 plain gives 3 pairs, 6
  // words and 6 normals for 5 slots.
  const std::size_t draws = antithetic_ ? b / 2 : b;
  const std::size_t pairs = (draws + 1) / 2;
  words_.resize(2 * pairs);
  if (antithetic_) normals_.resize(2 * pairs);
  // rows_ is sized by kBlock rather than b, so row(r) starts at the same offset whichever block
  // size is drawn.
  rows_.resize(rows * kBlock);
  for (std::size_t r = 0; r < rows; ++r) {
    // Each row takes the next words of random_ in turn. Rows and blocks therefore have to be drawn
    // in the same order for the paths to repeat from a seed.
    random_.fill(words_.data(), words_.size());
    double* out = rows_.data() + r * kBlock;
    if (!antithetic_) {
      // 2 pairs <= kBlock (kBlock is even): the row has room for an odd b's spare.
      kernels::normals(words_.data(), pairs, out);
      continue;
    }
    kernels::normals(words_.data(), pairs, normals_.data());
    for (std::size_t i = 0; i < draws; ++i) {
      out[2 * i] = normals_[i];
      out[2 * i + 1] = -normals_[i];
    }
  }
}

namespace {

// A state that owns the words it draws from: the training paths, a branch.
class OwnedPaths final : public PathState {
 public:
  // Each call is forwarded to the owned model. Branching or training from here builds a new state
  // from the model, not from this wrapper.
  OwnedPaths(std::unique_ptr<SeededWords> words, std::unique_ptr<ReadyPaths> model)
      : words_(std::move(words)), model_(std::move(model)) {}
  std::expected<std::optional<ValueArray>, ModelError> get_value(std::string_view name) override {
    return model_->get_value(name);
  }
  std::expected<Step, ModelError> advance(double x) override { return model_->advance(x); }
  std::expected<std::unique_ptr<PathState>, ModelError> training_state(std::size_t paths,
                                                                       std::uint64_t seed) override {
    return model_->training_state(paths, seed);
  }
  std::expected<std::vector<std::string>, ModelError> variables() override { return model_->variables(); }
  bool antithetic() const override { return model_->antithetic(); }
  std::expected<std::unique_ptr<PathState>, ModelError> branched(std::size_t copies, std::uint64_t seed) override {
    return model_->branched(copies, seed);
  }

 private:
  // Members are constructed in declaration order and destroyed in reverse. Declaring words_ first
  // keeps the source alive until the model, which holds a reference to it, is gone.
  std::unique_ptr<SeededWords> words_;  // before the model, which draws from it
  std::unique_ptr<ReadyPaths> model_;
};

}  // namespace

// The twin starts at the pricing time with zeroed state and draws only from the new seeded words.
// For example, 1001 paths on an antithetic model are drawn without mirroring.
std::expected<std::unique_ptr<PathState>, ModelError> ReadyPaths::training_state(std::size_t paths,
                                                                                 std::uint64_t seed) {
  auto words = std::make_unique<SeededWords>(seed);
  // Mirrored pairs need an even count: an odd one draws its own paths.
  std::unique_ptr<ReadyPaths> model = twin(paths, antithetic_ && paths % 2 == 0, *words);
  return std::make_unique<OwnedPaths>(std::move(words), std::move(model));
}

// Copies are mirrored whenever their count is even, whatever this state's own antithetic flag is.
std::expected<std::unique_ptr<PathState>, ModelError> ReadyPaths::branched(std::size_t copies, std::uint64_t seed) {
  auto words = std::make_unique<SeededWords>(seed);
  // Guards paths_ * copies against wrapping. With copies = 0 the twin has no paths.
  if (copies != 0 && paths_ > SIZE_MAX / copies) throw std::bad_alloc();
  // Each path's copies in mirrored pairs: their mean, what a branch is
  // for, varies far less.
  std::unique_ptr<ReadyPaths> model = twin(paths_ * copies, copies % 2 == 0, *words);
  // copy_state places path i's copies in slots [i * copies, (i + 1) * copies), so adjacent copies
  // of one path receive the opposite normals that draw_block writes side by side. For example,
  // 1000 paths with copies = 4 give 4000 paths, two mirrored pairs per source path.
  model->copy_state(*this, copies);
  return std::make_unique<OwnedPaths>(std::move(words), std::move(model));
}

namespace {

// Turns an advance's error text into the ModelError that PathState's interface returns.
std::expected<PathState::Step, ModelError> as_model_error(std::string text) {
  return std::unexpected(ModelError::message(std::move(text)));
}

// A lower-triangular L with L L' = cov for a positive semi-definite cov; a
// pivot that is zero to rounding leaves its column empty (perfectly
// correlated or zero-volatility assets).
std::vector<double> psd_cholesky(const std::vector<double>& cov, std::size_t n) {
  // Column by column, each pivot is the diagonal less the squares already placed in its row.
  std::vector<double> low(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    double dot = 0.0;
    for (std::size_t k = 0; k < j; ++k) dot += low[j * n + k] * low[j * n + k];
    const double pivot = cov[j * n + j] - dot;
    // The test is relative to the diagonal, and its negated form also skips a zero diagonal and
    // NaN. The skipped column stays zero, and later dot products read those zeros. For example,
    // cov [[1, 1], [1, 1]] gives low = [[1, 0], [1, 0]], so the second asset reuses the first
    // one's draw.
    if (!(pivot > 1e-12 * cov[j * n + j])) continue;
    low[j * n + j] = std::sqrt(pivot);
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = 0.0;
      for (std::size_t k = 0; k < j; ++k) s += low[i * n + k] * low[j * n + k];
      low[i * n + j] = (cov[i * n + j] - s) / low[j * n + j];
    }
  }
  return low;
}

}  // namespace

// --- lognormal assets ------------------------------------------------------------

std::expected<std::unique_ptr<LognormalModel>, std::string> LognormalModel::create(
    std::size_t paths, bool antithetic, RandomWords& random, StateCurve base, std::vector<LognormalAsset> assets,
    std::vector<double> rho) {
  // The model starts at time 0 with every log ratio zero. A base or asset curve that cannot be
  // read at 0 fails creation.
  std::unique_ptr<LognormalModel> model(new LognormalModel(paths, antithetic, random));
  auto base_log = base.eval(0.0);
  if (!base_log) return std::unexpected(std::move(base_log).error());
  model->base_log_ = *base_log;
  for (const LognormalAsset& asset : assets) {
    auto log_forward = asset.curve.eval(0.0);
    if (!log_forward) return std::unexpected(std::move(log_forward).error());
    model->log_forwards_.push_back(*log_forward);
    // The knots of all assets are merged, then sorted and deduplicated below, so that a step can
    // be cut wherever any asset's vol changes.
    model->all_knots_.insert(model->all_knots_.end(), asset.knots.begin(), asset.knots.end());
    model->log_ratio_.emplace_back(paths, 0.0);
  }
  std::sort(model->all_knots_.begin(), model->all_knots_.end());
  model->all_knots_.erase(std::unique(model->all_knots_.begin(), model->all_knots_.end()), model->all_knots_.end());
  // Moved only after the loop above has finished reading base and assets.
  model->base_ = std::move(base);
  model->assets_ = std::move(assets);
  model->rho_ = std::move(rho);
  return model;
}

// Sums sigma_j * sigma_k * width over the pieces of [start, end] cut at every knot strictly
// inside, then scales each entry by the correlation. For example, one asset with knots {1}, vols
// {0.2, 0.3}, start 0.5 and end 2 gives 0.04 * 0.5 + 0.09 * 1 = 0.11.
std::vector<double> LognormalModel::step_covariance(double start, double end) const {
  std::vector<double> edges{start};
  for (double k : all_knots_) {
    if (k > start && k < end) edges.push_back(k);
  }
  edges.push_back(end);
  const std::size_t n = assets_.size();
  std::vector<double> cov(n * n, 0.0);
  std::vector<double> sigma(n);
  // Every vol is constant on each (edges[i], edges[i+1]]; read at its right end.
  for (std::size_t i = 0; i + 1 < edges.size(); ++i) {
    const double width = edges[i + 1] - edges[i];
    for (std::size_t k = 0; k < n; ++k) {
      const auto& knots = assets_[k].knots;
      // lower_bound at the right edge picks the vol whose span (knots[k-1], knots[k]] holds the
      // piece. With knots {1, 2}, an edge at 1 gives index 0, 1.5 gives 1 and 3 gives 2.
      const std::size_t at = static_cast<std::size_t>(std::lower_bound(knots.begin(), knots.end(), edges[i + 1]) -
                                                      knots.begin());
      sigma[k] = assets_[k].vols[at];
    }
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < n; ++k) cov[j * n + k] += sigma[j] * width * sigma[k];
    }
  }
  // Correlation is constant over time, so it is applied once to the summed integrated variances.
  for (std::size_t j = 0; j < n * n; ++j) cov[j] *= rho_[j];
  return cov;
}

std::expected<double, std::string> LognormalModel::advance_to(double x) {
  if (auto checked = check_time(x); !checked) return std::unexpected(std::move(checked).error());
  // An unchanged time moves nothing and draws no words, so the stream is not advanced.
  if (x == time_) return 1.0;
  auto base_log = base_.eval(x);
  if (!base_log) return std::unexpected(std::move(base_log).error());
  std::vector<double> log_forwards;
  for (const LognormalAsset& asset : assets_) {
    auto log_forward = asset.curve.eval(x);
    if (!log_forward) return std::unexpected(std::move(log_forward).error());
    log_forwards.push_back(*log_forward);
  }
  // Nothing can fail from here on: the state moves as a whole or not at all.
  const std::size_t n = assets_.size();
  const std::vector<double> cov = step_covariance(time_, x);
  const std::vector<double> low = psd_cholesky(cov, n);
  // Each block draws one row per asset. Asset k combines rows 0..k through row k of the factor,
  // which correlates the assets as cov says.
  for (std::size_t first = 0; first < paths_; first += kBlock) {
    const std::size_t b = std::min(kBlock, paths_ - first);
    draw_block(n, b);
    for (std::size_t k = 0; k < n; ++k) {
      double* ratio = log_ratio_[k].data() + first;
      const double half_variance = 0.5 * cov[k * n + k];
      // Row 0 of the factor has only its diagonal entry, so the first asset needs no inner sum.
      if (k == 0) {
        const double l = low[0];
        const double* z = row(0);
        // The draw has variance cov[k][k] when that pivot was kept, and subtracting half of it
        // gives exp of the increment a mean of one.
        for (std::size_t i = 0; i < b; ++i) ratio[i] += l * z[i] - half_variance;
        continue;
      }
      for (std::size_t i = 0; i < b; ++i) {
        double draw = 0.0;
        for (std::size_t j = 0; j <= k; ++j) draw += low[k * n + j] * row(j)[i];
        ratio[i] += draw - half_variance;
      }
    }
  }
  const double step = std::exp(base_log_ - *base_log);
  base_log_ = *base_log;
  log_forwards_ = std::move(log_forwards);
  time_ = x;
  return step;
}

// Looks assets up by curve name and returns the first match, or nullopt for a name no asset has.
// It passes the factor exp(log forward) and the per-path log ratios to kernels::scaled_exp.
std::optional<ValueArray> LognormalModel::values(std::string_view name) const {
  for (std::size_t k = 0; k < assets_.size(); ++k) {
    if (assets_[k].curve.name != name) continue;
    ValueArray out = ValueArray::uninitialized(paths_);
    kernels::scaled_exp(std::exp(log_forwards_[k]), log_ratio_[k].data(), out.data(), paths_);
    return out;
  }
  return std::nullopt;
}

std::expected<std::vector<std::string>, ModelError> LognormalModel::variables() {
  std::vector<std::string> names;
  for (const LognormalAsset& asset : assets_) names.push_back(asset.curve.name);
  return names;
}

// Copies the parameters but not the state, so the twin stands at time 0 with zero log ratios,
// which is where training_state wants it.
std::unique_ptr<ReadyPaths> LognormalModel::twin(std::size_t paths, bool antithetic, RandomWords& random) const {
  std::unique_ptr<LognormalModel> model(new LognormalModel(paths, antithetic, random));
  model->base_ = base_;
  model->assets_ = assets_;
  model->rho_ = rho_;
  model->all_knots_ = all_knots_;
  model->base_log_ = base_.eval(0.0).value_or(0.0);
  for (const LognormalAsset& asset : assets_) {
    model->log_forwards_.push_back(asset.curve.eval(0.0).value_or(0.0));
    model->log_ratio_.emplace_back(paths, 0.0);
  }
  return model;
}

void LognormalModel::copy_state(const ReadyPaths& from, std::size_t copies) {
  // Assumes from is a LognormalModel. branched calls this only on a twin of the same model, so the
  // types match.
  const auto& source = static_cast<const LognormalModel&>(from);
  base_log_ = source.base_log_;
  log_forwards_ = source.log_forwards_;
  for (std::size_t k = 0; k < log_ratio_.size(); ++k) {
    for (std::size_t i = 0; i < source.paths_; ++i) {
      std::fill_n(log_ratio_[k].data() + i * copies, copies, source.log_ratio_[k][i]);
    }
  }
  // time_ is atomic and cannot be copied by assignment from another atomic, so its value is
  // loaded.
  time_ = source.time_.load();
}

std::expected<PathState::Step, ModelError> LognormalModel::advance(double x) {
  auto step = advance_to(x);
  if (!step) return as_model_error(std::move(step).error());
  return Step{*step};
}

// values cannot fail, so this always succeeds.
std::expected<std::optional<ValueArray>, ModelError> LognormalModel::get_value(std::string_view name) {
  return values(name);
}

// --- Hull-White short rate ----------------------------------------------------------

namespace {

// (1 - exp(-y)) / y, 1 at y = 0.
double e1(double y) {
  // The Taylor form avoids the 0/0 of the closed form near zero and gives exactly 1 at y = 0.
  if (y < 1e-5) return 1.0 - y / 2.0 + y * y / 6.0;
  return -std::expm1(-y) / y;
}

// (y - 2(1 - e^-y) + (1 - e^-2y)/2) / y^3, 1/3 at y = 0; by its series
// (-1)^k (2 - 2^(k-1)) / k!, k = 3..22, below 0.5.
double k_of(double y) {
  // The coefficients are built at compile time. The first one, for k = 3, is -(2 - 4) / 6 = 1/3,
  // which is the value at y = 0.
  if (y < 0.5) {
    static constexpr auto kSeries = [] {
      std::array<double, 20> c{};
      double factorial = 2.0;
      for (int k = 3; k <= 22; ++k) {
        factorial *= k;
        double power = 1.0;
        for (int i = 0; i < k - 1; ++i) power *= 2.0;
        c[static_cast<std::size_t>(k - 3)] = (k % 2 ? -1.0 : 1.0) * (2.0 - power) / factorial;
      }
      return c;
    }();
    double out = 0.0;
    // Horner's rule, run from the y^19 coefficient down to the constant one.
    for (auto it = kSeries.rbegin(); it != kSeries.rend(); ++it) out = out * y + *it;
    return out;
  }
  // expm1 keeps the small differences 1 - e^-y and 1 - e^-2y precise for moderate y.
  return (y + 2.0 * std::expm1(-y) - 0.5 * std::expm1(-2.0 * y)) / (y * y * y);
}

}  // namespace

std::expected<std::unique_ptr<HullWhiteModel>, std::string> HullWhiteModel::create(
    std::size_t paths, bool antithetic, RandomWords& random, StateCurve curve, double mean_reversion, HullWhiteVol vol,
    std::string short_rate, std::vector<std::pair<std::string, double>> bonds) {
  // Bonds are read at their maturities now, so a bond past the curve's end fails creation rather
  // than a later lookup. The factor starts at zero for every path.
  std::unique_ptr<HullWhiteModel> model(new HullWhiteModel(paths, antithetic, random));
  auto log_now = curve.eval(0.0);
  if (!log_now) return std::unexpected(std::move(log_now).error());
  model->log_now_ = *log_now;
  for (auto& [name, maturity] : bonds) {
    auto log_value = curve.eval(maturity);
    if (!log_value) return std::unexpected("bond '" + name + "' matures beyond the base curve: " + log_value.error());
    model->bonds_.push_back(ZeroBond{std::move(name), maturity, *log_value});
  }
  model->curve_ = std::move(curve);
  model->a_ = mean_reversion;
  model->vol_ = std::move(vol);
  model->short_rate_ = std::move(short_rate);
  model->factor_ = ValueArray(paths, 0.0);
  return model;
}

// Piece by piece, each piece's own law (that of a constant sigma) carried
// to e: every term is positive, so nothing cancels however many pieces the
// span crosses. On a single piece the sums add to zeros and leave that
// piece's law as the constant's forms give it, to the bit.
HullWhiteModel::Law HullWhiteModel::law(double s, double e) const {
  // Pieces wholly before s give q <= p and are skipped. The loop stops at the first piece ending
  // at or after e. For example, times {1, 2} with s = 0.5 and e = 1.5 use pieces [0.5, 1] and [1,
  // 1.5], and the last piece is skipped.
  Law out;
  const std::size_t pieces = vol_.vols.size();
  for (std::size_t i = 0; i < pieces; ++i) {
    const double p = i == 0 ? s : std::max(vol_.times[i - 1], s);
    const double q = i + 1 == pieces ? e : std::min(vol_.times[i], e);
    if (!(q > p)) {
      if (i + 1 < pieces && vol_.times[i] >= e) break;
      continue;
    }
    const double sigma = vol_.vols[i];
    const double d = q - p;
    const double y = a_ * d;
    const double ed = e1(y);
    const double u = d * ed;  // (1 - e^(-a d)) / a
    const double decay = std::exp(-y);
    const double half = sigma * d * ed;
    // What came before moves on over this piece as a known start would.
    out.var_integral = out.var_integral + 2.0 * out.cov * u + out.var_x * u * u +
                       sigma * sigma * (d * d * d) * k_of(y);
    out.cov = out.cov * decay + out.var_x * decay * u + 0.5 * half * half;
    out.var_x = out.var_x * decay * decay + sigma * sigma * (d * e1(2.0 * y));
  }
  return out;
}

std::expected<std::optional<ValueArray>, std::string> HullWhiteModel::advance_to(double x) {
  if (auto checked = check_time(x); !checked) return std::unexpected(std::move(checked).error());
  const double s = time_;
  // No step means no discounts and no words drawn. advance turns this into a step of 1.0.
  if (x == s) return std::nullopt;
  auto log_x = curve_.eval(x);
  if (!log_x) return std::unexpected(std::move(log_x).error());
  const double dt = x - s;
  const double y = a_ * dt;
  const double e = e1(y);
  const double e_twice = e1(2.0 * y);
  // The integral of alpha over the step, fixed by the fit to the curve.
  const double drift = (*log_x - log_now_) + 0.5 * (variance(x) - variance(s));
  kernels::HullWhiteStep step{.growth = dt * e, .shared = 0.0, .own = 0.0, .decay = std::exp(-y), .sd = 0.0,
                               .drift = drift};
  // The piece that holds s, and whether the step ends within it.
  const auto& times = vol_.times;
  // piece counts the vol times at or before s. For example, times {1, 2} with s = 1 give piece 1,
  // which is vols[1] on [1, 2).
  const std::size_t piece = static_cast<std::size_t>(std::upper_bound(times.begin(), times.end(), s) - times.begin());
  // The step stays in one piece when no vol time follows s, or when x does not pass the next one.
  if (piece == times.size() || x <= times[piece]) {
    // Cholesky factor of the covariance of (x(t), integral of x) given x(s),
    // written without dividing by sigma so that sigma = 0 needs no special case.
    const double sigma = vol_.vols[piece];
    const double root = std::sqrt(dt);
    step.shared = sigma * dt * root * e * e / (2.0 * std::sqrt(e_twice));
    step.own = sigma * dt * root * std::sqrt(std::max(k_of(y) - e * e * e * e / (4.0 * e_twice), 0.0));
    step.sd = sigma * root * std::sqrt(e_twice);
  } else {
    // Across pieces: the same factor of the covariance the pieces add up to.
    const Law moved = law(s, x);
    // Cholesky of the 2x2 covariance: sd = sqrt(var_x), shared = cov / sd and own =
    // sqrt(var_integral - shared^2). A zero sd gives shared 0, and the max() clamps a negative
    // from rounding.
    step.sd = std::sqrt(moved.var_x);
    step.shared = step.sd > 0.0 ? moved.cov / step.sd : 0.0;
    step.own = std::sqrt(std::max(moved.var_integral - step.shared * step.shared, 0.0));
  }
  ValueArray discounts = ValueArray::uninitialized(paths_);
  for (std::size_t first = 0; first < paths_; first += kBlock) {
    const std::size_t b = std::min(kBlock, paths_ - first);
    // Row 0 is drawn before row 1 in each block, and the kernel reads them in that order for the
    // factor and its integral. It updates the block's slice of factor_ in place.
    draw_block(2, b);
    kernels::hull_white_step(step, row(0), row(1), factor_.data() + first, discounts.data() + first, b);
  }
  // The state changes only after every block is done. The curve read at x, the only step that can
  // fail, came before any path moved.
  log_now_ = *log_x;
  time_ = x;
  return discounts;
}

std::expected<std::optional<ValueArray>, std::string> HullWhiteModel::values(std::string_view name) const {
  const double t = time_;
  if (name == short_rate_) {
    auto slope = curve_.slope(t);
    if (!slope) return std::unexpected(std::move(slope).error());
    // The short rate is the factor plus alpha, where alpha is the curve's slope at t plus law(0,
    // t).cov.
    const double alpha = *slope + law(0.0, t).cov;
    ValueArray out = ValueArray::uninitialized(paths_);
    // The short rate is matched before the bonds, so a bond sharing its name is never reached.
    for (std::size_t i = 0; i < paths_; ++i) out[i] = factor_[i] + alpha;
    return out;
  }
  for (const ZeroBond& bond : bonds_) {
    if (bond.name != name) continue;
    // A bond can still be read at its maturity: tau is then 0 and b is 0.
    if (t > bond.maturity) {
      return std::unexpected("bond '" + bond.name + "' matured at " + float_repr(bond.maturity) +
                             " years; the paths are at " + float_repr(t));
    }
    const double tau = bond.maturity - t;
    // Writing b as tau * e1(a tau) avoids dividing by a, so a = 0 gives b = tau. For example, tau
    // = 2 gives b = 2.
    const double b = tau * e1(a_ * tau);
    const double log_ratio = log_now_ - bond.log_value;  // ln(P(0,T) / P(0,t))
    const double convexity = 0.5 * (law(t, bond.maturity).var_integral - variance(bond.maturity) + variance(t));
    ValueArray out = ValueArray::uninitialized(paths_);
    kernels::exp_affine(log_ratio + convexity, b, factor_.data(), out.data(), paths_);
    return out;
  }
  // An unknown name is a success with no value, not an error.
  return std::optional<ValueArray>{};
}

std::expected<std::vector<std::string>, ModelError> HullWhiteModel::variables() {
  // Only the short rate is listed. Bonds are read by name through get_value.
  return std::vector<std::string>{short_rate_};
}

std::unique_ptr<ReadyPaths> HullWhiteModel::twin(std::size_t paths, bool antithetic, RandomWords& random) const {
  std::unique_ptr<HullWhiteModel> model(new HullWhiteModel(paths, antithetic, random));
  model->curve_ = curve_;
  model->a_ = a_;
  model->vol_ = vol_;
  model->short_rate_ = short_rate_;
  model->bonds_ = bonds_;
  // Like the lognormal twin, this one starts at time 0 with a zero factor on every path.
  model->log_now_ = curve_.eval(0.0).value_or(0.0);
  model->factor_ = ValueArray(paths, 0.0);
  return model;
}

void HullWhiteModel::copy_state(const ReadyPaths& from, std::size_t copies) {
  // Assumes a HullWhiteModel source. Path i's factor fills slots [i * copies, (i + 1) * copies),
  // the same layout branched relies on.
  const auto& source = static_cast<const HullWhiteModel&>(from);
  log_now_ = source.log_now_;
  for (std::size_t i = 0; i < source.paths_; ++i) std::fill_n(factor_.data() + i * copies, copies, source.factor_[i]);
  time_ = source.time_.load();
}

std::expected<PathState::Step, ModelError> HullWhiteModel::advance(double x) {
  auto step = advance_to(x);
  if (!step) return as_model_error(std::move(step).error());
  // nullopt means the time did not move, which advance reports as a flat step of 1.0 for every
  // path.
  if (!*step) return Step{1.0};
  return Step{std::move(**step)};
}

std::expected<std::optional<ValueArray>, ModelError> HullWhiteModel::get_value(std::string_view name) {
  auto out = values(name);
  // values reports curve and maturity failures as text, and they are wrapped here as ModelError
  // messages.
  if (!out) return std::unexpected(ModelError::message(std::move(out).error()));
  return std::move(*out);
}

}  // namespace kestrum
