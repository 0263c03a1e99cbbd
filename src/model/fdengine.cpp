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

// One diagonal of a Tridiagonal, row by row; of a uniform one, rows 1 to
// n - 2 read row 1. in(i) is for rows known to be inside (0 < i < n - 1).
template <bool kUniform>
struct Diagonal {
  const double* d;
  std::size_t last;  // n - 1
  double operator[](std::size_t i) const {
    if constexpr (kUniform) {
      return d[(i == 0 || i == last) ? i : 1];
    } else {
      return d[i];
    }
  }
  double in(std::size_t i) const {
    if constexpr (kUniform) {
      return d[1];
    } else {
      return d[i];
    }
  }
};

template <bool kUniform>
struct Rows {
  explicit Rows(const Tridiagonal& e)
      : lo{e.lower.data(), e.size() - 1}, di{e.diag.data(), e.size() - 1}, up{e.upper.data(), e.size() - 1} {}
  Diagonal<kUniform> lo, di, up;
};

// Calls f with e's rows, its uniformity a constant of their type.
template <class F>
decltype(auto) with_rows(const Tridiagonal& e, F&& f) {
  if (e.uniform) return f(Rows<true>(e));
  return f(Rows<false>(e));
}

// One group of K tracks: the product, the forward sweep and the back
// substitution of each, interleaved so the K serial chains overlap, in the
// stated arithmetic (dividing by the pivots).
template <std::size_t K, bool kU>
void divide_group(const Rows<kU>& e, const double* mult, const double* piv, double* const* v, double* q,
                  std::size_t n) {
  const auto& [lo, di, up] = e;
  double carry[K];
  for (std::size_t k = 0; k < K; ++k) {
    carry[k] = di[0] * v[k][0] + up[0] * v[k][1];
    q[k] = carry[k];
  }
  for (std::size_t i = 1; i + 1 < n; ++i) {
    for (std::size_t k = 0; k < K; ++k) {
      const double* w = v[k];
      const double product = up.in(i) * w[i + 1] + (di.in(i) * w[i] + lo.in(i) * w[i - 1]);
      carry[k] = product - mult[i] * carry[k];
      q[i * K + k] = carry[k];
    }
  }
  for (std::size_t k = 0; k < K; ++k) {
    const double product = lo[n - 1] * v[k][n - 2] + di[n - 1] * v[k][n - 1];
    carry[k] = (product - mult[n - 1] * carry[k]) / piv[n - 1];
    v[k][n - 1] = carry[k];
  }
  // I's upper entry is -upper: q - v * (-u) is q + v * u to the bit.
  for (std::size_t i = n - 1; i > 0; --i) {
    for (std::size_t k = 0; k < K; ++k) {
      carry[k] = (q[(i - 1) * K + k] + carry[k] * up[i - 1]) / piv[i - 1];
      v[k][i - 1] = carry[k];
    }
  }
}

// Row i of the right-hand side: the product E w, or -w for a fully implicit step.
template <bool kProduct, bool kU>
inline double rhs(const Rows<kU>& e, const double* w, std::size_t i, std::size_t n) {
  if constexpr (kProduct) {
    if (i == 0) return e.di[0] * w[0] + e.up[0] * w[1];
    if (i == n - 1) return e.lo[n - 1] * w[n - 2] + e.di[n - 1] * w[n - 1];
    return e.up.in(i) * w[i + 1] + (e.di.in(i) * w[i] + e.lo.in(i) * w[i - 1]);
  } else {
    return -w[i];
  }
}

// The same for a row inside the grid.
template <bool kProduct, bool kU>
inline double rhs_in(const Rows<kU>& e, const double* w, std::size_t i) {
  if constexpr (kProduct) {
    return e.up.in(i) * w[i + 1] + (e.di.in(i) * w[i] + e.lo.in(i) * w[i - 1]);
  } else {
    return -w[i];
  }
}

