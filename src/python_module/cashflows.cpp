/*
 * Drains the ledger's recorded cashflows and hands them to Python as a dict of pyarrow record
 * batches keyed by track. send_cashflow_batches sorts the tracks, then sorts each track's rows by
 * event row and keeps each row's first value. It builds one two-column batch per track:
 * record_batch wraps the exported Arrow structs in the two PyCapsules of the Arrow C interface. It
 * then asks pyarrow.RecordBatch to import them. The finished dict goes to set_stat under
 * "CASHFLOW".
 */
#include "python_module/cashflows.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "common/errors.hpp"
#include "python_module/arrow_capsules.hpp"
#include "python_module/stats.hpp"
#include "timetable/arrow_c.hpp"

namespace kestrum {

namespace {

// The two capsules of the Arrow PyCapsule interface, each owning its struct.
bool make_capsules(std::vector<arrow::ExportColumn> columns, PyRef& schema_capsule, PyRef& array_capsule) {
  auto schema = std::make_unique<ArrowSchema>();
  auto array = std::make_unique<ArrowArray>();
  arrow::export_record_batch(std::move(columns), schema.get(), array.get());
  // From here on the capsules (or, failing them, the structs) release.
  auto release_both = [&] {
    if (schema && schema->release) schema->release(schema.get());
    if (array && array->release) array->release(array.get());
  };
  schema_capsule = PyRef::steal(PyCapsule_New(schema.get(), kSchemaCapsule, delete_schema_capsule));
  if (!schema_capsule) {
    release_both();
    return false;
  }
  // The schema capsule now owns the struct, so if the array capsule fails below, release_both
  // frees only the array and the capsule's destructor frees the schema.
  schema.release();
  array_capsule = PyRef::steal(PyCapsule_New(array.get(), kArrayCapsule, delete_array_capsule));
  if (!array_capsule) {
    release_both();
    return false;
  }
  array.release();
  return true;
}

PyRef record_batch(PyObject* batch_type, std::vector<arrow::ExportColumn> columns) {
  PyRef schema_capsule, array_capsule;
  if (!make_capsules(std::move(columns), schema_capsule, array_capsule)) return {};
  // pyarrow takes over both structs through the capsules; an empty PyRef means the call raised.
  return PyRef::steal(
      PyObject_CallMethod(batch_type, "_import_from_c_capsule", "OO", schema_capsule.get(), array_capsule.get()));
}

}  // namespace

bool send_cashflow_batches(Ledger& ledger, PyObject* py_state) {
  CashflowMap cashflows = ledger.take_cashflows();
  std::vector<TrackIndex> tracks;
  tracks.reserve(cashflows.size());
  for (const auto& entry : cashflows) tracks.push_back(entry.first);
  // Sorting the track keys makes the dict's insertion order ascending, whatever order the
  // CashflowMap iterates in.
  std::sort(tracks.begin(), tracks.end());

  PyRef batches = PyRef::steal(PyDict_New());
  if (!batches) return false;
  PyRef batch_type;
  // pyarrow is imported only when there is at least one batch to build, so an empty result is sent
  // even without pyarrow installed.
  if (!tracks.empty()) {
    PyRef pyarrow = PyRef::steal(PyImport_ImportModule("pyarrow"));
    if (!pyarrow) return false;
    batch_type = PyRef::steal(PyObject_GetAttrString(pyarrow.get(), "RecordBatch"));
    if (!batch_type) return false;
  }
  for (const TrackIndex track : tracks) {
    const auto& recorded = cashflows.at(track);
    std::vector<std::pair<EventRow, double>> rows;
    rows.reserve(recorded.size());
    for (const auto& [row, values] : recorded) {
      if (values.empty()) throw InternalFailure("a recorded cashflow holds no value");
      // Only the first value of each recorded cashflow goes into the batch.
      rows.emplace_back(row, values[0]);
    }
    // Orders rows by event row alone, e.g. rows 7, 2, 5 become 2, 5, 7 with their values carried
    // along.
    std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::uint64_t> index(rows.size());
    std::vector<double> value(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      index[i] = rows[i].first;
      value[i] = rows[i].second;
    }
    std::vector<arrow::ExportColumn> columns;
    columns.push_back({"index", std::move(index)});
    columns.push_back({"value", std::move(value)});
    PyRef batch = record_batch(batch_type.get(), std::move(columns));
    if (!batch) return false;
    PyRef key = PyRef::steal(PyLong_FromUnsignedLongLong(track));
    if (!key || PyDict_SetItem(batches.get(), key.get(), batch.get()) < 0) return false;
  }
  set_stat(py_state, "CASHFLOW", batches.get());
  return true;
}

}  // namespace kestrum
