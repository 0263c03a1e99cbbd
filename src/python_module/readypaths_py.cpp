#include "python_module/readypaths_py.hpp"

#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python_module/interrupts.hpp"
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
  // Owned; null until _setup. Set once, after the fields below, and read
  // through model_of: on a free-threaded interpreter a state may be used by
  // one thread while another sets it up.
  ReadyPaths* model;
  BitgenWords* words;       // owned; reads bit_generator's state
  PyObject* bit_generator;  // the numpy BitGenerator whose state words reads
  PyObject* lock;           // its lock, held while drawing
  PyObject* stats;          // dict of what set_stat received
};

ReadyObject* as_ready(PyObject* self) { return reinterpret_cast<ReadyObject*>(self); }

ReadyPaths* model_of(ReadyObject* self) {
  return std::atomic_ref<ReadyPaths*>(self->model).load(std::memory_order_acquire);
}

// Without the global lock another thread may use the object meanwhile: what
// must be read or written together is, under the object's own lock.
#if PY_VERSION_HEX >= 0x030D0000
#define KESTRUM_BEGIN_CRITICAL_SECTION(op) Py_BEGIN_CRITICAL_SECTION(op)
#define KESTRUM_END_CRITICAL_SECTION() Py_END_CRITICAL_SECTION()
#else
#define KESTRUM_BEGIN_CRITICAL_SECTION(op) {
#define KESTRUM_END_CRITICAL_SECTION() }
#endif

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

// The items of a sequence argument in a tuple, or a list of our own, that
// holds each: converting one runs Python code (__float__), which may change
// the caller's list.
PyRef items_of(PyObject* seq, const char* what) {
  PyRef fast = PyRef::steal(PySequence_Fast(seq, what));
  if (fast && fast.get() == seq && PyList_Check(seq)) return PyRef::steal(PyList_AsTuple(seq));
  return fast;
}

std::optional<std::vector<double>> doubles_of(PyObject* seq, const char* what) {
  PyRef items = items_of(seq, what);
  if (!items) return std::nullopt;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.get());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double v = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(items.get(), i));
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

// A Hull-White volatility: a number, or a (times, vols) pair of a piecewise
// constant one (times above 0 and rising strictly, one vol more than times),
// every vol finite and not negative.
std::optional<HullWhiteVol> hull_white_vol_of(PyObject* spec) {
  HullWhiteVol vol;
  if (!PyTuple_Check(spec)) {
    const double sigma = PyFloat_AsDouble(spec);
    if (sigma == -1.0 && PyErr_Occurred()) return std::nullopt;
    vol.vols.push_back(sigma);
  } else {
    PyObject *times = nullptr, *vols = nullptr;
    if (!PyArg_ParseTuple(spec, "OO:vol", &times, &vols)) return std::nullopt;
    auto t = doubles_of(times, "vol times must be a sequence");
    if (!t) return std::nullopt;
    auto v = doubles_of(vols, "vols must be a sequence");
    if (!v) return std::nullopt;
    bool rising = true;
    for (std::size_t i = 0; i < t->size(); ++i) {
      rising = rising && std::isfinite((*t)[i]) && (*t)[i] > (i == 0 ? 0.0 : (*t)[i - 1]);
    }
    if (v->size() != t->size() + 1 || !rising) {
      PyErr_SetString(PyExc_ValueError, "a piecewise vol needs times above 0, rising, and one vol more than times");
      return std::nullopt;
    }
    vol.times = std::move(*t);
    vol.vols = std::move(*v);
  }
  for (double sigma : vol.vols) {
    if (!(std::isfinite(sigma) && sigma >= 0.0)) {
      PyErr_SetString(PyExc_ValueError, "vol must be finite and not negative");
      return std::nullopt;
    }
  }
  return vol;
}

// --- set-up ----------------------------------------------------------------------------

constexpr const char* kSetUpAlready = "the path state is set up already";