// The same for the two-ended elimination: the top sweep runs down rows 0 to
// twist - 1 while the bottom sweep runs up rows n - 1 to twist + 1, the
// twist row is solved from both, and the two back substitutions run out
// from it. Each sweep keeps its row's value already multiplied by the
// row's 1 / pivot, off the chain. The product reads v only in the sweeps,
// before the back substitutions write it.
template <std::size_t K, bool kProduct, bool kU>
void twisted_group(const Rows<kU>& e, const FactorisedStep::Twist& f, double* const* v, double* q, std::size_t n) {
  const auto& [lo, di, up] = e;
  const double* mult = f.mult;
  const double* rec = f.rec;
  const std::size_t t = f.twist;  // 1 <= t <= n - 1; below the twist, n - 1 - t rows (t or t - 1)
  const std::size_t below = n - 1 - t;
  double top[K]{}, bottom[K]{};
  for (std::size_t k = 0; k < K; ++k) {
    top[k] = rhs<kProduct>(e, v[k], 0, n);
    q[k] = top[k] * rec[0];  // rows 0 and n - 1 never stand for a run
    if (below > 0) {
      bottom[k] = rhs<kProduct>(e, v[k], n - 1, n);
      q[(n - 1) * K + k] = bottom[k] * rec[n - 1];
    }
  }
  std::size_t j = 1;
  for (; j < below; ++j) {
    const std::size_t b = n - 1 - j;
    for (std::size_t k = 0; k < K; ++k) {
      const double* w = v[k];
      top[k] = rhs_in<kProduct>(e, w, j) - f.m_above(j) * top[k];
      q[j * K + k] = top[k] * f.r_above(j);
      bottom[k] = rhs_in<kProduct>(e, w, b) - f.m_below(b) * bottom[k];
      q[b * K + k] = bottom[k] * f.r_below(b);
    }
  }
  for (; j < t; ++j) {  // the top's one row more when n is even
    for (std::size_t k = 0; k < K; ++k) {
      top[k] = rhs_in<kProduct>(e, v[k], j) - f.m_above(j) * top[k];
      q[j * K + k] = top[k] * f.r_above(j);
    }
  }
  double up_x[K], down_x[K];
  for (std::size_t k = 0; k < K; ++k) {
    double r = rhs<kProduct>(e, v[k], t, n) - mult[t] * top[k];
    if (below > 0) r = r - f.twist_mult * bottom[k];
    up_x[k] = down_x[k] = r * f.twist_rec;
    v[k][t] = up_x[k];
  }
  // Above: x[i] = (y[i] + upper[i] x[i + 1]) / p[i]; below: (z[i] + lower[i] x[i - 1]) / s[i].
  // The coefficients upper[i] / p[i] and lower[i] / s[i] are made here, off
  // the chains, rather than stored by the factorisation.
  std::size_t i = 1;
  for (; i <= below; ++i) {
    const std::size_t a = t - i, b = t + i;
    const double above = up[a] * f.r_above(a), beneath = lo[b] * f.r_below(b);
    for (std::size_t k = 0; k < K; ++k) {
      up_x[k] = q[a * K + k] + above * up_x[k];
      v[k][a] = up_x[k];
      down_x[k] = q[b * K + k] + beneath * down_x[k];
      v[k][b] = down_x[k];
    }
  }
  for (; i <= t; ++i) {
    const std::size_t a = t - i;
    const double above = up[a] * f.r_above(a);
    for (std::size_t k = 0; k < K; ++k) {
      up_x[k] = q[a * K + k] + above * up_x[k];
      v[k][a] = up_x[k];
    }
  }
}

template <bool kProduct, bool kU>
void twisted_all(const Rows<kU>& e, const FactorisedStep::Twist& f, std::span<double* const> tracks,
                 double* scratch, std::size_t n) {
  constexpr std::size_t kGroup = FactorisedStep::kGroup;
  std::size_t t = 0;
  for (; t + kGroup <= tracks.size(); t += kGroup) {
    twisted_group<kGroup, kProduct, kU>(e, f, tracks.data() + t, scratch, n);
  }
  for (; t < tracks.size(); ++t) twisted_group<1, kProduct, kU>(e, f, tracks.data() + t, scratch, n);
}

