#pragma once
// The system's error values. Each type is a tagged union of its variants
// with one render() that holds every message template of that type.
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "common/pyexception.hpp"

namespace kestrum {

// An internal invariant failure: thrown, not returned, and raised at the
// entry function as the module's InternalError (a BaseException).
class InternalFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An owned inner error; errors are moved, never shared.
template <class T>
using Box = std::unique_ptr<T>;

template <class T>
Box<T> box(T value) {
  return std::make_unique<T>(std::move(value));
}

// Hints that go with an error to the caller as exception notes: what was
// found, what was expected, what to do. Never part of the message, whose
// text is fixed.
using Notes = std::vector<std::string>;

struct OpError {
  struct UnknownOp { std::string op; };
  struct Message { std::string text; };
  std::variant<UnknownOp, Message> v;

  static OpError unknown_op(std::string op) { return {UnknownOp{std::move(op)}}; }
  static OpError message(std::string text) { return {Message{std::move(text)}}; }
  std::string render() const;
};

struct AssetError {
  struct BuilderError { std::string text; };
  // The end time is stored first, but the text prints the start time first.
  struct RateError { std::string name; Box<AssetError> inner; double end; double start; };
  struct ValueAtError { std::string name; Box<AssetError> inner; double time; };
  // The curve's name and node range are filled in where they are known, for
  // the hint; the message itself shows only the time.
  struct OutOfRange {
    double time;
    std::string curve = {};
    double first = 0.0;
    double last = 0.0;
    std::string section = "ASSETS";  // the dataset section the curve sits in
  };
  struct DivideByZero {};
  struct AssetNotFound { std::string name; };
  // An index is worth something only over a span: looked up at one time
  // (an expression's input, the Black-Scholes grid's asset), it has no value.
  struct IndexAtTime { std::string name; };
  std::variant<BuilderError, RateError, ValueAtError, OutOfRange, DivideByZero, AssetNotFound, IndexAtTime> v;

  std::string render() const;
  // What to do about it, for a curve looked up out of its range.
  std::optional<std::string> hint() const;
};

struct DatasetError {
  struct PythonError { PyException exception; };
  struct AssetParse { AssetError inner; };
  struct Expression { std::string name; Box<DatasetError> inner; };
  struct InvalidValue { std::string key; std::string value; };
  struct MissingKey { std::string key; };
  struct WrongType { std::string key; std::string cause; };
  struct Message { std::string text; };
  std::variant<PythonError, AssetParse, Expression, InvalidValue, MissingKey, WrongType, Message> v;

  DatasetError(AssetError e) : v(AssetParse{std::move(e)}) {}
  DatasetError(PyException e) : v(PythonError{std::move(e)}) {}
  template <class V>
    requires std::is_constructible_v<decltype(v), V&&>
  DatasetError(V&& variant) : v(std::forward<V>(variant)) {}

  static DatasetError missing_key(std::string key) { return MissingKey{std::move(key)}; }
  static DatasetError message(std::string text) { return Message{std::move(text)}; }
  std::string render() const;
};

struct TimetableError {
  struct Dataset { DatasetError inner; };
  struct Op { OpError inner; };
  struct Message { std::string text; };
  std::variant<Dataset, Op, Message> v;
  Notes notes;

  TimetableError(DatasetError e) : v(Dataset{std::move(e)}) {}
  TimetableError(OpError e) : v(Op{std::move(e)}) {}
  TimetableError(Message m) : v(std::move(m)) {}
  std::string render() const;
};

struct LedgerError {
  struct Op { OpError inner; };
  struct TrackNotFound { std::uint64_t track; };
  std::variant<Op, TrackNotFound> v;

  LedgerError(OpError e) : v(Op{std::move(e)}) {}
  LedgerError(TrackNotFound t) : v(t) {}
  std::string render() const;
};

struct ModelError {
  struct Asset { AssetError inner; };
  struct Ledger { LedgerError inner; };
  struct PhraseEvaluation { std::string text; };
  struct Op { OpError inner; };
  struct AtEvent { std::string event; std::string cause; };
  struct NotImplemented { std::string text; };
  struct EventSpecs { std::string text; };
  struct Message { std::string text; };
  struct ArrowBuild { std::string name; std::string cause; };
  std::variant<Asset, Ledger, PhraseEvaluation, Op, AtEvent, NotImplemented, EventSpecs, Message, ArrowBuild> v;
  Notes notes;

  ModelError(AssetError e);
  ModelError(LedgerError e) : v(Ledger{std::move(e)}) {}
  ModelError(OpError e) : v(Op{std::move(e)}) {}
  template <class V>
    requires std::is_constructible_v<decltype(v), V&&>
  ModelError(V&& variant) : v(std::forward<V>(variant)) {}

  static ModelError message(std::string text) { return Message{std::move(text)}; }
  // "Error at event" around `inner`, keeping its notes and adding `note`.
  static ModelError at_event(std::string event, const ModelError& inner, std::optional<std::string> note);
  std::string render() const;
};

struct PythonCallError {
  struct PythonError { PyException exception; };
  struct MethodCall { std::string name; PyException exception; };
  struct Execution { std::string text; };
  std::variant<PythonError, MethodCall, Execution> v;

  std::string render() const;
};

// The texts an entry function raises for a failure of each stage: the
// timetable's as it renders, the dataset's and the model's under their
// headings.
std::string failure_text(const TimetableError& error);
std::string failure_text(const DatasetError& error);
std::string failure_text(const ModelError& error);

}  // namespace kestrum
