#pragma once
// The finite-difference grid engine: every track held node by node, rolled
// back in time with Crank-Nicolson steps between event times, each event
// applied to the ledger when the grid reaches it. A grid model plugs in
// through three plain functions (see GridModel below).
#include <algorithm>
#include <array>
#include <concepts>
#include <cstring>
#include <initializer_list>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "common/array.hpp"
#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "ledger/ledger.hpp"
#include "model/settings.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

// n rows: row i is lower[i]*v[i-1] + diag[i]*v[i] + upper[i]*v[i+1];
// lower[0] and upper[n-1] are never read.
struct Tridiagonal {
  explicit Tridiagonal(std::size_t n) : lower(n), diag(n), upper(n) {}
  std::size_t size() const { return diag.size(); }
  // A model whose rows are settled by a few numbers (besides the node
  // coordinates, which never change) gives them here before filling: when
  // they are, bit for bit, those the rows were last filled from, the rows
  // are already this step's, and it returns false (nothing to fill, and the
  // factorisation stands). Otherwise it keeps them and returns true.
  bool needs_filling(std::initializer_list<double> key) {
    const std::size_t bytes = key.size() * sizeof(double);
    changed = key_size_ == 0 || key.size() != key_size_ || std::memcmp(key.begin(), key_.data(), bytes) != 0;
    if (!changed) return false;
    // A key too long to keep is never taken as the same.
    key_size_ = key.size() <= key_.size() ? key.size() : 0;
    std::copy_n(key.begin(), key_size_, key_.begin());
    return true;
  }
  std::vector<double> lower, diag, upper;
  // Rows 1 to n - 2 all equal row 1, and only rows 0, 1 and n - 1 are held
  // (a model with constant coefficients sets it; needs n >= 3).
  bool uniform = false;
  bool changed = true;  // whether the last step_matrices changed the rows

 private:
  std::array<double, 8> key_{};
  std::size_t key_size_ = 0;
};

struct FdGrid {
  Ledger ledger;
  std::vector<double> x;  // node coordinates, node 0 at the top
  std::int64_t t;         // the current grid time, ms
  double dx;              // MAX_X / N_X
  std::size_t n;
};

// One step of a roll-back: from the grid time `from` back to `to`, and
// whether it is damped (two fully implicit half steps).
struct PlannedStep {
  std::int64_t from, to;
  bool damped;
};

// An event's values on the grid: an array of their own, or F times node
// values the grid already holds (a track, a model's per-node values), which
// the ledger applies in place without a copy.
struct ScaledValues {
  std::span<const double> source;
  double scale;
};
using GridValues = std::variant<ValueArray, ScaledValues>;

// The evenly spaced nodes from +MAX_X down to -MAX_X, before any model shift.
std::vector<double> grid_nodes(const FdSettings& fd);

// What a grid model supplies:
// - set_up(grid): shifts grid.x as the model needs (may fail on a lookup)
//   and keeps whatever per-node values the model reuses at every event;
// - step_matrices(grid, target, E): fills the explicit matrix of the step
//   from grid.t back to target; E holds the previous step's, which the
//   model may keep through E.needs_filling (otherwise E.changed stays set);
// - asset_values(grid, name, F, t): an Asset unit's values, n or 1 of them.
template <class Model>
concept GridModel = requires(Model& setup, const Model& model, FdGrid& grid, const FdGrid& cgrid, std::string_view name,
                             std::int64_t t, Tridiagonal& e) {
  { setup.set_up(grid) } -> std::same_as<std::expected<void, ModelError>>;
  { model.step_matrices(cgrid, t, e) } -> std::same_as<std::expected<void, ModelError>>;
  { model.asset_values(cgrid, name, 1.0, t) } -> std::same_as<std::expected<GridValues, ModelError>>;
};

// How a step solves the implicit matrix. Divide is the stated arithmetic:
// the product, then the Thomas solve from the top, dividing by the pivots.
// Twisted is the engine's: the elimination runs from both ends at once and
// meets at a middle row, so each phase has two independent serial chains
// instead of one, and the back substitutions multiply by the pivots'
// reciprocals, worked out once per factorisation and folded into their
// coefficients off the chain, so no division and one operation fewer sit on
// it. The two round differently; in price they stay within 1e-12 of each
// other, which the tests hold them to.
enum class SolveForm { Divide, Twisted };

