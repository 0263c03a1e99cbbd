#pragma once
// The events_rb argument as an imported record batch: any object with
// __arrow_c_array__ (the Arrow PyCapsule interface), or else a
// pyarrow.RecordBatch exported through the C Data Interface.
#include <expected>

#include "common/pyexception.hpp"
#include "python_module/pyref.hpp"
#include "timetable/arrow_c.hpp"

namespace kestrum {

// TypeError for an object that is not a record batch, ValueError with the
// reader's text for a malformed one; an exception raised by the object's
// own export is passed on unchanged.
std::expected<arrow::RecordBatch, PyException> import_record_batch(PyObject* events_rb);

// The pyarrow route on its own, for producers without __arrow_c_array__.
std::expected<arrow::RecordBatch, PyException> import_pyarrow_record_batch(PyObject* events_rb);

// For a consumer that hands a foreign export on to a library that trusts
// its structs (the book passes events to pyarrow, which dereferences every
// pointer it is given): the producer's __arrow_c_array__() pair, checked
// whole (arrow::check_schema_tree, check_array_tree) and returned as it came; ValueError with
// what is wrong otherwise.
std::expected<PyRef, PyException> checked_array_export(PyObject* producer);

// The producer's __arrow_c_stream__() stream, moved into a stream capsule
// of our own that hands on the producer's schema and arrays only once each
// has passed the whole-tree check, and fails with EINVAL and the reason
// otherwise. The producer's first schema is checked here (ValueError).
std::expected<PyRef, PyException> checked_stream_export(PyObject* producer);

}  // namespace kestrum
