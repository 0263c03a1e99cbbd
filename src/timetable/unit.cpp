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

std::optional<DictionaryNames> dictionary_names(const arrow::DictionaryColumn& column) {
  auto values = column.utf8_values();
  if (!values) return std::nullopt;
  DictionaryNames names;
  names.reserve(static_cast<std::size_t>(values->length));
  for (std::int64_t j = 0; j < values->length; ++j) {
    names.push_back(values->is_null(j) ? std::nullopt : std::optional(values->value(j)));
  }
  return names;
}

std::optional<std::size_t> find_dictionary_entry(const DictionaryNames& values, std::string_view text) {
  for (std::size_t j = 0; j < values.size(); ++j) {
    // A null entry stands for "no unit"; its stored bytes (normally empty)
    // must not turn it into a track or expression named "".
    if (values[j] && *values[j] == text) return j;
  }
  return std::nullopt;
}

std::vector<Op> build_ops(const DictionaryNames& ops) {
  std::vector<Op> parsed;
  parsed.reserve(ops.size());
  for (const auto& text : ops) parsed.push_back(Op::parse(text));
  return parsed;
}

std::expected<std::vector<Unit>, OpError> build_units(const DictionaryNames& names, const DictionaryNames& tracks,
                                                      const Expressions& expressions) {
  std::vector<Unit> units;
  units.reserve(names.size());
  for (const auto& name : names) {
    if (name) {
      units.push_back({Unit::Asset{std::string(*name)}});
    } else {
      units.push_back({Unit::Unknown{}});
    }
  }
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    if (!tracks[k]) return std::unexpected(OpError::message("Missing Track Value"));
    if (auto j = find_dictionary_entry(names, *tracks[k])) units[*j] = {Unit::Track{static_cast<std::uint64_t>(k)}};
  }
  for (const auto& [name, snapper] : expressions.snappers) {
    if (auto j = find_dictionary_entry(names, name)) units[*j] = {Unit::Snapper{name}};
    for (const std::string& output : snapper.outputs) {
      if (auto j = find_dictionary_entry(names, output)) units[*j] = {Unit::Snap{output}};
    }
  }
  for (const auto& [name, phrase] : expressions.phrases) {
    if (auto j = find_dictionary_entry(names, name)) units[*j] = {Unit::Phrase{name}};
  }
  return units;
}

}  // namespace kestrum
