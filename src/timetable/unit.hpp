#pragma once
// Units of the `unit` column: where an event's value comes from.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/errors.hpp"
#include "timetable/arrow_c.hpp"
#include "timetable/expressions.hpp"
#include "timetable/op.hpp"

namespace kestrum {

struct Unit {
  struct Track { std::uint64_t index; };
  struct Asset { std::string name; };
  struct Unknown {};  // the dictionary entry is null
  struct Snapper { std::string name; };
  struct Snap { std::string name; };
  struct Phrase { std::string name; };
  std::variant<Track, Asset, Unknown, Snapper, Snap, Phrase> v;

  // "Track(0)", "Asset(USD)", ..., "<none>" for Unknown.
  std::string label() const;
};

// A dictionary's values in order, nullopt for a null entry.
using DictionaryNames = std::vector<std::optional<std::string_view>>;

// The values of a dictionary column, or nullopt when they are not strings.
std::optional<DictionaryNames> dictionary_names(const arrow::DictionaryColumn& column);

// Position of the first non-null value whose bytes equal `text`.
std::optional<std::size_t> find_dictionary_entry(const DictionaryNames& values, std::string_view text);

// One Op per `op` dictionary entry, into `parsed` (its memory reused).
void build_ops(const DictionaryNames& ops, std::vector<Op>& parsed);

// One Unit per `unit` dictionary entry, resolved against the track names,
// the snappers with their outputs and the phrases; later matches win
// (Phrase over Snap and Snapper over Track over Asset). A null track name
// is "Missing Track Value". Into `out`, its memory reused.
std::expected<void, OpError> build_units(const DictionaryNames& units, const DictionaryNames& tracks,
                                         const Expressions& expressions, std::vector<Unit>& out);

}  // namespace kestrum