// One step's implicit matrix, factorised once for every track. In the
// Divide form the arithmetic is that of the product q = E v, with its row
// sums grouped as upper*v[i+1] + (diag*v[i] + lower*v[i-1]), followed by
// the plain Thomas solve of I v = q, operation for operation; only the
// passes are merged and the tracks interleaved.
class FactorisedStep {
 public:
  static constexpr std::size_t kGroup = 2;
  FactorisedStep(std::size_t n, SolveForm form)
      : form_(form), multiplier_(n), pivot_(n), reciprocal_(n), scratch_(kGroup * n) {}
  // I = -2 - E on the diagonal, -E off it; then the sweep's factors.
  void factorise(const Tridiagonal& explicit_matrix);
  // v <- I^-1 (E v), in place, for every array in tracks (each of n values).
  // Tracks go through in groups so that their dependency chains overlap.
  void step(const Tridiagonal& explicit_matrix, std::span<double* const> tracks);
  // v <- I^-1 (-(I^-1 (-v))), in place: two fully implicit steps of half the
  // step's length. I = -(1 - (dt/2) L) is that half step's matrix as it
  // stands, so the damped step needs no factorisation of its own.
  void implicit_half_steps(const Tridiagonal& explicit_matrix, std::span<double* const> tracks);

  // The factors of the two-ended elimination meeting at row `twist`: rows
  // above it eliminated from the top, rows below from the bottom.
  struct Twist {
    const double* mult;  // the top sweep's multipliers above the twist, the bottom's below
    const double* rec;   // 1 / pivot of each row but the twist
    std::size_t twist;
    double twist_mult;   // the bottom sweep's multiplier at the twist row (the top's is mult[twist])
    double twist_rec;    // 1 / the twist row's pivot
    // Where the pivots settle to a fixed point on repeated rows, the rows from
    // top_from to the twist, and from the twist to bottom_to, share one
    // multiplier and 1 / pivot each, kept here rather than written out.
    std::size_t top_from, bottom_to;
    double top_mult, top_rec, bottom_mult, bottom_rec;
    double m_above(std::size_t i) const { return i >= top_from ? top_mult : mult[i]; }
    double r_above(std::size_t i) const { return i >= top_from ? top_rec : rec[i]; }
    double m_below(std::size_t i) const { return i <= bottom_to ? bottom_mult : mult[i]; }
    double r_below(std::size_t i) const { return i <= bottom_to ? bottom_rec : rec[i]; }
  };

 private:
  Twist twist() const;
  template <class RowsView>
  void factorise_rows(const RowsView& rows, std::size_t n);
  SolveForm form_;
  std::vector<double> multiplier_, pivot_, reciprocal_;
  std::size_t twist_ = 0;
  double twist_mult_ = 0.0, twist_rec_ = 0.0;
  std::size_t top_from_ = 0, bottom_to_ = 0;
  std::vector<double> scratch_;  // the swept right-hand sides of one group, interleaved
};

// Settings the roll-back cannot run on, refused before any work: first
// N_X, MAX_X and TIMESTEP (giving the timestep in ms), then an empty
// timetable, then a grid too large to allocate (std::bad_alloc), then rows
// without a time.
std::expected<std::int64_t, ModelError> check_grid_parameters(const FdSettings& fd);
void check_grid_allocatable(const FdSettings& fd);
std::expected<std::int64_t, ModelError> check_grid_settings(const FdSettings& fd, const Timetable& timetable);

// Applies row h at the current grid time; errors carry the event wrapping.
template <GridModel Model>
std::expected<void, ModelError> apply_grid_event(const Model& model, FdGrid& grid, const Timetable& timetable,
                                                 std::size_t row, std::uint32_t flags);

// Whether tracks cleared at the next event time before they are read are
// left out of the steps to it (see fd_detail::cleared_tracks). The engine
// does; No is the plain schedule the tests compare it with.
enum class SkipCleared { Yes, No };

// Runs the schedule from the last row back towards the pricing time.
template <GridModel Model>
std::expected<Ledger, ModelError> fd_valuation(Model& model, const FdSettings& fd, const Timetable& timetable,
                                               SolveForm form = SolveForm::Twisted,
                                               InterruptPoll* interrupt = nullptr,
                                               SkipCleared skip = SkipCleared::Yes);

// Track 0 at the centre node.
std::expected<double, ModelError> fd_price_read(const Ledger& ledger, std::size_t n_x);

}  // namespace kestrum

#include "model/fdengine_impl.hpp"
