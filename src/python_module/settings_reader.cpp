/*
 * Reads a Python dict dataset into the settings each pricing function needs: market data, then the
 * MC, FD, HW, BS or fixed-price section. Every read goes through lookup, which reuses the key
 * strings of the current KeyScope when one holds the key and otherwise makes a fresh str. Each
 * reader stops at the first failing key through KESTRUM_TRY, so keys are checked in the order they
 * are read and only the first error is reported. Failures come back as DatasetError, carrying the
 * host exception's rendered text under the key's name.
 */
#include "python_module/settings_reader.hpp"
#include "python_module/interrupts.hpp"

#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "common/format.hpp"
#include "model/exercise.hpp"
#include "common/try.hpp"
#include "python_module/keys.hpp"
#include "python_module/pyasset.hpp"
#include "python_module/pycall.hpp"

namespace kestrum {

namespace {

// Prefixed so that locally made type errors read like a rendered host TypeError.
std::string type_error_text(PyObject* obj, std::string_view expected_type) {
  return "TypeError: " + type_mismatch_text(obj, expected_type);
}

DatasetError wrong_type(std::string_view key, std::string cause) {
  return DatasetError::WrongType{std::string(key), std::move(cause)};
}

// The value under `key`, or an empty PyRef when the key is absent.
std::expected<PyRef, DatasetError> lookup(PyObject* dict, std::string_view key) {
  // A non-dict is refused with a host TypeError before any lookup, so callers may pass a section
  // that has not been checked yet.
  if (!PyDict_Check(dict)) return std::unexpected(PyException::make(PyExc_TypeError, type_mismatch_text(dict, "dict")));
  const DatasetKeys* keys = KeyScope::current();
  // Without a current KeyScope, or when the scope has no string for this key, a new str is made on
  // every lookup.
  PyObject* made = keys != nullptr ? keys->find(key) : nullptr;
  const PyRef name = made != nullptr ? PyRef::borrow(made) : new_str(key);
  if (!name) return std::unexpected(fetch_pending());
#if PY_VERSION_HEX >= 0x030D0000
  // PyDict_GetItemRef yields a strong reference, or null with a return of 0 when the key is
  // absent, so stealing it gives an empty PyRef for a missing key.
  PyObject* value = nullptr;
  if (PyDict_GetItemRef(dict, name.get(), &value) < 0) return std::unexpected(fetch_pending());
  return PyRef::steal(value);
#else
  // A null result with no pending error means the key is absent; only a null with an error set is
  // a failure.
  PyObject* value = PyDict_GetItemWithError(dict, name.get());
  if (value == nullptr && PyErr_Occurred()) return std::unexpected(fetch_pending());
  return PyRef::borrow(value);
#endif
}

// Only presence is checked here; each caller checks the type and reports a wrong type under the
// same key.
std::expected<PyRef, DatasetError> require(PyObject* dict, std::string_view key) {
  KESTRUM_TRY(PyRef value, lookup(dict, key));
  if (!value) return std::unexpected(DatasetError::missing_key(std::string(key)));
  return value;
}

// An int or __index__ object (never a float) as unsigned 64 bits; the
// host's exception on failure.
std::expected<std::uint64_t, PyException> to_u64(PyObject* obj) {
  // PyNumber_Index refuses floats with TypeError and takes other objects through __index__, so 3.0
  // fails while True gives 1.
  const PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(fetch_pending());
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // All ones is both the error sentinel and the valid value 2**64-1, so only a pending exception
  // marks failure; a negative int raises OverflowError here.
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return std::unexpected(fetch_pending());
  return value;
}

std::expected<std::int64_t, PyException> to_i64(PyObject* obj) {
  const PyRef index = PyRef::steal(PyNumber_Index(obj));
  if (!index) return std::unexpected(fetch_pending());
  const long long value = PyLong_AsLongLong(index.get());
  if (value == -1 && PyErr_Occurred()) return std::unexpected(fetch_pending());
  return value;
}

// The optional FIXED section: absent, not a dict, or a failed lookup all
// mean "no flags", without a report.
std::expected<std::uint32_t, DatasetError> fixed_flags(PyObject* dataset) {
  // Any lookup error is dropped, so a malformed dataset gives flags 0 here; a bad FLAGS inside a
  // real FIXED dict is still reported by get_stat_flags.
  auto section = lookup(dataset, "FIXED");
  if (!section || !*section || !PyDict_Check(section->get())) return 0u;
  return get_stat_flags(section->get());
}

}  // namespace

// A failed to_float is rendered into a WrongType error under this key.
std::expected<double, DatasetError> get_float(PyObject* dict, std::string_view key) {
  KESTRUM_TRY(const PyRef value, require(dict, key));
  auto number = to_float(value.get());
  if (!number) return std::unexpected(wrong_type(key, number.error().render()));
  return *number;
}

std::expected<std::int64_t, DatasetError> get_i64(PyObject* dict, std::string_view key) {
  KESTRUM_TRY(const PyRef value, require(dict, key));
  auto number = to_i64(value.get());
  if (!number) return std::unexpected(wrong_type(key, number.error().render()));
  return *number;
}

namespace {

std::expected<std::uint64_t, DatasetError> u64_of(PyObject* value, std::string_view key) {
  auto number = to_u64(value);
  if (!number) return std::unexpected(wrong_type(key, number.error().render()));
  return *number;
}

// The value of `key` as a size_t.
std::expected<std::size_t, DatasetError> usize_of(PyObject* value, std::string_view key) {
  KESTRUM_TRY(const std::uint64_t number, u64_of(value, key));
  // Compiled only where size_t is narrower than 64 bits; on a 32-bit host, for example, 2**32
  // passes u64_of and is refused here with the host's own overflow wording.
  if constexpr (std::numeric_limits<std::size_t>::max() < std::numeric_limits<std::uint64_t>::max()) {
    if (number > std::numeric_limits<std::size_t>::max()) {
      return std::unexpected(wrong_type(key, "OverflowError: Python int too large to convert to C size_t"));
    }
  }
  return static_cast<std::size_t>(number);
}

}  // namespace

std::expected<std::uint64_t, DatasetError> get_u64(PyObject* dict, std::string_view key) {
  KESTRUM_TRY(const PyRef value, require(dict, key));
  return u64_of(value.get(), key);
}

std::expected<std::size_t, DatasetError> get_usize(PyObject* dict, std::string_view key) {
  KESTRUM_TRY(const PyRef value, require(dict, key));
  return usize_of(value.get(), key);
}

std::expected<std::string, DatasetError> get_text(PyObject* dict, std::string_view key) {
  KESTRUM_TRY(const PyRef value, require(dict, key));
  // The str check comes first so that a non-str gets a type error naming this key; a failed UTF-8
  // conversion leaves its exception pending, and that is fetched.
  if (!PyUnicode_Check(value.get())) return std::unexpected(wrong_type(key, type_error_text(value.get(), "str")));
  auto text = utf8_text(value.get());
  if (!text) return std::unexpected(wrong_type(key, fetch_pending().render()));
  return std::move(*text);
}

std::expected<PyRef, DatasetError> get_section(PyObject* dict, std::string_view key) {
  KESTRUM_TRY(PyRef value, require(dict, key));
  if (!PyDict_Check(value.get())) return std::unexpected(wrong_type(key, type_error_text(value.get(), "dict")));
  return value;
}

// Any type is accepted; only the key's presence is checked.
std::expected<PyRef, DatasetError> get_object(PyObject* dict, std::string_view key) { return require(dict, key); }

std::expected<std::vector<std::string>, DatasetError> get_text_list(PyObject* dict, std::string_view key) {
  KESTRUM_TRY(const PyRef value, require(dict, key));
  // A str is a sequence of str; taken letter by letter it would silently
  // name the wrong inputs.
  if (PyUnicode_Check(value.get())) return std::unexpected(wrong_type(key, "TypeError: Can't extract `str` to `Vec`"));
  if (!PySequence_Check(value.get())) {
    return std::unexpected(wrong_type(key, type_error_text(value.get(), "Sequence")));
  }
  // A tuple of the items, each held by it: a list is the caller's, and
  // another thread could change it while its items are read.
  const PyRef items = PyRef::steal(PySequence_Tuple(value.get()));
  if (!items) return std::unexpected(wrong_type(key, fetch_pending().render()));
  // The tuple is held by items, so the unchecked size and item macros read a fixed set of objects
  // that stays alive through the loop.
  const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
  std::vector<std::string> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PyTuple_GET_ITEM(items.get(), i);
    if (!PyUnicode_Check(item)) return std::unexpected(wrong_type(key, type_error_text(item, "str")));
    auto text = utf8_text(item);
    if (!text) return std::unexpected(wrong_type(key, fetch_pending().render()));
    out.push_back(std::move(*text));
  }
  return out;
}

