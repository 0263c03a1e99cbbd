#include "model/fdengine.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>

#include "common/format.hpp"
#include "common/try.hpp"

namespace kestrum {

std::vector<double> grid_nodes(const FdSettings& fd) {
  const std::size_t n = fd.n_points;
  const double s = n < 2 ? 0.0 : (-fd.max_x - fd.max_x) / static_cast<double>(n - 1);
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = fd.max_x + static_cast<double>(i) * s;
  return x;
}

namespace {

// Equal to the last bit (0.0 and -0.0 differ): values that are the same
// inputs of the same operations give the same results.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// One group of K tracks: the product, the forward sweep and the back
// substitution of each, interleaved so the K serial chains overlap. The
// back substitution divides by the pivots, or multiplies by their
// reciprocals, which takes the division off the chain.
template <std::size_t K, SolveForm kForm>
void step_group(const Tridiagonal& e, const double* mult, const double* piv, double* const* v, double* q,
                std::size_t n) {
  const double* lo = e.lower.data();
  const double* di = e.diag.data();
  const double* up = e.upper.data();
  auto solved = [](double numerator, double pivot) {
    if constexpr (kForm == SolveForm::Divide) {
      return numerator / pivot;
    } else {
      return numerator * pivot;
    }
  };
  double carry[K];
  for (std::size_t k = 0; k < K; ++k) {
    carry[k] = di[0] * v[k][0] + up[0] * v[k][1];
    q[k] = carry[k];
  }
  for (std::size_t i = 1; i + 1 < n; ++i) {
    for (std::size_t k = 0; k < K; ++k) {
      const double* w = v[k];
      const double product = up[i] * w[i + 1] + (di[i] * w[i] + lo[i] * w[i - 1]);
      carry[k] = product - mult[i] * carry[k];
      q[i * K + k] = carry[k];
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    const double product = lo[n - 1] * v[k][n - 2] + di[n - 1] * v[k][n - 1];
    carry[k] = solved(product - mult[n - 1] * carry[k], piv[n - 1]);
    v[k][n - 1] = carry[k];
  }
  // I's upper entry is -upper: q - v * (-u) is q + v * u to the bit.
  for (std::size_t i = n - 1; i > 0; --i) {
    for (std::size_t k = 0; k < K; ++k) {
      carry[k] = solved(q[(i - 1) * K + k] + carry[k] * up[i - 1], piv[i - 1]);
      v[k][i - 1] = carry[k];
    }
  }
}

template <SolveForm kForm>
void step_all(const Tridiagonal& e, const double* mult, const double* piv, std::span<double* const> tracks,
              double* scratch) {
  const std::size_t n = e.size();
  constexpr std::size_t kGroup = FactorisedStep::kGroup;
  std::size_t t = 0;
  for (; t + kGroup <= tracks.size(); t += kGroup) {
    step_group<kGroup, kForm>(e, mult, piv, tracks.data() + t, scratch, n);
  }
  for (; t < tracks.size(); ++t) step_group<1, kForm>(e, mult, piv, tracks.data() + t, scratch, n);
}

}  // namespace

void FactorisedStep::factorise(const Tridiagonal& e) {
  const std::size_t n = e.size();
  const double* lo = e.lower.data();
  const double* di = e.diag.data();
  const double* up = e.upper.data();
  double* m = multiplier_.data();
  double* p = pivot_.data();
  double* r = reciprocal_.data();
  // I's entries are -lower, -2 - diag and -upper; d - (-u) * m is d + u * m to the bit.
  p[0] = -2.0 - di[0];
  r[0] = 1.0 / p[0];
  for (std::size_t i = 1; i < n; ++i) {
    // Where the rows repeat, the pivots settle to a fixed point; once one
    // repeats, every following row with the same inputs repeats it too.
    if (i >= 2 && same_bits(p[i - 1], p[i - 2]) && same_bits(lo[i], lo[i - 1]) && same_bits(di[i], di[i - 1]) &&
        same_bits(up[i - 1], up[i - 2])) {
      // Rows i to n - 2 are checked at once, as flat curves make them all alike.
      std::size_t end = i + 1;
      const std::size_t bytes = (n - 1 - i) * sizeof(double);
      if (end < n - 1 && std::memcmp(lo + i, lo + i - 1, bytes) == 0 && std::memcmp(di + i, di + i - 1, bytes) == 0 &&
          std::memcmp(up + i - 1, up + i - 2, bytes) == 0) {
        end = n - 1;
      }
      std::fill(m + i, m + end, m[i - 1]);
      std::fill(p + i, p + end, p[i - 1]);
      std::fill(r + i, r + end, r[i - 1]);
      i = end - 1;
      continue;
    }
    m[i] = -lo[i] / p[i - 1];
    p[i] = (-2.0 - di[i]) + up[i - 1] * m[i];
    r[i] = 1.0 / p[i];
  }
}

namespace {

// I v_new = -v: the forward sweep on -v, then the back substitution.
template <SolveForm kForm>
void implicit_solve(const Tridiagonal& e, const double* mult, const double* piv, double* v, double* q) {
  const std::size_t n = e.size();
  const double* up = e.upper.data();
  auto solved = [](double numerator, double pivot) {
    if constexpr (kForm == SolveForm::Divide) {
      return numerator / pivot;
    } else {
      return numerator * pivot;
    }
  };
  double carry = -v[0];
  q[0] = carry;
  for (std::size_t i = 1; i < n; ++i) {
    carry = -v[i] - mult[i] * carry;
    q[i] = carry;
  }
  carry = solved(carry, piv[n - 1]);
  v[n - 1] = carry;
  for (std::size_t i = n - 1; i > 0; --i) {
    carry = solved(q[i - 1] + carry * up[i - 1], piv[i - 1]);
    v[i - 1] = carry;
  }
}

}  // namespace

void FactorisedStep::implicit_half_steps(const Tridiagonal& e, std::span<double* const> tracks) {
  for (double* v : tracks) {
    for (int half = 0; half < 2; ++half) {
      if (form_ == SolveForm::Divide) {
        implicit_solve<SolveForm::Divide>(e, multiplier_.data(), pivot_.data(), v, scratch_.data());
      } else {
        implicit_solve<SolveForm::Reciprocal>(e, multiplier_.data(), reciprocal_.data(), v, scratch_.data());
      }
    }
  }
}

void FactorisedStep::step(const Tridiagonal& e, std::span<double* const> tracks) {
  if (form_ == SolveForm::Divide) {
    step_all<SolveForm::Divide>(e, multiplier_.data(), pivot_.data(), tracks, scratch_.data());
  } else {
    step_all<SolveForm::Reciprocal>(e, multiplier_.data(), reciprocal_.data(), tracks, scratch_.data());
  }
}

namespace {

// TIMESTEP in milliseconds, truncated, saturating at the i64 range; NaN is 0.
std::int64_t timestep_ms(double years) {
  const double ms = years * 3.1536e10;
  if (std::isnan(ms)) return 0;
  if (ms >= 9223372036854775808.0) return std::numeric_limits<std::int64_t>::max();
  if (ms <= -9223372036854775808.0) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ms);
}

ModelError unusable(const std::string& text) { return ModelError::message("The grid cannot run: " + text); }

}  // namespace

std::expected<std::int64_t, ModelError> check_grid_parameters(const FdSettings& fd) {
  if (fd.n_x == 0) return std::unexpected(unusable("FD N_X is 0; it needs at least 1 (3 nodes)"));
  if (fd.max_x == 0.0 || !std::isfinite(fd.max_x)) {
    return std::unexpected(unusable("FD MAX_X is " + format_float(fd.max_x) + "; it must be finite and not 0"));
  }
  const std::int64_t g = timestep_ms(fd.timestep);
  if (!std::isfinite(fd.timestep) || g < 1) {
    return std::unexpected(unusable("FD TIMESTEP is " + format_float(fd.timestep) +
                                    " years; it must be finite and at least 1 ms once converted"));
  }
  return g;
}

void check_grid_allocatable(const FdSettings& fd) {
  // The nodes, two step matrices and the factorisation: ten arrays of n.
  check_allocatable(fd.n_points, 10 * sizeof(double));
}

std::expected<std::int64_t, ModelError> check_grid_settings(const FdSettings& fd, const Timetable& timetable) {
  KESTRUM_TRY(const std::int64_t g, check_grid_parameters(fd));
  if (timetable.event_count() == 0) return std::unexpected(unusable("the timetable has no events"));
  check_grid_allocatable(fd);
  // And an array of nodes for every track the rows write.
  check_allocatable(fd.n_points, sizeof(double) * (timetable.used_tracks() + 10));
  for (std::size_t row = 0; row < timetable.event_count(); ++row) {
    if (timetable.time_is_null(row)) {
      return std::unexpected(ModelError::AtEvent{timetable.describe_event(row), "No event time"});
    }
  }
  return g;
}

namespace fd_detail {

bool same_matrix(const Tridiagonal& a, const Tridiagonal& b) {
  const std::size_t bytes = a.size() * sizeof(double);
  return a.size() == b.size() && std::memcmp(a.lower.data(), b.lower.data(), bytes) == 0 &&
         std::memcmp(a.diag.data(), b.diag.data(), bytes) == 0 &&
         std::memcmp(a.upper.data(), b.upper.data(), bytes) == 0;
}

std::vector<TrackIndex> cleared_tracks(const Timetable& timetable, std::size_t h) {
  // Each track's fate is settled by the first row that touches it; past a
  // handful of tracks the rest are taken as read, which is always safe.
  constexpr std::size_t kTracks = 16;
  struct Seen {
    TrackIndex track;
    bool cleared;
  };
  std::vector<Seen> seen;
  auto settle = [&](TrackIndex track, bool cleared) {
    for (const Seen& s : seen) {
      if (s.track == track) return;
    }
    seen.push_back({track, cleared});
  };
  const std::int64_t b = timetable.event_time(h);
  for (std::size_t r = h + 1; r-- > 0 && timetable.event_time(r) >= b && seen.size() < kTracks;) {
    const auto track = timetable.event_track(r);
    const auto key = timetable.event_unit_key(r);
    if (!track || !key) break;  // the row fails: nothing after it is applied
    if (const auto* unit = std::get_if<Unit::Track>(&timetable.event_unit(r).v)) {
      const bool clears = unit->index == *track && std::holds_alternative<Op::Add>(timetable.event_op(r).v) &&
                          timetable.event_quantity(r) == -1.0;
      settle(unit->index, clears);
    }
    settle(*track, false);  // every op reads the track it writes
  }
  std::vector<TrackIndex> out;
  for (const Seen& s : seen) {
    if (s.cleared) out.push_back(s.track);
  }
  return out;
}

std::expected<GridValues, ModelError> unit_values(const FdGrid& grid, const Timetable& timetable, std::size_t row,
                                                  double quantity) {
  const Unit& unit = timetable.event_unit(row);
  if (const auto* track = std::get_if<Unit::Track>(&unit.v)) {
    // Read where it lies: the ledger changes nothing before the event is applied.
    KESTRUM_TRY(const ValueArray& source, grid.ledger.get_track(track->index));
    return ScaledValues{source.span(), quantity};
  }
  if (std::holds_alternative<Unit::Unknown>(unit.v)) return std::unexpected(ModelError::EventSpecs{"Unknown Unit"});
  if (const auto* snapper = std::get_if<Unit::Snapper>(&unit.v)) {
    return std::unexpected(ModelError::NotImplemented{"Snapper in FD: " + snapper->name});
  }
  if (const auto* snap = std::get_if<Unit::Snap>(&unit.v)) {
    return std::unexpected(ModelError::NotImplemented{"Snap in FD: " + snap->name});
  }
  const auto& phrase = std::get<Unit::Phrase>(unit.v);
  return std::unexpected(ModelError::NotImplemented{"Phrase in FD: " + phrase.name});
}

}  // namespace fd_detail

std::expected<double, ModelError> fd_price_read(const Ledger& ledger, std::size_t n_x) {
  KESTRUM_TRY(const ValueArray& track0, ledger.get_track(0));
  return track0[n_x];
}

}  // namespace kestrum