// The top-down sweep's multipliers and pivots of rows 1 to end - 1 (row 0 set).
// Where the rows repeat, the pivots settle to a fixed point; once one
// repeats, every following row with the same inputs repeats it too. Rows
// up to `same_until` - 1 are checked at once, as flat curves make them all alike.
// Unless every row's factors are asked for (the dividing solve reads them
// all), a run that repeats to the end is not written out: the sweep
// returns its first row (end if there is none), whose factors stand for
// the run's, and writes only the pivots it reads again.
template <bool kU>
std::size_t sweep_down(const Rows<kU>& e, double* m, double* p, double* r, std::size_t end, std::size_t same_until,
                bool every_pivot) {
  const auto& [lo, di, up] = e;
  for (std::size_t i = 1; i < end; ++i) {
    if (i >= 2 && same_bits(p[i - 1], p[i - 2]) && same_bits(lo[i], lo[i - 1]) && same_bits(di[i], di[i - 1]) &&
        same_bits(up[i - 1], up[i - 2])) {
      // Uniform rows repeat by construction, up to the last inside row.
      std::size_t last = i + 1;
      const std::size_t bytes = same_until > i ? (same_until - i) * sizeof(double) : 0;
      if (last < same_until &&
          (kU || (std::memcmp(lo.d + i, lo.d + i - 1, bytes) == 0 && std::memcmp(di.d + i, di.d + i - 1, bytes) == 0 &&
                  std::memcmp(up.d + i - 1, up.d + i - 2, bytes) == 0))) {
        last = same_until;
      }
      if (!every_pivot && last == end) {
        p[end - 1] = p[i - 1];
        m[i] = m[i - 1];
        r[i] = r[i - 1];
        return i;
      }
      std::fill(m + i, m + last, m[i - 1]);
      std::fill(p + i, p + last, p[i - 1]);
      std::fill(r + i, r + last, r[i - 1]);
      i = last - 1;
      continue;
    }
    // I's entries are -lower, -2 - diag and -upper; d - (-u) * m is d + u * m to the bit.
    m[i] = -lo[i] / p[i - 1];
    p[i] = (-2.0 - di[i]) + up[i - 1] * m[i];
    r[i] = 1.0 / p[i];
  }
  return end;
}

// The bottom-up sweep's, the mirror image: rows n - 2 down to end + 1 (row
// n - 1 set), repeated rows checked at once down to `same_from` + 1.
template <bool kU>
std::size_t sweep_up(const Rows<kU>& e, double* m, double* p, double* r, std::size_t n, std::size_t end,
              std::size_t same_from) {
  const auto& [lo, di, up] = e;
  for (std::size_t i = n - 1; i-- > end + 1;) {
    if (i + 2 < n && same_bits(p[i + 1], p[i + 2]) && same_bits(up[i], up[i + 1]) && same_bits(di[i], di[i + 1]) &&
        same_bits(lo[i + 1], lo[i + 2])) {
      std::size_t last = i;  // rows last..i repeat row i + 1
      if (i > same_from + 1) {
        const std::size_t first = same_from + 1;
        const std::size_t bytes = (i + 1 - first) * sizeof(double);
        if (kU || (std::memcmp(up.d + first, up.d + first + 1, bytes) == 0 &&
                   std::memcmp(di.d + first, di.d + first + 1, bytes) == 0 &&
                   std::memcmp(lo.d + first + 1, lo.d + first + 2, bytes) == 0)) {
          last = first;
        }
      }
      if (last == end + 1) {  // to the end: the run's last row stands for it
        p[last] = p[i + 1];
        m[i] = m[i + 1];
        r[i] = r[i + 1];
        return i;
      }
      std::fill(m + last, m + i + 1, m[i + 1]);
      std::fill(p + last, p + i + 1, p[i + 1]);
      std::fill(r + last, r + i + 1, r[i + 1]);
      i = last;
      continue;
    }
    m[i] = -up[i] / p[i + 1];
    p[i] = (-2.0 - di[i]) + lo[i + 1] * m[i];
    r[i] = 1.0 / p[i];
  }
  return end;
}

}  // namespace

