#include "python_module/readypaths_py.hpp"

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python_module/numpy_api.hpp"
#include "python_module/pycall.hpp"
#include "python_module/pyref.hpp"

#include <numpy/random/bitgen.h>

namespace kestrum {

namespace {

// 64-bit words from a NumPy bit generator, read through its C interface.
class BitgenWords final : public RandomWords {
 public:
  explicit BitgenWords(bitgen_t* bitgen) : bitgen_(bitgen) {}
  const void* bitgen() const { return bitgen_; }
  void fill(std::uint64_t* out, std::size_t n) override {
    auto* next = bitgen_->next_uint64;
    void* state = bitgen_->state;
    for (std::size_t i = 0; i < n; ++i) out[i] = next(state);
  }

 private:
  bitgen_t* bitgen_;
};

struct ReadyObject {
  PyObject_HEAD
  ReadyPaths* model;     // owned; null until _setup
  BitgenWords* words;    // owned; reads generator's bit generator
  PyObject* generator;   // numpy.random.Generator, keeps the bit generator alive
  PyObject* lock;        // the bit generator's lock, held while drawing
  PyObject* stats;       // dict of what set_stat received
};

ReadyObject* as_ready(PyObject* self) { return reinterpret_cast<ReadyObject*>(self); }

// Attribute names go in interned: the interpreter's attribute cache keeps the
// name it was asked with, and a fresh string per call would sit there.
PyObject* get_attr(PyObject* obj, const char* name) {
  PyRef key = PyRef::steal(PyUnicode_InternFromString(name));
  return key ? PyObject_GetAttr(obj, key.get()) : nullptr;
}

PyObject* call_no_args(PyObject* obj, const char* name) {
  PyRef key = PyRef::steal(PyUnicode_InternFromString(name));
  return key ? PyObject_CallMethodNoArgs(obj, key.get()) : nullptr;
}

// --- argument reading ------------------------------------------------------------------

std::optional<std::vector<double>> doubles_of(PyObject* seq, const char* what) {
  PyRef fast = PyRef::steal(PySequence_Fast(seq, what));
  if (!fast) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), i));
    if (v == -1.0 && PyErr_Occurred()) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

std::optional<std::string> text_of(PyObject* obj, const char* what) {
  if (!PyUnicode_Check(obj)) {
    PyErr_Format(PyExc_TypeError, "%s must be a str, not %.100s", what, Py_TYPE(obj)->tp_name);
    return std::nullopt;
  }
  return utf8_text(obj);
}

// (name, times, logs) as a curve: times rising strictly, as many logs.
std::optional<StateCurve> curve_of(PyObject* spec) {
  PyObject *name = nullptr, *times = nullptr, *logs = nullptr;
  if (!PyArg_ParseTuple(spec, "OOO:curve", &name, &times, &logs)) return std::nullopt;
  StateCurve curve;
  auto text = text_of(name, "curve name");
  auto t = doubles_of(times, "curve times must be a sequence");
  if (!text || !t) return std::nullopt;
  auto l = doubles_of(logs, "curve values must be a sequence");
  if (!l) return std::nullopt;
  bool rising = true;
  for (std::size_t i = 1; i < t->size(); ++i) rising = rising && (*t)[i] > (*t)[i - 1];
  if (t->empty() || t->size() != l->size() || !rising) {
    PyErr_SetString(PyExc_ValueError, "a curve needs rising times and as many values");
    return std::nullopt;
  }
  curve.name = std::move(*text);
  curve.times = std::move(*t);
  curve.logs = std::move(*l);
  return curve;
}

// Paths, antithetic flag and generator, common to both _setup methods.
bool not_set_up_yet(ReadyObject* self) {
  if (self->model == nullptr) return true;
  PyErr_SetString(PyExc_RuntimeError, "the path state is set up already");
  return false;
}

