#pragma once
// The ready-made path states in C++: correlated lognormal assets around their
// forward curves, and a one-factor Hull-White short rate fitted to the base
// curve. The Python package keeps a plain NumPy version of each as the
// readable statement of their laws.
//
// Random numbers: 64-bit words from a caller's source, turned into normals by
// Box-Muller (kernels::normals). At each advance the paths are taken in
// blocks of kBlock (path pairs when antithetic), in path order; within a
// block, one row of normals per independent draw (the assets in order, or the
// Hull-White factor then its integral), each row from the next 2 ceil(b/2)
// words of the stream for b normals (an odd b drops the last sine).
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/array.hpp"
#include "common/errors.hpp"
#include "model/montecarlo.hpp"

namespace kestrum {

class RandomWords {
 public:
  virtual ~RandomWords() = default;
  virtual void fill(std::uint64_t* out, std::size_t n) = 0;
};

// The engine's own words, for the paths a valuation draws itself (an
// exercise regression's training paths, the dual bound's): xoshiro256**,
// its state filled from the seed by splitmix64.
class SeededWords final : public RandomWords {
 public:
  explicit SeededWords(std::uint64_t seed);
  void fill(std::uint64_t* out, std::size_t n) override;

 private:
  std::uint64_t s_[4];
};

// Python's repr of a float: "1.0", "0.25", "1e-07", "nan".
std::string float_repr(double x);

// An asset's curve as I(t) in log space, read the way the engine reads it;
// errors are the texts of the package's curve lookups.
struct StateCurve {
  std::string name;
  std::vector<double> times;  // rising strictly, at least one
  std::vector<double> logs;

  std::expected<double, std::string> eval(double t) const;
  // dI/dt just after t (before it at the last node).
  std::expected<double, std::string> slope(double t) const;

 private:
  std::expected<std::ptrdiff_t, std::string> segment(double t) const;
};

class ReadyPaths : public PathState {
 public:
  static constexpr std::size_t kBlock = 2048;  // even: see draw_block

  ReadyPaths(std::size_t paths, bool antithetic, RandomWords& random)
      : paths_(paths), antithetic_(antithetic), random_(random) {}
  std::size_t paths() const { return paths_; }
  bool antithetic() const override { return antithetic_; }
  double time() const { return time_; }
  virtual std::string_view kind() const = 0;

  std::expected<std::unique_ptr<PathState>, ModelError> training_state(std::size_t paths,
                                                                       std::uint64_t seed) override;
  std::expected<std::unique_ptr<PathState>, ModelError> branched(std::size_t copies, std::uint64_t seed) override;
  // The same law with `paths` paths drawn from `random`: at the pricing
  // time, or, with `copies`, where this state is, each path copied that
  // many times in a row.
  virtual std::unique_ptr<ReadyPaths> twin(std::size_t paths, bool antithetic, RandomWords& random) const = 0;
  virtual void copy_state(const ReadyPaths& from, std::size_t copies) = 0;

  // A valuation, or a method called from Python, has the state to itself
  // while it runs: false when another one holds it (on another thread, the
  // state's arrays would change under it).
  bool try_claim() noexcept { return !busy_.exchange(true, std::memory_order_acquire); }
  void release() noexcept { busy_.store(false, std::memory_order_release); }

 protected:
  // x as a time the paths can move to, or the error text.
  std::expected<void, std::string> check_time(double x) const;
  // `rows` rows of b normals each for the block of paths [first, first + b),
  // into rows_ (row r at rows_[r * kBlock]).
  void draw_block(std::size_t rows, std::size_t b);
  const double* row(std::size_t r) const { return rows_.data() + r * kBlock; }

  std::size_t paths_;
  bool antithetic_;
  RandomWords& random_;
  // Read without a claim (the time attribute, the check that a state has
  // not moved), so atomic.
  std::atomic<double> time_ = 0.0;

