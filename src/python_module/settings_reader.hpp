#pragma once
// Typed reading of Python dictionaries into settings records. Every getter
// looks the key up, reports MissingKey when absent and WrongType (with the
// host's conversion error as cause) when the value does not convert.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "model/settings.hpp"
#include "python_module/pyref.hpp"

namespace kestrum {

// The capsule name of an exercise policy handed to Python (the EXERCISE
// statistic's 'policy', read back from MC POLICY): it holds a
// std::shared_ptr<const ExercisePolicy>.
inline constexpr const char* kPolicyCapsule = "kestrum.ExercisePolicy";

std::expected<double, DatasetError> get_float(PyObject* dict, std::string_view key);
std::expected<std::int64_t, DatasetError> get_i64(PyObject* dict, std::string_view key);
std::expected<std::uint64_t, DatasetError> get_u64(PyObject* dict, std::string_view key);
std::expected<std::size_t, DatasetError> get_usize(PyObject* dict, std::string_view key);
std::expected<std::string, DatasetError> get_text(PyObject* dict, std::string_view key);
// A dict or subclass; a new reference.
std::expected<PyRef, DatasetError> get_section(PyObject* dict, std::string_view key);
// Any object; a new reference.
std::expected<PyRef, DatasetError> get_object(PyObject* dict, std::string_view key);
// A sequence of str that is not itself a str (expression inputs and outputs).
std::expected<std::vector<std::string>, DatasetError> get_text_list(PyObject* dict, std::string_view key);
// FLAGS of a section: 0 when absent, "Invalid bits set in FLAG" from 16 up.
std::expected<std::uint32_t, DatasetError> get_stat_flags(PyObject* section);

// BASE and ASSETS.
std::expected<MarketData, DatasetError> read_market_data(PyObject* dataset);

std::expected<McSettings, DatasetError> read_mc_settings(PyObject* dataset);
std::expected<FdSettings, DatasetError> read_fd_settings(PyObject* dataset);
std::expected<HwSettings, DatasetError> read_hw_settings(PyObject* dataset);
std::expected<BsSettings, DatasetError> read_bs_settings(PyObject* dataset);
std::expected<FixedSettings, DatasetError> read_fixed_settings(PyObject* dataset);

// What the pricing function of that name reads from the dataset, and how to
// build it: the hint for a missing key.
std::string dataset_needs(std::string_view function);

}  // namespace kestrum
