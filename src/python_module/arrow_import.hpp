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

}  // namespace kestrum
