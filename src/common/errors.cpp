/*
 * Turns each error value into its message text by visiting its variant with one lambda per
 * alternative, recursing into held or boxed inner errors so nested failures read outermost first,
 * each joined to its cause by a "caused by" line. AssetError can also give a hint. ModelError
 * saves that hint in its notes when it wraps an asset error, and at_event carries the notes
 * outward, so the advice survives after the inner error has been flattened into text. The
 * failure_text functions give the final text raised for each stage.
 */
#include "common/errors.hpp"

#include <initializer_list>
#include <string_view>

#include "common/format.hpp"
#include "common/overloaded.hpp"

namespace kestrum {

namespace {

// Sums the part sizes first so the output is reserved once and each append copies without
// reallocating; an empty list gives an empty string.
std::string cat(std::initializer_list<std::string_view> parts) {
  std::size_t n = 0;
  for (auto p : parts) n += p.size();
  std::string out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

// Placed between an outer message and its inner error's text, so the cause of each nesting level
// starts on a new line.
constexpr std::string_view kCausedBy = ", caused by \n";

}  // namespace

std::string OpError::render() const {
  return std::visit(Overloaded{
                        [](const UnknownOp& e) { return cat({"Unknown Op '", e.op, "'"}); },
                        [](const Message& e) { return e.text; },
                    },
                    v);
}

std::string AssetError::render() const {
  return std::visit(
      Overloaded{
          [](const BuilderError& e) { return cat({"BuilderError ", e.text}); },
          [](const RateError& e) {
            // Prints start before end, the reverse of the field order in RateError, and quotes the
            // inner error's whole rendered text.
            return cat({"Error in '", e.name, "' rate from time ", format_float(e.start), " to ", format_float(e.end),
                        kCausedBy, "'", e.inner->render(), "'"});
          },
          [](const ValueAtError& e) {
            return cat({"Error in '", e.name, "' value at ", format_float(e.time), kCausedBy, "'", e.inner->render(),
                        "'"});
          },
          [](const OutOfRange& e) {
            return cat({"Error: Interpolation out of range at time ", format_float(e.time),
                        ".\n Perhaps the time range in forwards/discount data is too short."});
          },
          [](const DivideByZero&) { return std::string("Error: Divide by zero"); },
          [](const AssetNotFound& e) {
            return cat({"Asset '", e.name, "' not found in snaps, expressions, or in dataset[ASSETS]"});
          },
          [](const IndexAtTime& e) {
            return cat({"Index '", e.name,
                        "' has no value at a single time: a row of it is valued from its time to its end "
                        "(the 'end' column)"});
          },
      },
      v);
}

// Only an out-of-range lookup produces advice of its own. Rate and value-at errors pass on their
// inner error's hint, so a hint at any depth of a chain of those two reaches the top.
std::optional<std::string> AssetError::hint() const {
  return std::visit(
      Overloaded{
          [](const RateError& e) { return e.inner->hint(); },
          [](const ValueAtError& e) { return e.inner->hint(); },
          [](const OutOfRange& e) -> std::optional<std::string> {
            // The curve name is filled in only where the failing lookup knew which curve it read;
            // without it there is nothing specific to advise.
            if (e.curve.empty()) return std::nullopt;
            // A curve whose first node lies after 0 holds its first rate back to 0 and before.
            const std::string covered = e.first > 0.0 ? "up to " + format_float(e.last)
                                                      : "from " + format_float(e.first) + " to " + format_float(e.last);
            // Example: time 12 on curve c in ASSETS with nodes 0.5 to 10 has first > 0, so it
            // reads "dataset['ASSETS']['c'] covers times up to 10 years after PRICING_TS; the
            // valuation needs its value at 12".
            const std::string needs = cat({"dataset['", e.section, "']['", e.curve, "'] covers times ", covered,
                                           " years after PRICING_TS; the valuation needs its value at ",
                                           format_float(e.time)});
            // Only a grid reads a curve before the pricing time, rolling back
            // to rows before it: the contract is out of date, not the curve.
            if (e.time < 0.0) {
              return cat({needs, ", before PRICING_TS: the contract has rows before the pricing time, as one built "
                                 "for an older pricing date has; rebuild it for this one (american_option takes the "
                                 "pricing time; the bond builders leave out past payments with after=), or leave out "
                                 "its past rows"});
            }
            return cat({needs, ": give the curve nodes that reach past the contract's dates"});
          },
          [](const auto&) -> std::optional<std::string> { return std::nullopt; },
      },
      v);
}

// Rendering a held Python exception can throw PythonInterrupt instead of returning, so that throw
// can leave any of these render calls.
std::string DatasetError::render() const {
  return std::visit(
      Overloaded{
          [](const PythonError& e) { return e.exception.render(); },
          [](const AssetParse& e) { return cat({"Error while parsing Asset", kCausedBy, e.inner.render()}); },
          [](const Expression& e) {
            return cat({"Error while parsing expression '", e.name, "'", kCausedBy, e.inner->render()});
          },
          [](const InvalidValue& e) { return cat({"Invalid value '", e.value, "' for key '", e.key, "'"}); },
          [](const MissingKey& e) { return cat({"Py Dictionary is missing key '", e.key, "'"}); },
          [](const WrongType& e) {
            return cat({"Error in value of ", e.key, ", likely incorrect type. caused by \n", e.cause});
          },
          [](const Message& e) { return e.text; },
      },
      v);
}

std::string TimetableError::render() const {
  return std::visit(Overloaded{
                        [](const Dataset& e) { return cat({"Error while parsing Timetable", kCausedBy, e.inner.render()}); },
                        [](const Op& e) { return cat({"Error while parsing Timetable", kCausedBy, e.inner.render()}); },
                        [](const Message& e) { return cat({"Error while parsing Timetable:\n", e.text}); },
                    },
                    v);
}

std::string LedgerError::render() const {
  return std::visit(Overloaded{
                        [](const Op& e) { return cat({"Error in Op", kCausedBy, e.inner.render()}); },
                        [](const TrackNotFound& e) { return cat({"Track ", std::to_string(e.track), " not found"}); },
                    },
                    v);
}

// Saves the asset error's hint, if any, as the first note, before this error can be flattened into
// text by at_event.
ModelError::ModelError(AssetError e) : v(Asset{std::move(e)}) {
  if (auto hint = std::get<Asset>(v).inner.hint()) notes.push_back(std::move(*hint));
}

ModelError ModelError::at_event(std::string event, const ModelError& inner, std::optional<std::string> note) {
  // The inner error is rendered into the cause text now, so only its notes, copied next, stay
  // separate. Wrapping an at_event result again nests the texts and keeps the notes innermost
  // first.
  ModelError out = AtEvent{std::move(event), inner.render()};
  out.notes = inner.notes;
  if (note) out.notes.push_back(std::move(*note));
  return out;
}

std::string ModelError::render() const {
  return std::visit(
      Overloaded{
          [](const Asset& e) { return e.inner.render(); },
          [](const Ledger& e) { return e.inner.render(); },
          [](const PhraseEvaluation& e) { return cat({"Error in Phrase Evaluation", kCausedBy, e.text}); },
          [](const Op& e) { return e.inner.render(); },
          [](const AtEvent& e) { return cat({"Error at event:\n  ", e.event, kCausedBy, e.cause}); },
          [](const NotImplemented& e) { return cat({"Feature Not Implemented: `", e.text, "`"}); },
          [](const EventSpecs& e) { return cat({"Error in Event Specs: ", e.text}); },
          [](const Message& e) { return e.text; },
          [](const ArrowBuild& e) { return cat({"Error Creating Arrow for '", e.name, "'", kCausedBy, e.cause}); },
      },
      v);
}

std::string PythonCallError::render() const {
  return std::visit(Overloaded{
                        [](const PythonError& e) { return e.exception.render(); },
                        [](const MethodCall& e) {
                          // Names the method, then renders the exception that came with it.
                          return cat({"Error in Python method '", e.name, "'", kCausedBy, e.exception.render()});
                        },
                        [](const Execution& e) { return cat({"Error in Python execution:\n", e.text}); },
                    },
                    v);
}

std::string failure_text(const TimetableError& error) { return error.render(); }

// The heading puts a line above the dataset error's own text; the timetable's text gets no
// heading.
std::string failure_text(const DatasetError& error) { return "Error while parsing Dataset, caused by\n" + error.render(); }

std::string failure_text(const ModelError& error) {
  return "Error during model evaluation, caused by\n" + error.render();
}

}  // namespace kestrum