bool setup_common(ReadyObject* self, Py_ssize_t paths, int antithetic, PyObject* generator) {
  if (paths < 1 || (antithetic && paths % 2)) {
    PyErr_Format(PyExc_ValueError, "paths must be positive (and even when antithetic), got %zd", paths);
    return false;
  }
  PyRef bit_generator = PyRef::steal(get_attr(generator, "bit_generator"));
  if (!bit_generator) return false;
  PyRef capsule = PyRef::steal(get_attr(bit_generator.get(), "capsule"));
  if (!capsule) return false;
  auto* bitgen = static_cast<bitgen_t*>(PyCapsule_GetPointer(capsule.get(), "BitGenerator"));
  if (bitgen == nullptr) return false;
  PyRef lock = PyRef::steal(get_attr(bit_generator.get(), "lock"));
  if (!lock) return false;
  self->words = new BitgenWords(bitgen);
  Py_XSETREF(self->generator, Py_NewRef(generator));
  Py_XSETREF(self->lock, lock.release());
  return true;
}

bool check_set_up(ReadyObject* self) {
  if (self->model != nullptr) return true;
  PyErr_Format(PyExc_RuntimeError, "%.100s is not set up: its __init__ did not run", Py_TYPE(self)->tp_name);
  return false;
}

// Holds the bit generator's lock for as long as it lives; ok() is false with
// an exception set when it could not be taken.
class GeneratorLock {
 public:
  explicit GeneratorLock(PyObject* lock) : lock_(lock) {
    PyRef got = PyRef::steal(call_no_args(lock_, "acquire"));
    held_ = static_cast<bool>(got);
  }
  ~GeneratorLock() {
    if (!held_) return;
    // Released even while an exception is pending, which must survive.
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* pending = PyErr_GetRaisedException();
#else
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
#endif
    PyRef done = PyRef::steal(call_no_args(lock_, "release"));
    if (!done) PyErr_Clear();
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(pending);
#else
    PyErr_Restore(type, value, traceback);
#endif
  }
  GeneratorLock(const GeneratorLock&) = delete;
  GeneratorLock& operator=(const GeneratorLock&) = delete;
  bool ok() const { return held_; }

 private:
  PyObject* lock_;
  bool held_ = false;
};

PyObject* numpy_copy(const ValueArray& values) {
  npy_intp dims[1] = {static_cast<npy_intp>(values.size())};
  PyObject* out = PyArray_SimpleNew(1, dims, NPY_DOUBLE);
  if (out == nullptr) return nullptr;
  if (!values.empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(out)), values.data(), values.size() * sizeof(double));
  }
  return out;
}

bool read_time(PyObject* arg, double& x) {
  x = PyFloat_AsDouble(arg);
  return !(x == -1.0 && PyErr_Occurred());
}

template <class Body>
PyObject* guarded_method(Body&& body) noexcept {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_RuntimeError, e.what());
    return nullptr;
  }
}

// --- the two types' own methods ---------------------------------------------------------

