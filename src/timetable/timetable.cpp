/*
 * Reads the five event columns of a record batch once into a shared EventColumns, then builds
 * Timetables over them: either the whole batch, or a selection of rows whose track, op and unit
 * dictionaries are narrowed to the entries those rows use. Narrowing renumbers each row's key into
 * its narrowed dictionary, and the ops and units are then rebuilt from the narrowed names, so
 * event_track, event_op and event_unit_key all read in that numbering. A worker moves one
 * Timetable on to the next row range with reselect, reusing its vectors. The rest formats event
 * descriptions and the hints that go with errors.
 */
#include "timetable/timetable.hpp"

#include <algorithm>
#include <unordered_map>

#include "common/format.hpp"
#include "common/try.hpp"

namespace kestrum {

namespace {

// The single Missing op that event_op hands out for every null op key, so a reference can be
// returned without storing an op for each null row.
const Op kMissingOp{Op::Missing{}};

OpError not_found(std::string_view column) {
  std::string text = "Column '";
  text += column;
  text += "' not found";
  return OpError::message(std::move(text));
}

OpError wrong_type(std::string_view column) {
  std::string text = "Couldn't convert column '";
  text += column;
  text += "', likely incorrect type";
  return OpError::message(std::move(text));
}

// Appended to the not-found and wrong-type hints, so each error says how to get a batch the engine
// reads.
constexpr std::string_view kFix = ": build it with `kestrum.timetable` or convert it with `kestrum.conform`";

TimetableError with_note(TimetableError error, std::string note) {
  error.notes.push_back(std::move(note));
  return error;
}

// Lists the column names quoted and comma-separated, e.g. 'time', 'qty'; a null name shows as ''
// and a batch with no columns gives "none".
std::string columns_present(const arrow::RecordBatch& batch) {
  const ArrowSchema& schema = batch.schema();
  std::string out;
  for (std::int64_t k = 0; k < schema.n_children; ++k) {
    const char* field = schema.children[k]->name;
    out += (k == 0 ? "'" : ", '") + std::string(field == nullptr ? "" : field) + "'";
  }
  return out.empty() ? "none" : out;
}

// Finds a column and views it with `getter`: absent, of another type, or
// structurally broken each give their own error. `expected` is the type
// the engine reads, for the hint.
template <class View, class Getter>
std::expected<View, TimetableError> column(const arrow::RecordBatch& batch, std::string_view name, Getter getter,
                                           Arena& arena, std::string_view expected) {
  auto index = batch.find_column(name);
  if (!index) {
    return std::unexpected(with_note(not_found(name), "the batch's columns are " + columns_present(batch) +
                                                          "; a timetable has time, track, op, quantity and unit" +
                                                          std::string(kFix)));
  }
  // The getter fails with text when the column is structurally broken, and yields an empty
  // optional when the column is of another type; the first becomes a plain Message, the second the
  // wrong-type error with the found type in its note.
  std::expected<std::optional<View>, std::string> view = (batch.*getter)(*index, arena);
  if (!view) return std::unexpected(TimetableError::Message{std::move(view).error()});
  if (!*view) {
    const std::string found = arrow::describe_type(*batch.schema().children[*index]);
    return std::unexpected(with_note(wrong_type(name), "column '" + std::string(name) + "' is " + found +
                                                           "; the engine reads " + std::string(expected) +
                                                           std::string(kFix)));
  }
  return std::move(**view);
}

constexpr std::string_view kKeys = "dictionary<values=string, indices=int64>";

}  // namespace

std::expected<std::shared_ptr<const EventColumns>, TimetableError> EventColumns::read(arrow::RecordBatch batch) {
  auto out = std::make_shared<EventColumns>();
  Arena& arena = out->arena;
  // The first column that fails ends the read, so an error always names the earliest failing
  // column in this order.
  KESTRUM_TRY(out->time, column<arrow::TimestampColumn>(batch, "time", &arrow::RecordBatch::timestamp_ms, arena,
                                                        "timestamp[ms] (in any time zone)"));
  KESTRUM_TRY(out->track,
              column<arrow::DictionaryColumn>(batch, "track", &arrow::RecordBatch::dictionary_int64, arena, kKeys));
  KESTRUM_TRY(out->op, column<arrow::DictionaryColumn>(batch, "op", &arrow::RecordBatch::dictionary_int64, arena, kKeys));
  KESTRUM_TRY(out->quantity,
              column<arrow::Float64Column>(batch, "quantity", &arrow::RecordBatch::float64, arena, "double"));
  KESTRUM_TRY(out->unit,
              column<arrow::DictionaryColumn>(batch, "unit", &arrow::RecordBatch::dictionary_int64, arena, kKeys));
  // The end column never fails the read: its problem is kept as text in end_error and surfaces
  // only through event_end, for a row that asks for it.
  if (auto index = batch.find_column("end")) {
    auto end = batch.timestamp_ms(*index, arena);
    if (!end) {
      out->end_error = "its 'end' column is unreadable: " + std::move(end).error();
    } else if (!*end) {
      out->end_error = "its 'end' column is " + arrow::describe_type(*batch.schema().children[*index]) +
                       ", and the engine reads timestamp[ms] (in any time zone) there, as in 'time'";
    } else {
      out->end = std::move(**end);
    }
  } else {
    out->end_error = "the batch has no 'end' column";
  }
  // The batch is released here: nothing is read from it again.
  return out;
}

// A missing or unreadable end column reports the same end_error for every row; only a null is
// reported per row.
std::expected<std::int64_t, std::string> Timetable::event_end(std::size_t i) const {
  if (!columns_->end) return std::unexpected(columns_->end_error);
  if (columns_->end->is_null(row(i))) return std::unexpected(std::string("its end is null"));
  return columns_->end->value(row(i));
}

std::expected<EventDictionaries, TimetableError> EventDictionaries::read(const EventColumns& columns) {
  // The three dictionaries are read in the order units, tracks, ops, so the error returned is that
  // of the first of them not holding strings.
  auto units = dictionary_names(columns.unit);
  if (!units) return std::unexpected(OpError::message("Error in units column, expected strings"));
  auto tracks = dictionary_names(columns.track);
  if (!tracks) return std::unexpected(OpError::message("Error in tracks column, expected strings"));
  auto ops = dictionary_names(columns.op);
  if (!ops) return std::unexpected(OpError::message("Error in ops column, expected strings"));
  return EventDictionaries{std::move(*units), std::move(*tracks), std::move(*ops)};
}

std::expected<Timetable, TimetableError> Timetable::from_record_batch(arrow::RecordBatch batch,
                                                                      const ExpressionReader& read_expressions) {
  KESTRUM_TRY(auto shared, EventColumns::read(std::move(batch)));
  KESTRUM_TRY(Expressions expressions, read_expressions());
  Timetable table(std::move(shared), std::make_shared<const Expressions>(std::move(expressions)));
  // The units are resolved before the ops' dictionary is looked at.
  auto units = dictionary_names(table.columns_->unit);
  if (!units) return std::unexpected(OpError::message("Error in units column, expected strings"));
  auto tracks = dictionary_names(table.columns_->track);
  if (!tracks) return std::unexpected(OpError::message("Error in tracks column, expected strings"));
  // Track names must resolve first: build_units turns a unit entry that equals a track name into
  // that track's unit, and fails on a null track name.
  KESTRUM_CHECK(build_units(*units, *tracks, *table.expressions_, table.units_));
  // Kept so event_names can show a track index by its name.
  table.track_names_ = std::move(*tracks);
  auto ops = dictionary_names(table.columns_->op);
  if (!ops) return std::unexpected(OpError::message("Error in ops column, expected strings"));
  build_ops(*ops, table.ops_);
  return table;
}

namespace {

// Narrows one dictionary to the entries `rows` use: each row's key in the
// narrowed dictionary (kNull where null) and the narrowed names.
// `row_of(i)` is the batch row of the selection's row i, for i < n.
template <std::uint32_t kNull, class RowOf>
void narrow(const arrow::DictionaryColumn& column, const DictionaryNames& names, std::size_t n, RowOf row_of,
            std::vector<std::uint32_t>& keys, DictionaryNames& narrowed) {
  // A contract uses a handful of entries: they are kept in a small array
  // scanned linearly, and hashed only when there are many.
  constexpr std::size_t kScan = 16;
  // The first 16 distinct keys, in order of first use; more spill into `many` and the hash map.
  std::uint64_t few[kScan];
  std::size_t count = 0;
  std::vector<std::uint64_t> many;
  std::unordered_map<std::uint64_t, std::uint32_t> seen;
  // The j-th distinct key in first-use order: from `few` while count is at most 16 (few is full
  // but still valid at exactly 16), from `many` after the spill.
  auto used = [&](std::size_t j) { return count <= kScan ? few[j] : many[j]; };
  keys.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t r = row_of(i);
    if (column.key_is_null(r)) {
      keys[i] = kNull;
      continue;
    }
    const std::uint64_t k = column.key(r);
    // Rows of a contract mostly repeat the key of the row before.
    if (i > 0 && keys[i - 1] != kNull && used(keys[i - 1]) == k) {
      keys[i] = keys[i - 1];
      continue;
    }
    // The key's position in first-use order; it stays equal to count when the key is new.
    std::size_t at = 0;
    if (count <= kScan) {
      while (at < count && few[at] != k) ++at;
    } else {
      auto found = seen.find(k);
      at = found != seen.end() ? found->second : count;
    }
    if (at == count) {
      if (count < kScan) {
        few[count] = k;
      } else {
        // The spill happens once, when the 17th distinct key arrives: the 16 scanned keys move
        // into many and the map under the same positions, so keys already written stay valid.
        if (count == kScan) {
          many.assign(few, few + kScan);
          for (std::uint32_t j = 0; j < kScan; ++j) seen.emplace(few[j], j);
        }
        many.push_back(k);
        seen.emplace(k, static_cast<std::uint32_t>(count));
      }
      ++count;
    }
    // For now a first-use position; replaced below by the rank in dictionary order.
    keys[i] = static_cast<std::uint32_t>(at);
  }
  narrowed.clear();
  narrowed.reserve(count);
  // With a single distinct key, position 0 is already its rank, so sorting and remapping are
  // skipped. With none (all null, or no rows) the loops below do nothing and the dictionary stays
  // empty.
  if (count == 1) {
    narrowed.push_back(names[used(0)]);
    return;
  }
  // Positions of first use -> positions in dictionary order.
  std::vector<std::uint32_t> order(count), rank(count);
  for (std::uint32_t j = 0; j < count; ++j) order[j] = j;
  // Example: keys first used in the order 7, 2, 5 take positions 0, 1, 2; sorting gives order [1,
  // 2, 0] and rank [2, 0, 1], so the names are those of 2, 5, 7, and a row keyed 7 ends up with 2.
  std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return used(a) < used(b); });
  for (std::uint32_t r = 0; r < count; ++r) {
    rank[order[r]] = r;
    narrowed.push_back(names[used(order[r])]);
  }
  for (std::uint32_t& key : keys) {
    // Null rows keep kNullKey.
    if (key != kNull) key = rank[key];
  }
}

}  // namespace

