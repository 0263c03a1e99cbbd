#include "timetable/unit.hpp"

#include "common/overloaded.hpp"

namespace kestrum {

namespace {

std::string wrap(std::string_view kind, std::string_view payload) {
  std::string out(kind);
  out += '(';
  out += payload;
  out += ')';
  return out;
}

}  // namespace

std::string Unit::label() const {
  return std::visit(Overloaded{
                        [](const Track& u) { return wrap("Track", std::to_string(u.index)); },
                        [](const Asset& u) { return wrap("Asset", u.name); },
                        [](const Unknown&) { return std::string("<none>"); },
                        [](const Snapper& u) { return wrap("Snapper", u.name); },
                        [](const Snap& u) { return wrap("Snap", u.name); },
                        [](const Phrase& u) { return wrap("Phrase", u.name); },
                    },
                    v);
}

std::optional<std::size_t> find_dictionary_entry(const arrow::StringColumn& values, std::string_view text) {
  for (std::int64_t j = 0; j < values.length; ++j) {
    // A null entry stands for "no unit"; its stored bytes (normally empty)
    // must not turn it into a track or expression named "".
    if (!values.is_null(j) && values.value(j) == text) return static_cast<std::size_t>(j);
  }
  return std::nullopt;
}

std::expected<std::vector<Op>, OpError> build_ops(const arrow::DictionaryColumn& op_column) {
  auto values = op_column.utf8_values();
  if (!values) return std::unexpected(OpError::message("Error in ops column, expected strings"));
  std::vector<Op> ops;
  ops.reserve(static_cast<std::size_t>(values->length));
  for (std::int64_t j = 0; j < values->length; ++j) {
    ops.push_back(Op::parse(values->is_null(j) ? std::nullopt : std::optional(values->value(j))));
  }
  return ops;
}

std::expected<std::vector<Unit>, OpError> build_units(const arrow::DictionaryColumn& unit_column,
                                                      const arrow::DictionaryColumn& track_column,
                                                      const Expressions& expressions) {
  auto names = unit_column.utf8_values();
  if (!names) return std::unexpected(OpError::message("Error in units column, expected strings"));
  std::vector<Unit> units;
  units.reserve(static_cast<std::size_t>(names->length));
  for (std::int64_t j = 0; j < names->length; ++j) {
    if (names->is_null(j)) {
      units.push_back({Unit::Unknown{}});
    } else {
      units.push_back({Unit::Asset{std::string(names->value(j))}});
    }
  }

  auto tracks = track_column.utf8_values();
  if (!tracks) return std::unexpected(OpError::message("Error in tracks column, expected strings"));
  for (std::int64_t k = 0; k < tracks->length; ++k) {
    if (tracks->is_null(k)) return std::unexpected(OpError::message("Missing Track Value"));
    if (auto j = find_dictionary_entry(*names, tracks->value(k))) {
      units[*j] = {Unit::Track{static_cast<std::uint64_t>(k)}};
    }
  }

  for (const auto& [name, snapper] : expressions.snappers) {
    if (auto j = find_dictionary_entry(*names, name)) units[*j] = {Unit::Snapper{name}};
    for (const std::string& output : snapper.outputs) {
      if (auto j = find_dictionary_entry(*names, output)) units[*j] = {Unit::Snap{output}};
    }
  }
  for (const auto& [name, phrase] : expressions.phrases) {
    if (auto j = find_dictionary_entry(*names, name)) units[*j] = {Unit::Phrase{name}};
  }
  return units;
}

}  // namespace kestrum
