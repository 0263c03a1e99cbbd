#pragma once
// Reading the dataset's ASSETS table: name -> (type, 2-D float64 array whose
// row 0 holds node times and row 1 node values).
#include <expected>
#include <string_view>

#include "common/errors.hpp"
#include "model/market.hpp"
#include "python_module/pyref.hpp"

namespace kestrum {

// Every entry of the ASSETS dict, in its iteration order; the entry named
// `base` gets the kind Base.
std::expected<TextMap<Asset>, DatasetError> read_assets(PyObject* assets, std::string_view base);
// Every entry of the optional INDICES dict, added to `table` with the kind
// Index: a ZERO_RATES curve each, under a name no asset has.
std::expected<void, DatasetError> read_indices(PyObject* indices, std::string_view base, TextMap<Asset>& table);

}  // namespace kestrum