bool not_set_up_yet(ReadyObject* self) {
  if (model_of(self) == nullptr) return true;
  PyErr_SetString(PyExc_RuntimeError, kSetUpAlready);
  return false;
}

bool check_paths(Py_ssize_t paths, int antithetic) {
  if (paths >= 1 && !(antithetic && paths % 2)) return true;
  PyErr_Format(PyExc_ValueError, "paths must be positive (and even when antithetic), got %zd", paths);
  return false;
}

// What a state draws with: the generator's bit generator, held by the state
// itself (a Generator subclass may hand out a new one at each read, freed
// as soon as it is dropped), its C interface and its lock.
struct Drawing {
  PyRef bit_generator;
  PyRef lock;
  std::unique_ptr<BitgenWords> words;
};

std::optional<Drawing> drawing_of(PyObject* generator) {
  Drawing out;
  out.bit_generator = PyRef::steal(get_attr(generator, "bit_generator"));
  if (!out.bit_generator) return std::nullopt;
  PyRef capsule = PyRef::steal(get_attr(out.bit_generator.get(), "capsule"));
  if (!capsule) return std::nullopt;
  auto* bitgen = static_cast<bitgen_t*>(PyCapsule_GetPointer(capsule.get(), "BitGenerator"));
  if (bitgen == nullptr) return std::nullopt;
  out.lock = PyRef::steal(get_attr(out.bit_generator.get(), "lock"));
  if (!out.lock) return std::nullopt;
  out.words = std::make_unique<BitgenWords>(bitgen);
  return out;
}

// Installs what one _setup made, unless the state was set up meanwhile (by
// a call its own arguments made while they were read, or on another
// thread): then that call's stays, and this one is refused. Nothing here
// runs Python code, so the section is not given up halfway.
bool install(PyObject* self_obj, Drawing drawing, std::unique_ptr<ReadyPaths> model) {
  ReadyObject* self = as_ready(self_obj);
  bool installed = false;
  KESTRUM_BEGIN_CRITICAL_SECTION(self_obj);
  if (model_of(self) == nullptr) {
    self->bit_generator = drawing.bit_generator.release();
    self->lock = drawing.lock.release();
    self->words = drawing.words.release();
    std::atomic_ref<ReadyPaths*>(self->model).store(model.release(), std::memory_order_release);
    installed = true;
  }
  KESTRUM_END_CRITICAL_SECTION();
  if (!installed) PyErr_SetString(PyExc_RuntimeError, kSetUpAlready);
  return installed;
}

// The model, or null with RuntimeError set.
ReadyPaths* set_up_model(ReadyObject* self) {
  ReadyPaths* model = model_of(self);
  if (model == nullptr) {
    PyErr_Format(PyExc_RuntimeError, "%.100s is not set up: its __init__ did not run", Py_TYPE(self)->tp_name);
  }
  return model;
}