PyObject* lognormal_setup(PyObject* self_obj, PyObject* args) {
  return guarded_method([&]() -> PyObject* {
    ReadyObject* self = as_ready(self_obj);
    if (!not_set_up_yet(self)) return nullptr;
    Py_ssize_t paths = 0;
    int antithetic = 0;
    PyObject *generator = nullptr, *base_spec = nullptr, *asset_specs = nullptr, *rho_spec = nullptr;
    if (!PyArg_ParseTuple(args, "npOOOO:_setup", &paths, &antithetic, &generator, &base_spec, &asset_specs,
                          &rho_spec)) {
      return nullptr;
    }
    auto base = curve_of(base_spec);
    if (!base) return nullptr;
    PyRef fast = PyRef::steal(PySequence_Fast(asset_specs, "assets must be a sequence"));
    if (!fast) return nullptr;
    std::vector<LognormalAsset> assets;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      PyObject *curve_spec = nullptr, *knots_spec = nullptr, *vols_spec = nullptr;
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast.get(), i), "OOO:asset", &curve_spec, &knots_spec,
                            &vols_spec)) {
        return nullptr;
      }
      auto curve = curve_of(curve_spec);
      if (!curve) return nullptr;
      auto knots = doubles_of(knots_spec, "knots must be a sequence");
      if (!knots) return nullptr;
      auto vols = doubles_of(vols_spec, "vols must be a sequence");
      if (!vols) return nullptr;
      bool rising = true;
      for (std::size_t k = 1; k < knots->size(); ++k) rising = rising && (*knots)[k] > (*knots)[k - 1];
      if (vols->size() != knots->size() + 1 || !rising) {
        PyErr_SetString(PyExc_ValueError, "an asset needs rising knots and one vol more than knots");
        return nullptr;
      }
      assets.push_back(LognormalAsset{std::move(*curve), std::move(*knots), std::move(*vols)});
    }
    auto rho = doubles_of(rho_spec, "correlation must be a sequence");
    if (!rho) return nullptr;
    if (assets.empty() || rho->size() != assets.size() * assets.size()) {
      PyErr_SetString(PyExc_ValueError, "one asset at least, and a correlation of assets x assets numbers");
      return nullptr;
    }
    if (!setup_common(self, paths, antithetic, generator)) return nullptr;
    auto model = LognormalModel::create(static_cast<std::size_t>(paths), antithetic != 0, *self->words,
                                        std::move(*base), std::move(assets), std::move(*rho));
    if (!model) {
      PyErr_SetString(PyExc_ValueError, model.error().c_str());
      return nullptr;
    }
    self->model = model->release();
    Py_RETURN_NONE;
  });
}

PyObject* hull_white_setup(PyObject* self_obj, PyObject* args) {
  return guarded_method([&]() -> PyObject* {
    ReadyObject* self = as_ready(self_obj);
    if (!not_set_up_yet(self)) return nullptr;
    Py_ssize_t paths = 0;
    int antithetic = 0;
    double a = 0.0, sigma = 0.0;
    PyObject *generator = nullptr, *curve_spec = nullptr, *short_rate = nullptr, *bond_specs = nullptr;
    if (!PyArg_ParseTuple(args, "npOOddOO:_setup", &paths, &antithetic, &generator, &curve_spec, &a, &sigma,
                          &short_rate, &bond_specs)) {
      return nullptr;
    }
    if (!(std::isfinite(a) && std::isfinite(sigma) && a >= 0.0 && sigma >= 0.0)) {
      PyErr_SetString(PyExc_ValueError, "mean_reversion and vol must be finite and not negative");
      return nullptr;
    }
    auto curve = curve_of(curve_spec);
    if (!curve) return nullptr;
    auto rate_name = text_of(short_rate, "short_rate");
    if (!rate_name) return nullptr;
    PyRef fast = PyRef::steal(PySequence_Fast(bond_specs, "bonds must be a sequence"));
    if (!fast) return nullptr;
    std::vector<std::pair<std::string, double>> bonds;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.get()); ++i) {
      PyObject* name = nullptr;
      double maturity = 0.0;
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(fast.get(), i), "Od:bond", &name, &maturity)) return nullptr;
      auto text = text_of(name, "bond name");
      if (!text) return nullptr;
      if (!(std::isfinite(maturity) && maturity >= 0.0)) {
        PyErr_SetString(PyExc_ValueError, "bond maturities must be finite and not negative");
        return nullptr;
      }
      bonds.emplace_back(std::move(*text), maturity);
    }
    if (!setup_common(self, paths, antithetic, generator)) return nullptr;
    auto model = HullWhiteModel::create(static_cast<std::size_t>(paths), antithetic != 0, *self->words,
                                        std::move(*curve), a, sigma, std::move(*rate_name), std::move(bonds));
    if (!model) {
      PyErr_SetString(PyExc_ValueError, model.error().c_str());
      return nullptr;
    }
    self->model = model->release();
    Py_RETURN_NONE;
  });
}

