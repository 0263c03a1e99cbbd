// Test hooks for the dataset area: the typed getters, the settings readers
// (records come back as dicts) and the four curve lookups.
#include "testing_hooks.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "model/market.hpp"
#include "python_module/boundary.hpp"
#include "python_module/pycall.hpp"
#include "python_module/settings_reader.hpp"

namespace kestrum::testing {

namespace {

// Sets a TypeError with the given text and returns null, so a hook can reject a bad call in a
// single return statement.
PyObject* usage(const char* text) {
  PyErr_SetString(PyExc_TypeError, text);
  return nullptr;
}

// Each of the three enumerators has its own return. std::unreachable is reached only for a value
// outside the enum, and that is undefined behaviour.
const char* kind_name(AssetKind kind) {
  switch (kind) {
    case AssetKind::Base:
      return "Base";
    case AssetKind::Forward:
      return "Forward";
    case AssetKind::Index:
      return "Index";
  }
  std::unreachable();
}

// {"base": name, "assets": {name: "Base" | "Forward"}}
PyRef market_dict(const MarketData& market) {
  // Builds the assets dict first and then the outer dict. Any failure returns an empty PyRef with
  // the Python error left set, and the PyRef drops the partly filled dict.
  PyRef assets = PyRef::steal(PyDict_New());
  if (!assets) return {};
  for (const auto& [name, asset] : market.assets()) {
    const PyRef key = new_str(name);
    const PyRef kind = new_str(kind_name(asset.kind));
    if (!key || !kind || PyDict_SetItem(assets.get(), key.get(), kind.get()) < 0) return {};
  }
  // "s#" passes the base name with its length, so the view need not end in a null byte. "O" adds
  // its own reference to assets, and this PyRef then drops ours.
  return PyRef::steal(Py_BuildValue("{s:s#,s:O}", "base", market.base().data(),
                                    static_cast<Py_ssize_t>(market.base().size()), "assets", assets.get()));
}

// Each "N" takes over the new reference given to it, which is why market_dict's result is released
// rather than borrowed. "O" adds its own reference to Py_True or Py_False.
PyRef fd_dict(const FdSettings& s) {
  return PyRef::steal(Py_BuildValue("{s:N,s:N,s:d,s:N,s:d,s:L,s:I,s:O}", "market", market_dict(s.market).release(),
                                    "n_x", PyLong_FromSize_t(s.n_x), "max_x", s.max_x, "n_points",
                                    PyLong_FromSize_t(s.n_points), "timestep", s.timestep, "pricing_ts",
                                    static_cast<long long>(s.pricing_ts), "flags", static_cast<unsigned>(s.flags),
                                    "to_pricing_ts", s.to_pricing_ts ? Py_True : Py_False));
}

// Reads the record named by kind and returns it as a dict. A read failure is stored in error and
// gives an empty result. An unknown kind or a failed build gives an empty result with the Python
// error set and error left empty. hw and bs put the fd dict under "fd".
PyRef settings_dict(std::string_view kind, PyObject* dataset, std::optional<DatasetError>& error) {
  // Stores the read error and returns an empty PyRef, so each branch fails in one statement.
  auto fail = [&](DatasetError e) {
    error = std::move(e);
    return PyRef{};
  };
  if (kind == "mc") {
    auto s = read_mc_settings(dataset);
    if (!s) return fail(std::move(s).error());
    // The casts give Py_BuildValue the exact types its codes expect: unsigned long long for "K",
    // long long for "L" and unsigned int for "I".
    return PyRef::steal(Py_BuildValue("{s:N,s:N,s:K,s:L,s:I}", "market", market_dict(s->market).release(), "paths",
                                      PyLong_FromSize_t(s->paths), "seed", static_cast<unsigned long long>(s->seed),
                                      "pricing_ts", static_cast<long long>(s->pricing_ts), "flags",
                                      static_cast<unsigned>(s->flags)));
  }
  if (kind == "fd") {
    auto s = read_fd_settings(dataset);
    if (!s) return fail(std::move(s).error());
    return fd_dict(*s);
  }
  if (kind == "hw") {
    auto s = read_hw_settings(dataset);
    if (!s) return fail(std::move(s).error());
    return PyRef::steal(Py_BuildValue("{s:N,s:d,s:d}", "fd", fd_dict(s->fd).release(), "mean_reversion",
                                      s->mean_reversion, "vol", s->vol));
  }
  if (kind == "bs") {
    auto s = read_bs_settings(dataset);
    if (!s) return fail(std::move(s).error());
    return PyRef::steal(Py_BuildValue("{s:N,s:s#,s:d}", "fd", fd_dict(s->fd).release(), "asset", s->asset.data(),
                                      static_cast<Py_ssize_t>(s->asset.size()), "vol", s->vol));
  }
  if (kind == "fixed") {
    auto s = read_fixed_settings(dataset);
    if (!s) return fail(std::move(s).error());
    return PyRef::steal(Py_BuildValue("{s:N,s:L,s:I}", "market", market_dict(s->market).release(), "pricing_ts",
                                      static_cast<long long>(s->pricing_ts), "flags", static_cast<unsigned>(s->flags)));
  }
  PyErr_SetString(PyExc_ValueError, "kind must be one of mc, fd, hw, bs, fixed");
  return {};
}

// read_settings(kind, dataset) -> dict of the record's fields, or the
// boundary RuntimeError of the dataset error.
PyObject* read_settings(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return usage("read_settings(kind, dataset) takes 2 arguments");
  auto kind = utf8_text(args[0]);
  if (!kind) return nullptr;
  std::optional<DatasetError> error;
  PyRef out = settings_dict(*kind, args[1], error);
  // error is checked before out. A read failure becomes the boundary exception through
  // raise_error; otherwise out is returned as it is, which is null with the Python error already
  // set when anything else failed.
  if (error) return raise_error(*error);
  return out.release();
}

// Appends a new str for each text. A failed conversion or append returns null with the error set,
// and the PyRef drops the partly built list.
PyObject* text_list(const std::vector<std::string>& texts) {
  PyRef list = PyRef::steal(PyList_New(0));
  if (!list) return nullptr;
  for (const std::string& t : texts) {
    const PyRef s = new_str(t);
    if (!s || PyList_Append(list.get(), s.get()) < 0) return nullptr;
  }
  return list.release();
}

// A getter's DatasetError becomes the boundary exception through raise_error. Otherwise convert
// receives the moved value and must return a new reference or null.
template <class T, class Convert>
PyObject* result_of(std::expected<T, DatasetError> value, Convert convert) {
  if (!value) return raise_error(value.error());
  return convert(std::move(*value));
}

// get(getter, dict, key) -> the converted value; for "stat_flags" the key is
// ignored (FLAGS is read).
PyObject* get(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) return usage("get(getter, dict, key) takes 3 arguments");
  auto getter = utf8_text(args[0]);
  if (!getter) return nullptr;
  // Both texts are converted before the dispatch, so key must be a str even for stat_flags, which
  // never reads it.
  auto key_text = utf8_text(args[2]);
  if (!key_text) return nullptr;
  PyObject* dict = args[1];
  const std::string& key = *key_text;
  const std::string_view g = *getter;
  // The section and object getters yield a PyRef; take hands its reference over as the hook's
  // result.
  auto take = [](PyRef r) { return r.release(); };
  if (g == "float") return result_of(get_float(dict, key), PyFloat_FromDouble);
  if (g == "i64") return result_of(get_i64(dict, key), [](std::int64_t v) { return PyLong_FromLongLong(v); });
  if (g == "u64") return result_of(get_u64(dict, key), [](std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); });
  if (g == "usize") return result_of(get_usize(dict, key), PyLong_FromSize_t);
  if (g == "text") return result_of(get_text(dict, key), [](const std::string& v) { return new_str(v).release(); });
  if (g == "section") return result_of(get_section(dict, key), take);
  if (g == "object") return result_of(get_object(dict, key), take);
  if (g == "text_list") return result_of(get_text_list(dict, key), text_list);
  if (g == "stat_flags") return result_of(get_stat_flags(dict), [](std::uint32_t v) { return PyLong_FromUnsignedLong(v); });
  PyErr_SetString(PyExc_ValueError, "unknown getter");
  return nullptr;
}