// Holds the bit generator's lock until release() or the end of its life;
// ok() is false with an exception set when it could not be taken.
class GeneratorLock {
 public:
  explicit GeneratorLock(PyObject* lock) : lock_(lock) {
    PyRef got = PyRef::steal(call_no_args(lock_, "acquire"));
    held_ = static_cast<bool>(got);
  }
  // False with the exception set when the release raised.
  bool release() {
    held_ = false;
    return static_cast<bool>(PyRef::steal(call_no_args(lock_, "release")));
  }
  // On a failure's way out: the pending exception survives the release,
  // unless the release is interrupted, when the KeyboardInterrupt takes its
  // place.
  ~GeneratorLock() {
    if (!held_) return;
    std::optional<PyException> pending;
    if (PyErr_Occurred()) pending = PyException::fetch();
    if (release() || PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
      if (pending && !PyErr_Occurred()) std::move(*pending).restore();
      return;
    }
    PyErr_Clear();
    if (pending) std::move(*pending).restore();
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
  } catch (PythonInterrupt& interrupt) {
    std::move(interrupt.exception).restore();
    return nullptr;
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
    if (!check_paths(paths, antithetic)) return nullptr;
    auto base = curve_of(base_spec);
    if (!base) return nullptr;
    PyRef items = items_of(asset_specs, "assets must be a sequence");
    if (!items) return nullptr;
    std::vector<LognormalAsset> assets;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      PyObject *curve_spec = nullptr, *knots_spec = nullptr, *vols_spec = nullptr;
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "OOO:asset", &curve_spec, &knots_spec,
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
    auto drawing = drawing_of(generator);
    if (!drawing) return nullptr;
    auto model = LognormalModel::create(static_cast<std::size_t>(paths), antithetic != 0, *drawing->words,
                                        std::move(*base), std::move(assets), std::move(*rho));
    if (!model) {
      PyErr_SetString(PyExc_ValueError, model.error().c_str());
      return nullptr;
    }
    if (!install(self_obj, std::move(*drawing), std::move(*model))) return nullptr;
    Py_RETURN_NONE;
  });
}

PyObject* hull_white_setup(PyObject* self_obj, PyObject* args) {
  return guarded_method([&]() -> PyObject* {
    ReadyObject* self = as_ready(self_obj);
    if (!not_set_up_yet(self)) return nullptr;
    Py_ssize_t paths = 0;
    int antithetic = 0;
    double a = 0.0;
    PyObject *generator = nullptr, *curve_spec = nullptr, *vol_spec = nullptr, *short_rate = nullptr,
             *bond_specs = nullptr;
    if (!PyArg_ParseTuple(args, "npOOdOOO:_setup", &paths, &antithetic, &generator, &curve_spec, &a, &vol_spec,
                          &short_rate, &bond_specs)) {
      return nullptr;
    }
    if (!(std::isfinite(a) && a >= 0.0)) {
      PyErr_SetString(PyExc_ValueError, "mean_reversion must be finite and not negative");
      return nullptr;
    }
    if (!check_paths(paths, antithetic)) return nullptr;
    auto curve = curve_of(curve_spec);
    if (!curve) return nullptr;
    auto vol = hull_white_vol_of(vol_spec);
    if (!vol) return nullptr;
    auto rate_name = text_of(short_rate, "short_rate");
    if (!rate_name) return nullptr;
    PyRef items = items_of(bond_specs, "bonds must be a sequence");
    if (!items) return nullptr;
    std::vector<std::pair<std::string, double>> bonds;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(items.get()); ++i) {
      PyObject* name = nullptr;
      double maturity = 0.0;
      if (!PyArg_ParseTuple(PySequence_Fast_GET_ITEM(items.get(), i), "Od:bond", &name, &maturity)) return nullptr;
      auto text = text_of(name, "bond name");
      if (!text) return nullptr;
      if (!(std::isfinite(maturity) && maturity >= 0.0)) {
        PyErr_SetString(PyExc_ValueError, "bond maturities must be finite and not negative");
        return nullptr;
      }
      bonds.emplace_back(std::move(*text), maturity);
    }
    auto drawing = drawing_of(generator);
    if (!drawing) return nullptr;
    auto model = HullWhiteModel::create(static_cast<std::size_t>(paths), antithetic != 0, *drawing->words,
                                        std::move(*curve), a, std::move(*vol), std::move(*rate_name),
                                        std::move(bonds));
    if (!model) {
      PyErr_SetString(PyExc_ValueError, model.error().c_str());
      return nullptr;
    }
    if (!install(self_obj, std::move(*drawing), std::move(*model))) return nullptr;
    Py_RETURN_NONE;
  });
}