PyObject* ready_advance(PyObject* self_obj, PyObject* arg) {
  return guarded_method([&]() -> PyObject* {
    ReadyObject* self = as_ready(self_obj);
    double x = 0.0;
    if (!check_set_up(self) || !read_time(arg, x)) return nullptr;
    StateClaim claim(*self->model);
    if (!claim.ok()) {
      PyErr_SetString(PyExc_ValueError, busy_state_text(*self->model).c_str());
      return nullptr;
    }
    GeneratorLock lock(self->lock);
    if (!lock.ok()) return nullptr;
    if (auto* lognormal = dynamic_cast<LognormalModel*>(self->model)) {
      auto step = lognormal->advance_to(x);
      if (!step) {
        PyErr_SetString(PyExc_ValueError, step.error().c_str());
        return nullptr;
      }
      return PyFloat_FromDouble(*step);
    }
    auto step = static_cast<HullWhiteModel*>(self->model)->advance_to(x);
    if (!step) {
      PyErr_SetString(PyExc_ValueError, step.error().c_str());
      return nullptr;
    }
    if (!*step) return PyFloat_FromDouble(1.0);
    return numpy_copy(**step);
  });
}

PyObject* ready_get_value(PyObject* self_obj, PyObject* arg) {
  return guarded_method([&]() -> PyObject* {
    ReadyObject* self = as_ready(self_obj);
    if (!check_set_up(self)) return nullptr;
    if (!PyUnicode_Check(arg)) Py_RETURN_NONE;  // no asset has such a name
    auto name = utf8_text(arg);
    if (!name) return nullptr;
    StateClaim claim(*self->model);
    if (!claim.ok()) {
      PyErr_SetString(PyExc_ValueError, busy_state_text(*self->model).c_str());
      return nullptr;
    }
    std::optional<ValueArray> values;
    if (auto* lognormal = dynamic_cast<LognormalModel*>(self->model)) {
      values = lognormal->values(*name);
    } else {
      auto found = static_cast<HullWhiteModel*>(self->model)->values(*name);
      if (!found) {
        PyErr_SetString(PyExc_ValueError, found.error().c_str());
        return nullptr;
      }
      values = std::move(*found);
    }
    if (!values) Py_RETURN_NONE;
    return numpy_copy(*values);
  });
}

// Without the global lock another thread may replace the stats dict while
// this one reads it: the pointer is read and a reference taken under the
// object's own lock.
#if PY_VERSION_HEX >= 0x030D0000
#define KESTRUM_BEGIN_CRITICAL_SECTION(op) Py_BEGIN_CRITICAL_SECTION(op)
#define KESTRUM_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define KESTRUM_BEGIN_CRITICAL_SECTION(op) {
#define KESTRUM_END_CRITICAL_SECTION() }
#endif

PyRef stats_of(PyObject* self) {
  PyRef stats;
  KESTRUM_BEGIN_CRITICAL_SECTION(self);
  stats = PyRef::borrow(as_ready(self)->stats);
  KESTRUM_END_CRITICAL_SECTION();
  return stats;
}

