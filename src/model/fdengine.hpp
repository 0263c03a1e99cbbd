#pragma once
// The finite-difference grid engine: every track held node by node, rolled
// back in time with Crank-Nicolson steps between event times, each event
// applied to the ledger when the grid reaches it. A grid model plugs in
// through three plain functions (see GridModel below).
#include <concepts>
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
  std::vector<double> lower, diag, upper;
};

struct FdGrid {
  Ledger ledger;
  std::vector<double> x;  // node coordinates, node 0 at the top
  std::int64_t t;         // the current grid time, ms
  double dx;              // MAX_X / N_X
  std::size_t n;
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
//   from grid.t back to target;
// - asset_values(grid, name, F, t): an Asset unit's values, n or 1 of them.
template <class Model>
concept GridModel = requires(Model& setup, const Model& model, FdGrid& grid, const FdGrid& cgrid, std::string_view name,
                             std::int64_t t, Tridiagonal& e) {
  { setup.set_up(grid) } -> std::same_as<std::expected<void, ModelError>>;
  { model.step_matrices(cgrid, t, e) } -> std::same_as<std::expected<void, ModelError>>;
  { model.asset_values(cgrid, name, 1.0, t) } -> std::same_as<std::expected<GridValues, ModelError>>;
};

// How the back substitution of the Thomas solve finishes each node:
// dividing by the pivot, as written, or multiplying by its reciprocal,
// worked out once per factorisation. The second is the engine's (it takes
// a division off the serial chain); both stay within 1e-12 of each other
// in price, which the tests hold them to.
enum class SolveForm { Divide, Reciprocal };

// One step's implicit matrix, factorised once for every track: the
// multipliers and the modified diagonal of the Thomas forward sweep. In the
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

 private:
  SolveForm form_;
  std::vector<double> multiplier_, pivot_, reciprocal_;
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
                                               SolveForm form = SolveForm::Reciprocal,
                                               InterruptPoll* interrupt = nullptr,
                                               SkipCleared skip = SkipCleared::Yes);

// Track 0 at the centre node.
std::expected<double, ModelError> fd_price_read(const Ledger& ledger, std::size_t n_x);

}  // namespace kestrum

#include "model/fdengine_impl.hpp"
