#include "model/fdengine.hpp"

#include <cmath>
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

void multiply_tridiagonal(const Tridiagonal& m, const double* v, double* q) {
  const std::size_t n = m.size();
  const double* lo = m.lower.data();
  const double* di = m.diag.data();
  const double* up = m.upper.data();
  q[0] = di[0] * v[0] + up[0] * v[1];
  for (std::size_t i = 1; i + 1 < n; ++i) q[i] = up[i] * v[i + 1] + (di[i] * v[i] + lo[i] * v[i - 1]);
  q[n - 1] = lo[n - 1] * v[n - 2] + di[n - 1] * v[n - 1];
}

void FactorisedStep::factorise(const Tridiagonal& e) {
  const std::size_t n = e.size();
  for (std::size_t i = 0; i < n; ++i) {
    implicit_.lower[i] = -e.lower[i];
    implicit_.diag[i] = -2.0 - e.diag[i];
    implicit_.upper[i] = -e.upper[i];
  }
  pivot_[0] = implicit_.diag[0];
  for (std::size_t i = 1; i < n; ++i) {
    multiplier_[i] = implicit_.lower[i] / pivot_[i - 1];
    pivot_[i] = implicit_.diag[i] - implicit_.upper[i - 1] * multiplier_[i];
  }
}

void FactorisedStep::step(const Tridiagonal& e, double* v) {
  const std::size_t n = e.size();
  double* q = scratch_.data();
  multiply_tridiagonal(e, v, q);
  const double* mult = multiplier_.data();
  const double* d = pivot_.data();
  const double* up = implicit_.upper.data();
  for (std::size_t i = 1; i < n; ++i) q[i] = q[i] - mult[i] * q[i - 1];
  v[n - 1] = q[n - 1] / d[n - 1];
  for (std::size_t i = n - 1; i > 0; --i) v[i - 1] = (q[i - 1] - v[i] * up[i - 1]) / d[i - 1];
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

std::expected<std::int64_t, ModelError> check_grid_settings(const FdSettings& fd, const Timetable& timetable) {
  if (fd.n_x == 0) return std::unexpected(unusable("FD N_X is 0; it needs at least 1 (3 nodes)"));
  if (fd.max_x == 0.0 || !std::isfinite(fd.max_x)) {
    return std::unexpected(unusable("FD MAX_X is " + format_float(fd.max_x) + "; it must be finite and not 0"));
  }
  const std::int64_t g = timestep_ms(fd.timestep);
  if (!std::isfinite(fd.timestep) || g < 1) {
    return std::unexpected(unusable("FD TIMESTEP is " + format_float(fd.timestep) +
                                    " years; it must be finite and at least 1 ms once converted"));
  }
  if (timetable.event_count() == 0) return std::unexpected(unusable("the timetable has no events"));
  // The nodes, two step matrices and the factorisation: ten arrays of n.
  check_allocatable(fd.n_points, 10 * sizeof(double));
  for (std::size_t row = 0; row < timetable.event_count(); ++row) {
    if (timetable.time_is_null(row)) {
      return std::unexpected(ModelError::AtEvent{timetable.describe_event(row), "No event time"});
    }
  }
  return g;
}

namespace fd_detail {

std::expected<ValueArray, ModelError> unit_values(const FdGrid& grid, const Timetable& timetable, std::size_t row,
                                                  double quantity) {
  const Unit& unit = timetable.event_unit(row);
  if (const auto* track = std::get_if<Unit::Track>(&unit.v)) {
    KESTRUM_TRY(const ValueArray& source, grid.ledger.get_track(track->index));
    ValueArray values = ValueArray::uninitialized(source.size());
    for (std::size_t i = 0; i < source.size(); ++i) values[i] = quantity * source[i];
    return values;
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
