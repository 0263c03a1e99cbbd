#pragma once
// Hands selected parts of the final ledger to py_state.set_stat.
#include <cstdint>
#include <expected>

#include "common/errors.hpp"
#include "ledger/ledger.hpp"
#include "model/montecarlo.hpp"
#include "python_module/pyref.hpp"

namespace kestrum {

// PV_VEC (bit 1, a copy of track 0), CHOICES (bit 2) and CASHFLOW (bit 8),
// in that order. Choice and cashflow buffers are handed over, not copied; a
// failing set_stat is ignored. Dictionaries are built in ascending key order.
std::expected<void, ModelError> send_statistics(std::uint32_t flags, Ledger& ledger, PyObject* py_state,
                                                PyTypeObject* holder_type);

// EXERCISE: a dict of what a regression exercise adds to the price (its
// standard error, the policy, the dual bound).
void send_exercise(const ExerciseReport& report, double price, PyObject* py_state);

// py_state.set_stat(name, value); any exception is discarded.
void set_stat(PyObject* py_state, const char* name, PyObject* value);

}  // namespace kestrum