std::expected<Timetable, TimetableError> Timetable::select(std::shared_ptr<const EventColumns> columns,
                                                           const EventDictionaries& dictionaries,
                                                           std::shared_ptr<const Expressions> expressions,
                                                           std::vector<std::int64_t> rows) {
  Timetable table(std::move(columns), std::move(expressions));
  // count_ is taken before rows are moved; with rows_ non-empty, row(i) reads the listed rows.
  table.count_ = rows.size();
  table.rows_ = std::move(rows);
  KESTRUM_CHECK(table.narrow_dictionaries(dictionaries));
  return table;
}

std::expected<Timetable, TimetableError> Timetable::select(std::shared_ptr<const EventColumns> columns,
                                                           const EventDictionaries& dictionaries,
                                                           std::shared_ptr<const Expressions> expressions,
                                                           std::int64_t first, std::size_t count) {
  Timetable table(std::move(columns), std::move(expressions));
  KESTRUM_CHECK(table.reselect(dictionaries, first, count));
  return table;
}

std::expected<void, TimetableError> Timetable::reselect(const EventDictionaries& dictionaries, std::int64_t first,
                                                        std::size_t count) {
  // Clearing the listed rows makes row(i) a range from first_; first_ and count_ must be set
  // before narrowing, which reads rows through row(i).
  rows_.clear();
  first_ = first;
  count_ = count;
  return narrow_dictionaries(dictionaries);
}