// Absent FLAGS gives 0. An int above the uint32 range gets the host's overflow text first; any
// other value of 16 or more is refused, so only 0 to 15 pass, e.g. 5 gives 5 and 16 gives "Invalid
// bits set in FLAG".
std::expected<std::uint32_t, DatasetError> get_stat_flags(PyObject* section) {
  constexpr std::string_view key = "FLAGS";
  KESTRUM_TRY(const PyRef value, lookup(section, key));
  if (!value) return 0u;
  auto flags = to_u64(value.get());
  if (!flags) return std::unexpected(wrong_type(key, flags.error().render()));
  if (*flags > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(wrong_type(key, "OverflowError: Python int too large to convert to C unsigned int"));
  }
  if (*flags >= 16) return std::unexpected(DatasetError::message("Invalid bits set in FLAG"));
  return static_cast<std::uint32_t>(*flags);
}

// BASE and ASSETS are required; the assets are read against the base before INDICES is considered,
// and read_indices is given that same base and asset table.
std::expected<MarketData, DatasetError> read_market_data(PyObject* dataset) {
  KESTRUM_TRY(std::string base, get_text(dataset, "BASE"));
  KESTRUM_TRY(const PyRef assets, get_section(dataset, "ASSETS"));
  KESTRUM_TRY(TextMap<Asset> table, read_assets(assets.get(), base));
  // Optional: a dataset without it is read as before.
  KESTRUM_TRY(const PyRef present, lookup(dataset, "INDICES"));
  if (!present) return MarketData{std::move(base), std::move(table)};
  KESTRUM_TRY(const PyRef indices, get_section(dataset, "INDICES"));
  KESTRUM_CHECK(read_indices(indices.get(), base, table));
  // The third field is set only on this path, where an INDICES section was read.
  return MarketData{std::move(base), std::move(table), true};
}