void FactorisedStep::factorise(const Tridiagonal& matrix) {
  with_rows(matrix, [&](const auto& e) { factorise_rows(e, matrix.size()); });
}

template <class RowsView>
void FactorisedStep::factorise_rows(const RowsView& e, std::size_t n) {
  const auto& [lo, di, up] = e;
  double* m = multiplier_.data();
  double* p = pivot_.data();
  double* r = reciprocal_.data();
  p[0] = -2.0 - di[0];
  r[0] = 1.0 / p[0];
  if (form_ == SolveForm::Divide) {
    sweep_down(e, m, p, r, n, n - 1, true);
    return;
  }
  // The twist in the middle: n / 2 rows above it, the rest below.
  const std::size_t t = n / 2;
  p[n - 1] = -2.0 - di[n - 1];
  r[n - 1] = 1.0 / p[n - 1];
  top_from_ = sweep_down(e, m, p, r, t, t, false);
  bottom_to_ = sweep_up(e, m, p, r, n, t, t);
  m[t] = -lo[t] / p[t - 1];
  double twist_pivot = (-2.0 - di[t]) + up[t - 1] * m[t];
  twist_mult_ = 0.0;
  if (t + 1 < n) {
    twist_mult_ = -up[t] / p[t + 1];
    twist_pivot = twist_pivot + lo[t + 1] * twist_mult_;
  }
  p[t] = twist_pivot;
  twist_rec_ = 1.0 / twist_pivot;
  twist_ = t;
}

FactorisedStep::Twist FactorisedStep::twist() const {
  const double* m = multiplier_.data();
  const double* r = reciprocal_.data();
  return {m, r, twist_, twist_mult_, twist_rec_, top_from_, bottom_to_, m[top_from_], r[top_from_],
          m[bottom_to_], r[bottom_to_]};
}

namespace {

// I v_new = -v: the forward sweep on -v, then the back substitution.
template <bool kU>
void implicit_solve(const Rows<kU>& e, const double* mult, const double* piv, double* v, double* q, std::size_t n) {
  const auto& up = e.up;
  double carry = -v[0];
  q[0] = carry;
  for (std::size_t i = 1; i < n; ++i) {
    carry = -v[i] - mult[i] * carry;
    q[i] = carry;
  }
  carry = carry / piv[n - 1];
  v[n - 1] = carry;
  for (std::size_t i = n - 1; i > 0; --i) {
    carry = (q[i - 1] + carry * up[i - 1]) / piv[i - 1];
    v[i - 1] = carry;
  }
}

}  // namespace

void FactorisedStep::implicit_half_steps(const Tridiagonal& matrix, std::span<double* const> tracks) {
  const std::size_t n = matrix.size();
  with_rows(matrix, [&](const auto& e) {
    for (int half = 0; half < 2; ++half) {
      if (form_ == SolveForm::Divide) {
        for (double* v : tracks) implicit_solve(e, multiplier_.data(), pivot_.data(), v, scratch_.data(), n);
      } else {
        twisted_all<false>(e, twist(), tracks, scratch_.data(), n);
      }
    }
  });
}

void FactorisedStep::step(const Tridiagonal& matrix, std::span<double* const> tracks) {
  const std::size_t n = matrix.size();
  with_rows(matrix, [&](const auto& e) {
    if (form_ == SolveForm::Divide) {
      std::size_t t = 0;
      for (; t + kGroup <= tracks.size(); t += kGroup) {
        divide_group<kGroup>(e, multiplier_.data(), pivot_.data(), tracks.data() + t, scratch_.data(), n);
      }
      for (; t < tracks.size(); ++t) {
        divide_group<1>(e, multiplier_.data(), pivot_.data(), tracks.data() + t, scratch_.data(), n);
      }
    } else {
      twisted_all<true>(e, twist(), tracks, scratch_.data(), n);
    }
  });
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
