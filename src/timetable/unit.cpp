#include "timetable/unit.hpp"

#include <cstdint>
#include <functional>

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

void build_ops(const DictionaryNames& ops, std::vector<Op>& parsed) {
  parsed.clear();
  parsed.reserve(ops.size());
  for (const auto& text : ops) parsed.push_back(Op::parse(text));
}

namespace {

// The first entry of each unit name, looked up once for every track name and
// expression name: scanned when both are few, else found through an
// open-addressing index built once (no allocation per name), so that a
// timetable of many tracks reads in time linear in them.
class FirstEntries {
 public:
  FirstEntries(const DictionaryNames& names, std::size_t lookups) : names_(names) {
    if (names.size() * lookups <= kScan || names.size() >= kEmpty) return;
    std::size_t size = 16;
    while (size < 2 * names.size()) size *= 2;
    mask_ = size - 1;
    slots_.assign(size, Slot{0, kEmpty});
    each_slot(names, [&](std::size_t j, std::size_t hash, std::size_t at) {
      // Taken: an equal name came first.
      if (slots_[at].index == kEmpty) slots_[at] = Slot{tag_of(hash), static_cast<std::uint32_t>(j)};
    });
  }
  bool indexed() const { return !slots_.empty(); }
  // found(k, first entry of texts[k]) for every non-null text that has one,
  // in order; for many texts at once, so that the slots can be fetched ahead.
  template <class Found>
  void find_each(const DictionaryNames& texts, Found&& found) const {
    each_slot(texts, [&](std::size_t k, std::size_t, std::size_t at) {
      if (slots_[at].index != kEmpty) found(k, std::size_t{slots_[at].index});
    });
  }
  std::optional<std::size_t> find(std::string_view text) const {
    if (slots_.empty()) return find_dictionary_entry(names_, text);
    const Slot& slot = slots_[slot_of(text, std::hash<std::string_view>{}(text))];
    if (slot.index == kEmpty) return std::nullopt;
    return slot.index;
  }

 private:
  // The high bits of the hash ride along with the index: a probe past
  // another name rarely needs to read that name.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t index;
  };
  static constexpr std::size_t kScan = 256;
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  static std::uint32_t tag_of(std::size_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
  // visit(k, hash, slot) for each non-null text in order. The slots lie far
  // apart in a large table: each is fetched a few texts ahead of its use.
  template <class Visit>
  void each_slot(const DictionaryNames& texts, Visit&& visit) const {
    constexpr std::size_t kAhead = 16;
    std::vector<std::size_t> hashes(texts.size());
    for (std::size_t k = 0; k < texts.size(); ++k) {
      hashes[k] = texts[k] ? std::hash<std::string_view>{}(*texts[k]) : 0;
    }
    for (std::size_t k = 0; k < texts.size(); ++k) {
      if (k + kAhead < texts.size()) __builtin_prefetch(&slots_[hashes[k + kAhead] & mask_]);
      if (texts[k]) visit(k, hashes[k], slot_of(*texts[k], hashes[k]));
    }
  }
  // The slot holding `text`, or the empty one where it would go.
  std::size_t slot_of(std::string_view text, std::size_t hash) const {
    const std::uint32_t tag = tag_of(hash);
    std::size_t at = hash & mask_;
    while (slots_[at].index != kEmpty && (slots_[at].tag != tag || *names_[slots_[at].index] != text)) {
      at = (at + 1) & mask_;
    }
    return at;
  }

  const DictionaryNames& names_;
  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
};

}  // namespace

std::expected<void, OpError> build_units(const DictionaryNames& names, const DictionaryNames& tracks,
                                         const Expressions& expressions, std::vector<Unit>& units) {
  units.clear();
  units.reserve(names.size());
  for (const auto& name : names) {
    if (name) {
      units.push_back({Unit::Asset{std::string(*name)}});
    } else {
      units.push_back({Unit::Unknown{}});
    }
  }
  std::size_t lookups = tracks.size() + expressions.phrases.size();
  for (const auto& [name, snapper] : expressions.snappers) lookups += 1 + snapper.outputs.size();
  const FirstEntries first(names, lookups);
  for (std::size_t k = 0; k < tracks.size(); ++k) {
    if (!tracks[k]) return std::unexpected(OpError::message("Missing Track Value"));
    if (!first.indexed()) {
      if (auto j = first.find(*tracks[k])) units[*j] = {Unit::Track{static_cast<std::uint64_t>(k)}};
    }
  }
  if (first.indexed()) {
    first.find_each(tracks, [&](std::size_t k, std::size_t j) { units[j] = {Unit::Track{static_cast<std::uint64_t>(k)}}; });
  }
  for (const auto& [name, snapper] : expressions.snappers) {
    if (auto j = first.find(name)) units[*j] = {Unit::Snapper{name}};
    for (const std::string& output : snapper.outputs) {
      if (auto j = first.find(output)) units[*j] = {Unit::Snap{output}};
    }
  }
  for (const auto& [name, phrase] : expressions.phrases) {
    if (auto j = first.find(name)) units[*j] = {Unit::Phrase{name}};
  }
  return {};
}

}  // namespace kestrum