// Declared here because read_exercise uses it before its definition below.
std::expected<bool, DatasetError> get_switch(PyObject* section, std::string_view key);

namespace {

// The MC section's exercise keys. Each key but EXERCISE is read only under
// EXERCISE 'regression': given without it, it is a mistake to report.
std::expected<ExerciseSettings, DatasetError> read_exercise(PyObject* mc, std::uint64_t seed) {
  ExerciseSettings out;
  constexpr std::array<std::string_view, 9> kKeys = {"TRAINING_PATHS", "TRAINING_SEED", "BASIS_DEGREE",
                                                     "BASIS_VARIABLES", "BASIS_PAYOFF", "UPPER_PATHS",
                                                     "UPPER_INNER", "UPPER_SEED", "POLICY"};
  // An absent EXERCISE leaves out.regression as ExerciseSettings sets it; only 'pathwise' and
  // 'regression' are accepted when it is given.
  KESTRUM_TRY(const PyRef mode, lookup(mc, "EXERCISE"));
  if (mode) {
    if (!PyUnicode_Check(mode.get())) return std::unexpected(wrong_type("EXERCISE", type_error_text(mode.get(), "str")));
    auto text = utf8_text(mode.get());
    if (!text) return std::unexpected(wrong_type("EXERCISE", fetch_pending().render()));
    if (*text == "regression") {
      out.regression = true;
    } else if (*text != "pathwise") {
      return std::unexpected(DatasetError::message("MC EXERCISE must be 'pathwise' or 'regression', got '" + *text +
                                                   "'"));
    }
  }
  if (!out.regression) {
    // The keys are checked in kKeys order, and the first one present is the one named in the
    // error.
    for (std::string_view key : kKeys) {
      KESTRUM_TRY(const PyRef value, lookup(mc, key));
      if (value) {
        return std::unexpected(DatasetError::message("MC " + std::string(key) +
                                                     " is read only with MC EXERCISE 'regression'"));
      }
    }
    return out;
  }
  // An absent key gives the fallback without checking it against least: TRAINING_PATHS absent
  // gives 0 although a given value must be at least 1.
  const auto count = [&](std::string_view key, std::size_t fallback,
                         std::size_t least) -> std::expected<std::size_t, DatasetError> {
    KESTRUM_TRY(const PyRef value, lookup(mc, key));
    if (!value) return fallback;
    KESTRUM_TRY(const std::size_t n, usize_of(value.get(), key));
    if (n < least) {
      return std::unexpected(DatasetError::message("MC " + std::string(key) + " must be at least " +
                                                   std::to_string(least) + ", got " + std::to_string(n)));
    }
    return n;
  };
  const auto seed_of = [&](std::string_view key, std::uint64_t fallback) -> std::expected<std::uint64_t, DatasetError> {
    KESTRUM_TRY(const PyRef value, lookup(mc, key));
    if (!value) return fallback;
    return u64_of(value.get(), key);
  };
  KESTRUM_TRY(out.training_paths, count("TRAINING_PATHS", 0, 1));
  // The training seed defaults to the MC SEED that read_mc_settings read.
  KESTRUM_TRY(out.training_seed, seed_of("TRAINING_SEED", seed));
  KESTRUM_TRY(const PyRef degree, lookup(mc, "BASIS_DEGREE"));
  if (degree) {
    KESTRUM_TRY(const std::size_t d, usize_of(degree.get(), "BASIS_DEGREE"));
    // The degree must lie in 1 to 20; an absent BASIS_DEGREE leaves out.degree as ExerciseSettings
    // sets it.
    if (d < 1 || d > 20) {
      return std::unexpected(DatasetError::message("MC BASIS_DEGREE must be from 1 to 20, got " + std::to_string(d)));
    }
    out.degree = d;
  }
  KESTRUM_TRY(const PyRef variables, lookup(mc, "BASIS_VARIABLES"));
  if (variables) {
    // get_text_list looks the key up again and applies the str and sequence checks.
    KESTRUM_TRY(std::vector<std::string> names, get_text_list(mc, "BASIS_VARIABLES"));
    out.variables = std::move(names);
  }
  KESTRUM_TRY(const PyRef payoff, lookup(mc, "BASIS_PAYOFF"));
  if (payoff) {
    KESTRUM_TRY(out.payoff, get_switch(mc, "BASIS_PAYOFF"));
  }
  // A least of 0 lets UPPER_PATHS take any size; UPPER_INNER falls back to 500 and must be at
  // least 2.
  KESTRUM_TRY(out.upper_paths, count("UPPER_PATHS", 0, 0));
  KESTRUM_TRY(out.upper_inner, count("UPPER_INNER", 500, 2));
  // With SEED 7 and no seed keys, training draws use 7 and the upper bound uses 8; the sum wraps
  // to 0 when the training seed is 2**64-1.
  KESTRUM_TRY(out.upper_seed, seed_of("UPPER_SEED", out.training_seed + 1));
  KESTRUM_TRY(const PyRef policy, lookup(mc, "POLICY"));
  if (policy) {
    // The name is checked with PyCapsule_IsValid before the pointer is taken, so any other capsule
    // or object reaches the type error instead; copying the held shared_ptr shares ownership of
    // the policy.
    auto* held = static_cast<std::shared_ptr<const ExercisePolicy>*>(
        PyCapsule_IsValid(policy.get(), kPolicyCapsule) ? PyCapsule_GetPointer(policy.get(), kPolicyCapsule)
                                                        : nullptr);
    if (held == nullptr) {
      return std::unexpected(wrong_type("POLICY", "TypeError: expected the 'policy' of a regression's EXERCISE "
                                                  "statistic, got " + std::string(Py_TYPE(policy.get())->tp_name)));
    }
    out.policy = *held;
  }
  return out;
}

}  // namespace