std::expected<void, TimetableError> Timetable::narrow_dictionaries(const EventDictionaries& dictionaries) {
  // Set first, so key() reads the narrowed keys and event_count reads count_.
  selected_ = true;
  const EventColumns& c = *columns_;
  const auto row_of = [this](std::size_t i) { return row(i); };
  narrow<kNullKey>(c.unit, dictionaries.units, count_, row_of, unit_keys_, unit_names_);
  narrow<kNullKey>(c.track, dictionaries.tracks, count_, row_of, track_keys_, track_names_);
  // Every narrowed track is used by some row, so this one number serves as both track_bound and
  // used_tracks.
  selected_tracks_ = track_names_.size();
  narrow<kNullKey>(c.op, dictionaries.ops, count_, row_of, op_keys_, op_names_);
  // Built after the tracks are narrowed, so track units are numbered in the narrowed track
  // dictionary, matching event_track.
  KESTRUM_CHECK(build_units(unit_names_, track_names_, *expressions_, units_));
  build_ops(op_names_, ops_);
  return {};
}

OpError Timetable::no_track(std::size_t i) { return OpError::message("No track specified at event#" + std::to_string(i)); }

const Op& Timetable::missing_op() { return kMissingOp; }

std::size_t Timetable::used_tracks() const {
  if (selected_) return selected_tracks_;
  const arrow::DictionaryColumn& track = columns_->track;
  // For a whole batch: distinct non-null track keys over all rows, counted with a flag per
  // dictionary entry.
  std::vector<bool> seen(static_cast<std::size_t>(track.dictionary_length()));
  std::size_t count = 0;
  for (std::int64_t r = 0; r < track.length; ++r) {
    if (track.key_is_null(r) || seen[track.key(r)]) continue;
    seen[track.key(r)] = true;
    ++count;
  }
  return count;
}