// The discount factor, or the bonds' step values, over a move to x.
PyObject* advanced(ReadyPaths& model, double x) {
  if (auto* lognormal = dynamic_cast<LognormalModel*>(&model)) {
    auto step = lognormal->advance_to(x);
    if (!step) {
      PyErr_SetString(PyExc_ValueError, step.error().c_str());
      return nullptr;
    }
    return PyFloat_FromDouble(*step);
  }
  auto step = static_cast<HullWhiteModel&>(model).advance_to(x);
  if (!step) {
    PyErr_SetString(PyExc_ValueError, step.error().c_str());
    return nullptr;
  }
  if (!*step) return PyFloat_FromDouble(1.0);
  return numpy_copy(**step);
}

PyObject* ready_advance(PyObject* self_obj, PyObject* arg) {
  return guarded_method([&]() -> PyObject* {
    ReadyPaths* model = set_up_model(as_ready(self_obj));
    double x = 0.0;
    if (model == nullptr || !read_time(arg, x)) return nullptr;
    StateClaim claim(*model);
    if (!claim.ok()) {
      PyErr_SetString(PyExc_ValueError, busy_state_text(*model).c_str());
      return nullptr;
    }
    GeneratorLock lock(as_ready(self_obj)->lock);
    if (!lock.ok()) return nullptr;
    PyRef result = PyRef::steal(advanced(*model, x));
    if (!result) return nullptr;
    if (!lock.release()) return nullptr;
    return result.release();
  });
}