// SEED must be read before read_exercise, which uses it for the training seed default; PRICING_TS
// is read last, so a section error is reported ahead of a missing pricing time.
std::expected<McSettings, DatasetError> read_mc_settings(PyObject* dataset) {
  KESTRUM_TRY(MarketData market, read_market_data(dataset));
  KESTRUM_TRY(const PyRef mc, get_section(dataset, "MC"));
  KESTRUM_TRY(const std::size_t paths, get_usize(mc.get(), "PATHS"));
  KESTRUM_TRY(const std::uint64_t seed, get_u64(mc.get(), "SEED"));
  KESTRUM_TRY(const std::uint32_t flags, get_stat_flags(mc.get()));
  KESTRUM_TRY(ExerciseSettings exercise, read_exercise(mc.get(), seed));
  KESTRUM_TRY(const std::int64_t pricing_ts, get_i64(dataset, "PRICING_TS"));
  return McSettings{std::move(market), paths, seed, pricing_ts, flags, std::move(exercise)};
}

// An optional switch: absent is false; otherwise True/False or 1/0.
std::expected<bool, DatasetError> get_switch(PyObject* section, std::string_view key) {
  KESTRUM_TRY(const PyRef value, lookup(section, key));
  if (!value) return false;
  auto number = to_u64(value.get());
  if (!number) return std::unexpected(wrong_type(key, number.error().render()));
  if (*number > 1) return std::unexpected(DatasetError::InvalidValue{std::string(key), std::to_string(*number)});
  return *number == 1;
}