std::string Timetable::unit_label(std::size_t i) const {
  auto key = event_unit_key(i);
  // A null unit key has no unit to label.
  if (!key) return "<none>";
  return units_[*key].label();
}

std::optional<std::string> Timetable::event_names(std::size_t i) const {
  auto name_of = [&](std::uint64_t track) -> std::string {
    // An index past the narrowed names, or a null name, reads as "a null name".
    if (track >= track_names_.size() || !track_names_[track]) return "a null name";
    return "'" + std::string(*track_names_[track]) + "'";
  };
  std::string out;
  if (auto track = event_track(i)) out = "Track(" + std::to_string(*track) + ") is the track " + name_of(*track);
  if (auto key = event_unit_key(i)) {
    if (const auto* unit = std::get_if<Unit::Track>(&units_[*key].v)) {
      if (!out.empty()) out += "; ";
      out += "its unit Track(" + std::to_string(unit->index) + ") is the track " + name_of(unit->index);
    }
  }
  // Neither a track nor a track unit: no hint at all. Otherwise, e.g. "event #3: Track(1) is the
  // track 'x'; its unit Track(0) is the track 'y'".
  if (out.empty()) return std::nullopt;
  return "event #" + std::to_string(i) + ": " + out;
}

std::string Timetable::describe_event(std::size_t i) const {
  std::string out = "#" + std::to_string(i) + ": track: ";
  if (auto track = event_track(i)) {
    out += "Track(" + std::to_string(*track) + ")";
  } else {
    out += "<none>";
  }
  out += ", time: ";
  // A time that format_utc_millis cannot render shows as None.
  if (auto text = format_utc_millis(event_time(i))) {
    out += "Single(" + *text + ")";
  } else {
    out += "None";
  }
  out += ", op: ";
  out += event_op(i).text();
  out += ", qty: " + format_float(event_quantity(i));
  out += ", unit: " + unit_label(i);
  return out;
}

}  // namespace kestrum
