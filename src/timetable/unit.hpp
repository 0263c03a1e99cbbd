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

// Position of the first non-null dictionary value whose bytes equal `text`.
std::optional<std::size_t> find_dictionary_entry(const arrow::StringColumn& values, std::string_view text);

// One Op per `op` dictionary entry.
std::expected<std::vector<Op>, OpError> build_ops(const arrow::DictionaryColumn& op_column);

// One Unit per `unit` dictionary entry, resolved against the track names,
// the snappers with their outputs and the phrases; later matches win
// (Phrase over Snap and Snapper over Track over Asset).
std::expected<std::vector<Unit>, OpError> build_units(const arrow::DictionaryColumn& unit_column,
                                                      const arrow::DictionaryColumn& track_column,
                                                      const Expressions& expressions);

}  // namespace kestrum