// An optional count: absent is 0; otherwise an int that fits a size_t.
// Looked up once: another thread may remove the key at any time.
std::expected<std::size_t, DatasetError> get_count(PyObject* section, std::string_view key) {
  KESTRUM_TRY(const PyRef value, lookup(section, key));
  if (!value) return 0;
  return usize_of(value.get(), key);
}

// The keys are read in order N_X, MAX_X, TIMESTEP, FLAGS, TO_PRICING_TS, DAMPING_STEPS and
// PRICING_TS, with the size check on N_X only after all of them.
std::expected<FdSettings, DatasetError> read_fd_settings(PyObject* dataset) {
  KESTRUM_TRY(MarketData market, read_market_data(dataset));
  KESTRUM_TRY(const PyRef fd, get_section(dataset, "FD"));
  KESTRUM_TRY(const std::size_t n_x, get_usize(fd.get(), "N_X"));
  KESTRUM_TRY(const double max_x, get_float(fd.get(), "MAX_X"));
  KESTRUM_TRY(const double timestep, get_float(fd.get(), "TIMESTEP"));
  KESTRUM_TRY(const std::uint32_t flags, get_stat_flags(fd.get()));
  KESTRUM_TRY(const bool to_pricing_ts, get_switch(fd.get(), "TO_PRICING_TS"));
  KESTRUM_TRY(const std::size_t damping_steps, get_count(fd.get(), "DAMPING_STEPS"));
  KESTRUM_TRY(const std::int64_t pricing_ts, get_i64(dataset, "PRICING_TS"));
  // 2 * N_X + 1 must stay countable; no grid of that size could be built anyway.
  if (n_x > (std::numeric_limits<std::size_t>::max() - 1) / 2) {
    return std::unexpected(DatasetError::InvalidValue{"N_X", std::to_string(n_x)});
  }
  // The grid gets 2 * N_X + 1 points, e.g. N_X 100 gives 201.
  return FdSettings{std::move(market), n_x, max_x, 2 * n_x + 1, timestep, pricing_ts, flags, to_pricing_ts,
                    damping_steps};
}

namespace {

// An optional list of floats: absent is empty. Copied to a tuple first: the
// caller's list may change under another thread.
std::expected<std::vector<double>, DatasetError> get_floats(PyObject* section, std::string_view key) {
  KESTRUM_TRY(const PyRef value, lookup(section, key));
  if (!value) return std::vector<double>{};
  // PySequence_Tuple accepts any iterable, and its failure is reported as a wrong type under this
  // key.
  const PyRef items = PyRef::steal(PySequence_Tuple(value.get()));
  if (!items) return std::unexpected(wrong_type(key, fetch_pending().render()));
  std::vector<double> out;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i) {
    auto number = to_float(PyTuple_GET_ITEM(items.get(), i));
    if (!number) return std::unexpected(wrong_type(key, number.error().render()));
    out.push_back(*number);
  }
  return out;
}

// VOL_TIMES and VOLS of a section: both or neither; times finite, above 0
// and rising strictly; one volatility more than times, each finite and not
// negative.
std::expected<PiecewiseVol, DatasetError> get_piecewise_vol(PyObject* section, const std::string& name) {
  KESTRUM_TRY(std::vector<double> times, get_floats(section, "VOL_TIMES"));
  KESTRUM_TRY(std::vector<double> vols, get_floats(section, "VOLS"));
  // Separate presence lookups are needed because get_floats returns an empty list both for an
  // absent key and for a given empty list.
  KESTRUM_TRY(const PyRef has_times, lookup(section, "VOL_TIMES"));
  KESTRUM_TRY(const PyRef has_vols, lookup(section, "VOLS"));
  if (!has_times && !has_vols) return PiecewiseVol{};
  const auto refuse = [](std::string text) { return std::unexpected(DatasetError::message(std::move(text))); };
  if (!has_times || !has_vols) return refuse(name + " VOL_TIMES and VOLS go together: give both or neither");
  // VOL_TIMES [] with VOLS [0.2] passes as one constant volatility; VOL_TIMES [1.0] needs exactly
  // two VOLS.
  if (vols.size() != times.size() + 1) {
    return refuse(name + " VOLS needs one volatility more than VOL_TIMES has times (" +
                  std::to_string(times.size()) + "), got " + std::to_string(vols.size()));
  }
  for (std::size_t i = 0; i < times.size(); ++i) {
    // The negated test also refuses NaN, which fails every comparison; for example, [0.5, 1.0,
    // 1.0] is refused at time 2.
    if (!(std::isfinite(times[i]) && times[i] > (i == 0 ? 0.0 : times[i - 1]))) {
      return refuse(name + " VOL_TIMES must be finite, above 0 and rise strictly; time " + std::to_string(i) +
                    " is " + format_float(times[i]));
    }
  }
  for (std::size_t i = 0; i < vols.size(); ++i) {
    if (!(std::isfinite(vols[i]) && vols[i] >= 0.0)) {
      return refuse(name + " VOLS must be finite and not negative; volatility " + std::to_string(i) + " is " +
                    format_float(vols[i]));
    }
  }
  return PiecewiseVol{std::move(times), std::move(vols)};
}

}  // namespace