 private:
  std::atomic<bool> busy_ = false;
  std::vector<std::uint64_t> words_;
  std::vector<double> normals_;
  std::vector<double> rows_;
};

struct LognormalAsset {
  StateCurve curve;
  std::vector<double> knots;  // vols[k] holds on (knots[k-1], knots[k]]
  std::vector<double> vols;   // one more than knots
};

class LognormalModel final : public ReadyPaths {
 public:
  // `rho` is the correlation, row-major, assets x assets; checked by the caller.
  static std::expected<std::unique_ptr<LognormalModel>, std::string> create(std::size_t paths, bool antithetic, RandomWords& random,
                                                                            StateCurve base,
                                                                            std::vector<LognormalAsset> assets,
                                                            std::vector<double> rho);
  std::string_view kind() const override { return "LognormalPaths"; }
  std::expected<Step, ModelError> advance(double x) override;
  std::expected<std::optional<ValueArray>, ModelError> get_value(std::string_view name) override;
  std::expected<std::vector<std::string>, ModelError> variables() override;
  std::unique_ptr<ReadyPaths> twin(std::size_t paths, bool antithetic, RandomWords& random) const override;
  void copy_state(const ReadyPaths& from, std::size_t copies) override;
  std::expected<double, std::string> advance_to(double x);
  std::optional<ValueArray> values(std::string_view name) const;

 private:
  LognormalModel(std::size_t paths, bool antithetic, RandomWords& random) : ReadyPaths(paths, antithetic, random) {}
  std::vector<double> step_covariance(double start, double end) const;

  StateCurve base_;
  std::vector<LognormalAsset> assets_;
  std::vector<double> rho_;
  std::vector<double> all_knots_;
  double base_log_ = 0.0;
  std::vector<double> log_forwards_;  // at the current time
  std::vector<ValueArray> log_ratio_;  // W - V/2 per asset and path
};

struct ZeroBond {
  std::string name;
  double maturity;  // years
  double log_value;  // I(maturity) on the base curve
};

// A volatility constant on pieces of time, in years from the pricing time:
// vols[0] before times[0], vols[i] on [times[i-1], times[i]), the last from
// the last time on. A constant is one piece, with no times.
struct HullWhiteVol {
  std::vector<double> times;  // above 0, rising strictly
  std::vector<double> vols;   // one more than times, none negative
};

class HullWhiteModel final : public ReadyPaths {
 public:
  static std::expected<std::unique_ptr<HullWhiteModel>, std::string> create(std::size_t paths, bool antithetic, RandomWords& random,
                                                            StateCurve curve, double mean_reversion, HullWhiteVol vol,
                                                            std::string short_rate,
                                                            std::vector<std::pair<std::string, double>> bonds);
  std::string_view kind() const override { return "HullWhitePaths"; }
  std::expected<Step, ModelError> advance(double x) override;
  std::expected<std::optional<ValueArray>, ModelError> get_value(std::string_view name) override;
  std::expected<std::vector<std::string>, ModelError> variables() override;
  std::unique_ptr<ReadyPaths> twin(std::size_t paths, bool antithetic, RandomWords& random) const override;
  void copy_state(const ReadyPaths& from, std::size_t copies) override;
  // nullopt when x is the current time (nothing moves).
  std::expected<std::optional<ValueArray>, std::string> advance_to(double x);
  std::expected<std::optional<ValueArray>, std::string> values(std::string_view name) const;

 private:
  // The law of the factor's move over [s, e] from a known x(s): the
  // variance of x(e), its covariance with the integral of x over [s, e],
  // and the variance of that integral.
  struct Law {
    double var_x = 0.0, cov = 0.0, var_integral = 0.0;
  };

  HullWhiteModel(std::size_t paths, bool antithetic, RandomWords& random) : ReadyPaths(paths, antithetic, random) {}
  Law law(double s, double e) const;
  // Var of the integral of x over [0, t].
  double variance(double t) const { return law(0.0, t).var_integral; }

  StateCurve curve_;
  double a_ = 0.0;
  HullWhiteVol vol_;
  std::string short_rate_;
  std::vector<ZeroBond> bonds_;
  double log_now_ = 0.0;
  ValueArray factor_;
};

}  // namespace kestrum