// On failure, restores the conversion's exception into the Python error indicator, so the caller
// only has to return null.
std::optional<double> float_arg(PyObject* obj) {
  auto v = to_float(obj);
  if (!v) {
    std::move(v.error()).restore();
    return std::nullopt;
  }
  return *v;
}

// lookup(dataset, fn, *args) with fn one of forward_value(name, t),
// forward_rate(name, a, b), discount_rate(a, b), discount_factor(t): the
// float, or RuntimeError with the lookup error's text.
PyObject* lookup(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 2) return usage("lookup(dataset, fn, *args) takes at least 2 arguments");
  auto fn = utf8_text(args[1]);
  if (!fn) return nullptr;
  // The market is read before the name and argument count are checked, so a dataset that fails to
  // read raises its boundary error even for an unknown lookup.
  auto market = read_market_data(args[0]);
  if (!market) return raise_error(market.error());
  std::expected<double, AssetError> result;
  // nargs includes the dataset and fn. For lookup(ds, "forward_value", "X", 1.5), nargs is 4,
  // args[2] is the name and args[3] the time.
  if (*fn == "forward_value" && nargs == 4) {
    auto name = utf8_text(args[2]);
    // Each conversion runs only if the one before it succeeded, so an empty last optional means
    // some step failed and left its Python error set.
    auto t = name ? float_arg(args[3]) : std::nullopt;
    if (!t) return nullptr;
    result = forward_value(*market, *name, *t);
  } else if (*fn == "forward_rate" && nargs == 5) {
    auto name = utf8_text(args[2]);
    auto a = name ? float_arg(args[3]) : std::nullopt;
    auto b = a ? float_arg(args[4]) : std::nullopt;
    if (!b) return nullptr;
    result = forward_rate(*market, *name, *a, *b);
  } else if (*fn == "discount_rate" && nargs == 4) {
    auto a = float_arg(args[2]);
    auto b = a ? float_arg(args[3]) : std::nullopt;
    if (!b) return nullptr;
    result = discount_rate(*market, *a, *b);
  } else if (*fn == "discount_factor" && nargs == 3) {
    auto t = float_arg(args[2]);
    if (!t) return nullptr;
    result = discount_factor(*market, *t);
  } else {
    return usage("unknown lookup or wrong number of arguments");
  }
  // Lookup errors skip raise_error and become a plain RuntimeError carrying the AssetError's
  // rendered text.
  if (!result) {
    const std::string text = result.error().render();
    PyErr_SetString(PyExc_RuntimeError, text.c_str());
    return nullptr;
  }
  return PyFloat_FromDouble(*result);
}

// Stores a fastcall function in the PyCFunction slot by casting through void(*)(). METH_FASTCALL
// in the entry tells Python which signature to call it with.
#define FASTCALL(f) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(f))

}  // namespace

// The null entry marks the end of the table; exec_testing adds this table together with the other
// area tables.
PyMethodDef kDatasetMethods[] = {
    {"read_settings", FASTCALL(read_settings), METH_FASTCALL,
     "read_settings(kind, dataset) -> dict of the settings record of kind mc, fd, hw, bs or fixed"},
    {"get", FASTCALL(get), METH_FASTCALL, "get(getter, dict, key) -> value read by one typed getter"},
    {"lookup", FASTCALL(lookup), METH_FASTCALL, "lookup(dataset, fn, *args) -> result of a curve lookup"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestrum::testing