// The full FD settings are read first, so a HW dataset also needs the FD section, and FD errors
// are reported before HW ones.
std::expected<HwSettings, DatasetError> read_hw_settings(PyObject* dataset) {
  KESTRUM_TRY(FdSettings fd, read_fd_settings(dataset));
  KESTRUM_TRY(const PyRef hw, get_section(dataset, "HW"));
  KESTRUM_TRY(const double mean_reversion, get_float(hw.get(), "MEANREV"));
  KESTRUM_TRY(const double vol, get_float(hw.get(), "VOL"));
  KESTRUM_TRY(PiecewiseVol vols, get_piecewise_vol(hw.get(), "HW"));
  KESTRUM_TRY(const bool fit_curve, get_switch(hw.get(), "FIT_CURVE"));
  return HwSettings{std::move(fd), mean_reversion, vol, std::move(vols), fit_curve};
}

// VOL is read before ASSET, and the piecewise volatility after both.
std::expected<BsSettings, DatasetError> read_bs_settings(PyObject* dataset) {
  KESTRUM_TRY(FdSettings fd, read_fd_settings(dataset));
  KESTRUM_TRY(const PyRef bs, get_section(dataset, "BS"));
  KESTRUM_TRY(const double vol, get_float(bs.get(), "VOL"));
  KESTRUM_TRY(std::string asset, get_text(bs.get(), "ASSET"));
  KESTRUM_TRY(PiecewiseVol vols, get_piecewise_vol(bs.get(), "BS"));
  return BsSettings{std::move(fd), std::move(asset), vol, std::move(vols)};
}

// FIXED and its FLAGS are optional; fixed_flags gives 0 when the section is absent or unusable.
std::expected<FixedSettings, DatasetError> read_fixed_settings(PyObject* dataset) {
  KESTRUM_TRY(MarketData market, read_market_data(dataset));
  KESTRUM_TRY(const std::int64_t pricing_ts, get_i64(dataset, "PRICING_TS"));
  KESTRUM_TRY(const std::uint32_t flags, fixed_flags(dataset));
  return FixedSettings{std::move(market), pricing_ts, flags};
}

// Names the keys a pricing function reads, for error messages; any other function name gets the
// generic common-keys text.
std::string dataset_needs(std::string_view function) {
  constexpr std::string_view common = "BASE, ASSETS and PRICING_TS";
  constexpr std::string_view grid =
      ", FD with N_X, MAX_X and TIMESTEP (FLAGS, TO_PRICING_TS and DAMPING_STEPS optional)";
  std::string needs;
  if (function == "fixed_price") {
    needs = std::string(common) + " (FIXED with FLAGS optional)";
  } else if (function == "mc_price") {
    needs = std::string(common) + ", MC with PATHS and SEED (FLAGS optional)";
  } else if (function == "fd_blackscholes_price") {
    needs = std::string(common) + std::string(grid) + " and BS with VOL and ASSET";
  } else if (function == "fd_hullwhite_price") {
    needs = std::string(common) + std::string(grid) + " and HW with MEANREV and VOL";
  } else {
    needs = std::string(common) + " and its model's section";
  }
  return std::string(function) + " reads " + needs +
         "; kestrum.dataset(base, assets, pricing_ts, fixed=..., mc=..., fd=..., hw=..., bs=...) builds them";
}

}  // namespace kestrum
