#pragma once
// The dataset's key names as Python strings, made once per module: a call
// looks up a handful of keys, and making each name anew (allocate, decode,
// hash, free) cost more than the lookup itself.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <string_view>

namespace kestrum {

class DatasetKeys {
 public:
  // 0, or -1 with an exception set; `clear` releases what was made.
  int init() {
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      strings_[k] = PyUnicode_InternFromString(kNames[k].data());  // literals: null-terminated
      if (strings_[k] == nullptr) return -1;
    }
    return 0;
  }
  void clear() {
    for (PyObject*& s : strings_) Py_CLEAR(s);
  }
  // The made string for `name` (borrowed), or null for a name not kept.
  PyObject* find(std::string_view name) const {
    for (std::size_t k = 0; k < kNames.size(); ++k) {
      if (name == kNames[k]) return strings_[k];
    }
    return nullptr;
  }

 private:
  // Views, so that a lookup compares lengths first rather than measure each name.
  static constexpr std::array<std::string_view, 19> kNames = {
      "BASE", "ASSETS", "PRICING_TS", "FIXED", "FLAGS", "MC", "PATHS", "SEED", "FD", "N_X",
      "MAX_X", "TIMESTEP", "TO_PRICING_TS", "DAMPING_STEPS", "HW", "MEANREV", "VOL", "BS", "ASSET",
  };
  std::array<PyObject*, kNames.size()> strings_{};
};

// Makes `keys` the ones the calling thread's lookups use while it lives; a
// nested scope restores the outer one.
class KeyScope {
 public:
  explicit KeyScope(const DatasetKeys* keys) : previous_(current_) { current_ = keys; }
  ~KeyScope() { current_ = previous_; }
  KeyScope(const KeyScope&) = delete;
  KeyScope& operator=(const KeyScope&) = delete;
  static const DatasetKeys* current() { return current_; }

 private:
  const DatasetKeys* previous_;
  static inline thread_local const DatasetKeys* current_ = nullptr;
};

}  // namespace kestrum