PyObject* ready_set_stat(PyObject* self_obj, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_Format(PyExc_TypeError, "set_stat() takes 2 arguments (name, value), got %zd", nargs);
    return nullptr;
  }
  PyRef stats = stats_of(self_obj);
  if (PyDict_SetItem(stats.get(), args[0], args[1]) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* get_stats(PyObject* self, void*) { return stats_of(self).release(); }

int set_stats(PyObject* self, PyObject* value, void*) {
  if (value == nullptr || !PyDict_Check(value)) {
    PyErr_SetString(PyExc_TypeError, "stats must be a dict");
    return -1;
  }
  PyObject* old = nullptr;
  KESTRUM_BEGIN_CRITICAL_SECTION(self);
  old = as_ready(self)->stats;
  as_ready(self)->stats = Py_NewRef(value);
  KESTRUM_END_CRITICAL_SECTION();
  Py_DECREF(old);  // after the section: its finaliser may run any code
  return 0;
}

PyObject* get_time(PyObject* self, void*) {
  const ReadyPaths* model = as_ready(self)->model;
  return PyFloat_FromDouble(model == nullptr ? 0.0 : model->time());
}

PyObject* get_paths(PyObject* self, void*) {
  if (!check_set_up(as_ready(self))) return nullptr;
  return PyLong_FromSize_t(as_ready(self)->model->paths());
}

PyObject* get_antithetic(PyObject* self, void*) {
  if (!check_set_up(as_ready(self))) return nullptr;
  return PyBool_FromLong(as_ready(self)->model->antithetic());
}

// --- object lifetime -------------------------------------------------------------------------

PyObject* ready_new(PyTypeObject* type, PyObject*, PyObject*) {
  PyObject* self = type->tp_alloc(type, 0);
  if (self == nullptr) return nullptr;
  as_ready(self)->stats = PyDict_New();
  if (as_ready(self)->stats == nullptr) {
    Py_DECREF(self);
    return nullptr;
  }
  return self;
}

int ready_traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_ready(self)->generator);
  Py_VISIT(as_ready(self)->lock);
  Py_VISIT(as_ready(self)->stats);
  return 0;
}

int ready_clear(PyObject* self) {
  Py_CLEAR(as_ready(self)->stats);
  return 0;
}

void ready_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  PyObject_GC_UnTrack(self);
  ReadyObject* ready = as_ready(self);
  delete ready->model;
  ready->model = nullptr;
  delete ready->words;
  ready->words = nullptr;
  // The generator goes last: the bit generator's state lives in it.
  Py_CLEAR(ready->stats);
  Py_CLEAR(ready->lock);
  Py_CLEAR(ready->generator);
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char* kAdvanceDoc =
    "advance(x)\n--\n\nMoves every path to time x (years from the pricing time, not before the current time) and "
    "returns the discount factor over the step. A failed advance leaves the state as it was.";
constexpr const char* kGetValueDoc =
    "get_value(name)\n--\n\nThe values of `name` on every path at the current time (a float64 array), or None "
    "for a name this state does not simulate.";
constexpr const char* kSetStatDoc = "set_stat(name, value)\n--\n\nKeeps a statistic the engine sends in stats[name].";

