#pragma once
// The backtests' result: per track, the cashflows its events paid, as
// pyarrow record batches sent to py_state.set_stat("CASHFLOW", {...}).
#include "ledger/ledger.hpp"
#include "python_module/pyref.hpp"

namespace kestrum {

// Drains the ledger's cashflows into {track: RecordBatch(index: uint64,
// value: float64)}, keys ascending and rows in ascending event row, and
// sends it (even when empty); a failing set_stat is ignored. The batches
// refer to buffers they own, so they outlive the call. False with the
// Python exception set when a batch cannot be made (pyarrow missing, ...).
bool send_cashflow_batches(Ledger& ledger, PyObject* py_state);

}  // namespace kestrum