PyObject* ready_get_value(PyObject* self_obj, PyObject* arg) {
  return guarded_method([&]() -> PyObject* {
    ReadyPaths* model = set_up_model(as_ready(self_obj));
    if (model == nullptr) return nullptr;
    if (!PyUnicode_Check(arg)) Py_RETURN_NONE;  // no asset has such a name
    auto name = utf8_text(arg);
    if (!name) return nullptr;
    StateClaim claim(*model);
    if (!claim.ok()) {
      PyErr_SetString(PyExc_ValueError, busy_state_text(*model).c_str());
      return nullptr;
    }
    std::optional<ValueArray> values;
    if (auto* lognormal = dynamic_cast<LognormalModel*>(model)) {
      values = lognormal->values(*name);
    } else {
      auto found = static_cast<HullWhiteModel*>(model)->values(*name);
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

// Another thread may replace the stats dict while this one reads it: the
// pointer is read and a reference taken under the object's own lock.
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
  const ReadyPaths* model = model_of(as_ready(self));
  return PyFloat_FromDouble(model == nullptr ? 0.0 : model->time());
}

PyObject* get_paths(PyObject* self, void*) {
  const ReadyPaths* model = set_up_model(as_ready(self));
  return model == nullptr ? nullptr : PyLong_FromSize_t(model->paths());
}

PyObject* get_antithetic(PyObject* self, void*) {
  const ReadyPaths* model = set_up_model(as_ready(self));
  return model == nullptr ? nullptr : PyBool_FromLong(model->antithetic());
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
  Py_VISIT(as_ready(self)->bit_generator);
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
  // The bit generator goes last: words read its state.
  Py_CLEAR(ready->stats);
  Py_CLEAR(ready->lock);
  Py_CLEAR(ready->bit_generator);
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
  // Each lookup is checked before the next: the interpreter must not be
  // called with an error pending (3.11 drops it, an interrupt included).
  PyRef mine = PyRef::steal(get_attr(reinterpret_cast<PyObject*>(type), name));
  if (!mine) {
    clear_pending();  // a lookup interrupted is not an answer
    return false;
  }
  PyRef theirs = PyRef::steal(get_attr(reinterpret_cast<PyObject*>(base), name));
  if (!theirs) {
    clear_pending();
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
    ReadyPaths* model = model_of(as_ready(py_state));
    if (model == nullptr) return nullptr;
    PyTypeObject* type = Py_TYPE(py_state);
    if (!keeps_method(type, base, "advance") || !keeps_method(type, base, "get_value")) return nullptr;
    return model;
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

namespace {

std::string lock_failure_text(const PyException& failure) {
  return "the random generator's lock failed: " + failure.render();
}

}  // namespace

std::expected<PathState::Step, ModelError> LockedReadyPaths::advance(double x) {
  GeneratorLock lock(lock_);
  if (!lock.ok()) return std::unexpected(ModelError::message(lock_failure_text(fetch_pending())));
  auto step = model_.advance(x);
  if (!lock.release()) return std::unexpected(ModelError::message(lock_failure_text(fetch_pending())));
  return step;
}

namespace {

// After a failed call to the lock, attached: its exception as the
// contract's error text, or, for a KeyboardInterrupt, kept for the calling
// thread to raise.
std::string lock_failed(WorkerInterrupt& interrupt) {
  PyException failure = PyException::fetch();
  if (PyErr_GivenExceptionMatches(failure.value(), PyExc_KeyboardInterrupt)) {
    interrupt.keep(std::move(failure));
    return "KeyboardInterrupt";
  }
  try {
    return lock_failure_text(failure);
  } catch (PythonInterrupt& raised) {  // by the failure's str()
    interrupt.keep(std::move(raised.exception));
    return "KeyboardInterrupt";
  }
}

// One try at the lock, of up to `seconds`: whether it was taken, or the
// failure's text.
std::expected<bool, std::string> try_lock(PyObject* lock, double seconds, WorkerInterrupt& interrupt) {
  PyRef name = PyRef::steal(PyUnicode_InternFromString("acquire"));
  PyRef timeout = PyRef::steal(PyFloat_FromDouble(seconds));
  PyRef got = name && timeout
                  ? PyRef::steal(PyObject_CallMethodObjArgs(lock, name.get(), Py_True, timeout.get(), nullptr))
                  : PyRef();
  const int taken = got ? PyObject_IsTrue(got.get()) : -1;
  if (taken < 0) return std::unexpected(lock_failed(interrupt));
  return taken == 1;
}

}  // namespace

std::expected<double, std::string> value_on_worker(
    ReadyPaths& model, PyObject* py_state, WorkerThreadState& thread, InterruptPoll& stop, double poll_seconds,
    WorkerInterrupt& interrupt, const std::function<std::expected<double, std::string>(PathState&)>& valuation) {
  StateClaim claim(model);
  if (!claim.ok()) return std::unexpected(busy_state_text(model));
  // Another thread may have moved it since the book chose it for a worker.
  if (model.time() != 0.0) return std::unexpected(moved_state_text(model));
  PyObject* lock = as_ready(py_state)->lock;
  for (;;) {
    auto taken = thread.attached([&] { return try_lock(lock, poll_seconds, interrupt); });
    if (!taken) return std::unexpected(std::move(taken).error());
    if (*taken) break;
    stop.poll();
  }
  // Let go however the valuation ends.
  struct Held {
    WorkerThreadState& thread;
    PyObject* lock;
    WorkerInterrupt& interrupt;
    bool held = true;
    // The failure's text when the release raised.
    std::optional<std::string> release() {
      held = false;
      return thread.attached([&]() -> std::optional<std::string> {
        if (PyRef::steal(call_no_args(lock, "release"))) return std::nullopt;
        return lock_failed(interrupt);
      });
    }
    // On the way out of a stop: the book raises what stopped it, or the
    // release's interrupt; any other failure of the release is dropped.
    ~Held() {
      if (!held) return;
      thread.attached([&] {
        if (PyRef::steal(call_no_args(lock, "release"))) return;
        if (PyErr_ExceptionMatches(PyExc_KeyboardInterrupt)) {
          interrupt.keep(PyException::fetch());
        } else {
          PyErr_Clear();
        }
      });
    }
  } held{thread, lock, interrupt};
  auto price = valuation(model);
  if (auto failed = held.release()) return std::unexpected(std::move(*failed));
  return price;
}

}  // namespace kestrum