PyMethodDef kLognormalMethods[] = {
    {"_setup", lognormal_setup, METH_VARARGS, "Called once by LognormalPaths.__init__ with checked arguments."},
    {"advance", ready_advance, METH_O, kAdvanceDoc},
    {"get_value", ready_get_value, METH_O, kGetValueDoc},
    {"set_stat", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ready_set_stat)), METH_FASTCALL,
     kSetStatDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyMethodDef kHullWhiteMethods[] = {
    {"_setup", hull_white_setup, METH_VARARGS, "Called once by HullWhitePaths.__init__ with checked arguments."},
    {"advance", ready_advance, METH_O, kAdvanceDoc},
    {"get_value", ready_get_value, METH_O, kGetValueDoc},
    {"set_stat", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(ready_set_stat)), METH_FASTCALL,
     kSetStatDoc},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kGetSets[] = {
    {"stats", get_stats, set_stats, "The statistics set_stat received, by name.", nullptr},
    {"time", get_time, nullptr, "The current time in years from the pricing time (0.0 at the start).", nullptr},
    {"paths", get_paths, nullptr, "The number of paths.", nullptr},
    {"antithetic", get_antithetic, nullptr, "Whether path 2i+1 takes the negated draws of path 2i.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kLognormalSlots[] = {
    {Py_tp_doc, const_cast<char*>("Correlated lognormal assets in C++: the base of kestrum.LognormalPaths.")},
    {Py_tp_new, reinterpret_cast<void*>(ready_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ready_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ready_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ready_clear)},
    {Py_tp_methods, kLognormalMethods},
    {Py_tp_getset, kGetSets},
    {0, nullptr},
};

PyType_Slot kHullWhiteSlots[] = {
    {Py_tp_doc, const_cast<char*>("A Hull-White short rate in C++: the base of kestrum.HullWhitePaths.")},
    {Py_tp_new, reinterpret_cast<void*>(ready_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(ready_dealloc)},
    {Py_tp_traverse, reinterpret_cast<void*>(ready_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(ready_clear)},
    {Py_tp_methods, kHullWhiteMethods},
    {Py_tp_getset, kGetSets},
    {0, nullptr},
};

PyType_Spec kLognormalSpec = {"_kestrum.NativeLognormalPaths", sizeof(ReadyObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, kLognormalSlots};
PyType_Spec kHullWhiteSpec = {"_kestrum.NativeHullWhitePaths", sizeof(ReadyObject), 0,
                              Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_HAVE_GC, kHullWhiteSlots};

// True when `type` resolves `name` to what `base` defines.
bool keeps_method(PyTypeObject* type, PyTypeObject* base, const char* name) {
  if (type == base) return true;
  PyRef mine = PyRef::steal(get_attr(reinterpret_cast<PyObject*>(type), name));
  PyRef theirs = PyRef::steal(get_attr(reinterpret_cast<PyObject*>(base), name));
  if (!mine || !theirs) {
    PyErr_Clear();
    return false;
  }
  return mine.get() == theirs.get();
}

}  // namespace

int create_ready_path_types(PyObject* module, ModuleState& state) {
  state.lognormal_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kLognormalSpec, nullptr));
  if (state.lognormal_type == nullptr) return -1;
  state.hull_white_type = reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &kHullWhiteSpec, nullptr));
  if (state.hull_white_type == nullptr) return -1;
  if (PyModule_AddObjectRef(module, "NativeLognormalPaths", reinterpret_cast<PyObject*>(state.lognormal_type)) < 0) {
    return -1;
  }
  return PyModule_AddObjectRef(module, "NativeHullWhitePaths", reinterpret_cast<PyObject*>(state.hull_white_type));
}

ReadyPaths* ready_paths(const ModuleState& state, PyObject* py_state) {
  for (PyTypeObject* base : {state.lognormal_type, state.hull_white_type}) {
    if (base == nullptr || !PyObject_TypeCheck(py_state, base)) continue;
    ReadyObject* self = as_ready(py_state);
    if (self->model == nullptr) return nullptr;
    PyTypeObject* type = Py_TYPE(py_state);
    if (!keeps_method(type, base, "advance") || !keeps_method(type, base, "get_value")) return nullptr;
    return self->model;
  }
  return nullptr;
}

const void* ready_paths_stream(PyObject* py_state) {
  ReadyObject* self = as_ready(py_state);
  return self->words != nullptr ? self->words->bitgen() : nullptr;
}

std::string moved_state_text(const ReadyPaths& model) {
  return "this " + std::string(model.kind()) + " has already moved to " + float_repr(model.time()) +
         " years: a path state serves one valuation, from the pricing time; make a fresh one for each valuation "
         "(the same seed gives the same paths)";
}

std::string busy_state_text(const ReadyPaths& model) {
  return "this " + std::string(model.kind()) +
         " is in use on another thread: a path state serves one valuation; make a fresh one for each valuation "
         "(the same seed gives the same paths)";
}

LockedReadyPaths::LockedReadyPaths(ReadyPaths& model, PyObject* py_state)
    : model_(model), lock_(as_ready(py_state)->lock) {}

std::expected<PathState::Step, ModelError> LockedReadyPaths::advance(double x) {
  GeneratorLock lock(lock_);
  if (!lock.ok()) {
    return std::unexpected(ModelError::message("the random generator's lock failed: " + PyException::fetch().render()));
  }
  return model_.advance(x);
}

}  // namespace kestrum
