#include "timetable/timetable.hpp"

#include "common/format.hpp"
#include "common/try.hpp"

namespace kestrum {

namespace {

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

// Finds a column and views it with `getter`: absent, of another type, or
// structurally broken each give their own error.
template <class View, class Getter>
std::expected<View, TimetableError> column(const arrow::RecordBatch& batch, std::string_view name, Getter getter) {
  auto index = batch.find_column(name);
  if (!index) return std::unexpected(not_found(name));
  std::expected<std::optional<View>, std::string> view = (batch.*getter)(*index);
  if (!view) return std::unexpected(TimetableError::Message{std::move(view).error()});
  if (!*view) return std::unexpected(wrong_type(name));
  return **view;
}

}  // namespace

std::expected<Timetable, TimetableError> Timetable::from_record_batch(arrow::RecordBatch batch,
                                                                      const ExpressionReader& read_expressions) {
  KESTRUM_TRY(auto time, column<arrow::TimestampColumn>(batch, "time", &arrow::RecordBatch::timestamp_ms));
  KESTRUM_TRY(auto track, column<arrow::DictionaryColumn>(batch, "track", &arrow::RecordBatch::dictionary_int64));
  KESTRUM_TRY(auto op, column<arrow::DictionaryColumn>(batch, "op", &arrow::RecordBatch::dictionary_int64));
  KESTRUM_TRY(auto quantity, column<arrow::Float64Column>(batch, "quantity", &arrow::RecordBatch::float64));
  KESTRUM_TRY(auto unit, column<arrow::DictionaryColumn>(batch, "unit", &arrow::RecordBatch::dictionary_int64));

  Timetable table(std::move(batch));
  KESTRUM_TRY(table.expressions_, read_expressions());
  KESTRUM_TRY(table.units_, build_units(unit, track, table.expressions_));
  KESTRUM_TRY(table.ops_, build_ops(op));
  table.time_ = time;
  table.track_ = track;
  table.op_ = op;
  table.quantity_ = quantity;
  table.unit_ = unit;
  return table;
}

std::expected<std::uint64_t, OpError> Timetable::event_track(std::size_t i) const {
  if (track_.key_is_null(row(i))) {
    return std::unexpected(OpError::message("No track specified at event#" + std::to_string(i)));
  }
  return track_.key(row(i));
}

const Op& Timetable::event_op(std::size_t i) const {
  if (op_.key_is_null(row(i))) return kMissingOp;
  return ops_[op_.key(row(i))];
}

std::optional<std::uint64_t> Timetable::event_unit_key(std::size_t i) const {
  if (unit_.key_is_null(row(i))) return std::nullopt;
  return unit_.key(row(i));
}

std::string Timetable::unit_label(std::size_t i) const {
  auto key = event_unit_key(i);
  if (!key) return "<none>";
  return units_[*key].label();
}

std::string Timetable::describe_event(std::size_t i) const {
  std::string out = "#" + std::to_string(i) + ": track: ";
  if (auto track = event_track(i)) {
    out += "Track(" + std::to_string(*track) + ")";
  } else {
    out += "<none>";
  }
  out += ", time: ";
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
