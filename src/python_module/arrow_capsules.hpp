#pragma once
// Capsules of the Arrow PyCapsule interface that own their struct. A
// consumer takes the struct by moving it out, which leaves its release
// null; whatever was not taken is released when the capsule dies.
#include <Python.h>

#include "timetable/arrow_c.hpp"

namespace kestrum {

inline constexpr const char* kSchemaCapsule = "arrow_schema";
inline constexpr const char* kArrayCapsule = "arrow_array";
inline constexpr const char* kStreamCapsule = "arrow_array_stream";

template <class Struct>
void delete_capsule_struct(PyObject* capsule, const char* name) {
  auto* held = static_cast<Struct*>(PyCapsule_GetPointer(capsule, name));
  if (held->release != nullptr) held->release(held);
  delete held;
}

inline void delete_schema_capsule(PyObject* capsule) { delete_capsule_struct<ArrowSchema>(capsule, kSchemaCapsule); }
inline void delete_array_capsule(PyObject* capsule) { delete_capsule_struct<ArrowArray>(capsule, kArrayCapsule); }
inline void delete_stream_capsule(PyObject* capsule) {
  delete_capsule_struct<ArrowArrayStream>(capsule, kStreamCapsule);
}

}  // namespace kestrum
