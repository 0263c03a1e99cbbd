/*
 * Scales value arrays by an event's discount and quantity, and evaluates the names inside
 * expressions for the forward walk. A name resolves to a phrase first, then a snapped value in the
 * shared state, then the asset rule. Phrases run through a stack of active names that catches
 * cycles and deep nesting. Snappers write their outputs into `state_.snaps`, where later name
 * lookups find them.
 */
#include "model/forwardstate.hpp"

#include <algorithm>

#include "common/try.hpp"
#include "timetable/op.hpp"  // with_operand

namespace kestrum {

std::expected<ValueArray, ModelError> scaled(const EventScale& q, ValueArray a) {
  const std::size_t nq = q.size();
  const std::size_t na = a.size();
  // Lengths must match, or either side be 1: 3 against 1 gives 3, 3 against 2 is refused.
  if (nq != na && nq != 1 && na != 1) {
    return std::unexpected(ModelError::message("Cannot combine value arrays of lengths " + std::to_string(nq) +
                                               " and " + std::to_string(na)));
  }
  const double quantity = q.quantity;
  // Unit quantity without discount (expression inputs) changes nothing.
  if (nq == 1 && q.discount[0] * quantity == 1.0) return a;
  // Each element is (discount * quantity) * a, the grouping of Q x a.
  if (na != 1 || nq == 1) {
    double* out = a.data();
    with_operand(q.discount, [&](auto d) {
      for (std::size_t i = 0; i < na; ++i) out[i] = d[i] * quantity * out[i];
    });
    return a;
  }
  // A single value against per-path discounts (nq may be 0).
  ValueArray out = ValueArray::uninitialized(nq);
  const double value = a[0];
  const double* d = q.discount.data();
  for (std::size_t i = 0; i < nq; ++i) out[i] = d[i] * quantity * value;
  return out;
}

// Same products as scaled(), but `a` is left untouched and the result is always a fresh array of
// max(nq, na) elements.
ValueArray scaled_copy(const EventScale& q, const ValueArray& a) {
  const std::size_t nq = q.size();
  const std::size_t na = a.size();
  if (nq != na && nq != 1 && na != 1) return a.clone();  // scaled() reports the mismatch
  const double quantity = q.quantity;
  if (nq == 1 && q.discount[0] * quantity == 1.0) return a.clone();
  const std::size_t n = std::max(nq, na);
  ValueArray out = ValueArray::uninitialized(n);
  double* o = out.data();
  with_operand(q.discount, [&](auto d) {
    with_operand(a, [&](auto x) {
      for (std::size_t i = 0; i < n; ++i) o[i] = d[i] * quantity * x[i];
    });
  });
  return out;
}

std::expected<void, ModelError> check_path_length(std::size_t length, std::size_t n, const std::string& what) {
  // A length of 1 stands for every path: with n = 1000, lengths 1 and 1000 pass and 500 fails.
  if (length == 1 || length == n) return {};
  return std::unexpected(ModelError::message(what + " returned an array of length " + std::to_string(length) +
                                             ", expected 1 or " + std::to_string(n) + " (PATHS)"));
}

std::expected<ValueArray, ModelError> ExpressionEvaluator::evaluate_name(std::string_view name, std::int64_t t) {
  if (auto phrase = timetable_.phrases().find(name); phrase != timetable_.phrases().end()) {
    return evaluate_phrase(phrase->first, phrase->second, t);
  }
  // The stored snap is shared and const, so the caller gets its own copy.
  if (auto snap = state_.snaps.find(name); snap != state_.snaps.end()) return snap->second->clone();
  return asset_rule_(name, t);
}

std::expected<void, ModelError> ExpressionEvaluator::check_output(std::string_view kind, std::string_view name,
                                                                 const ValueArray& output) const {
  // Without a path count there is nothing to check a length against.
  if (!paths_) return {};
  return check_path_length(output.size(), *paths_, std::string(kind) + " '" + std::string(name) + "'");
}

std::expected<std::vector<ValueArray>, ModelError> ExpressionEvaluator::call(const ExpressionCallable& fn,
                                                                             std::int64_t t) {
  std::vector<ValueArray> args;
  args.reserve(fn.inputs().size());
  // Inputs are evaluated in order; the first failure stops the call.
  for (const std::string& input : fn.inputs()) {
    KESTRUM_TRY(ValueArray value, evaluate_name(input, t));
    args.push_back(std::move(value));
  }
  auto result = fn.call(std::move(args));
  if (!result) return std::unexpected(ModelError::PhraseEvaluation{std::move(result).error()});
  return std::move(*result);
}

std::expected<ValueArray, ModelError> ExpressionEvaluator::evaluate_phrase(std::string_view name,
                                                                           const Phrase& phrase, std::int64_t t) {
  // A name already on the stack is a cycle, reported as its chain, e.g. "A -> B -> A".
  if (std::find(active_phrases_.begin(), active_phrases_.end(), name) != active_phrases_.end()) {
    std::string chain;
    for (std::string_view active : active_phrases_) {
      chain += active;
      chain += " -> ";
    }
    chain += name;
    return std::unexpected(ModelError::message("Phrase '" + std::string(name) + "' depends on itself: " + chain));
  }
  if (active_phrases_.size() >= kMaxPhraseDepth) {
    return std::unexpected(ModelError::message("Phrase '" + std::string(name) + "' is nested more than " +
                                               std::to_string(kMaxPhraseDepth) + " phrases deep"));
  }
  active_phrases_.push_back(name);
  auto outputs = call(*phrase.fn, t);
  // Popped before the error check so the stack stays balanced on failure.
  active_phrases_.pop_back();
  if (!outputs) return std::unexpected(std::move(outputs).error());
  if (outputs->empty()) return std::unexpected(ModelError::message("No output from phrase"));
  KESTRUM_CHECK(check_output("Phrase", name, outputs->back()));
  // The phrase's value is its last output.
  return std::move(outputs->back());
}

std::expected<void, ModelError> ExpressionEvaluator::run_snapper(std::string_view name, const Snapper& snapper,
                                                                std::int64_t t) {
  KESTRUM_TRY(std::vector<ValueArray> outputs, call(*snapper.fn, t));
  // Extra outputs are dropped and unfilled output names are left as they were; every output is
  // checked before any is stored, so a failure changes no snap.
  const std::size_t stored = std::min(outputs.size(), snapper.outputs.size());
  for (std::size_t i = 0; i < stored; ++i) KESTRUM_CHECK(check_output("Snapper", name, outputs[i]));
  for (std::size_t i = 0; i < stored; ++i) {
    // A later run overwrites an earlier snap of the same name.
    state_.snaps.insert_or_assign(snapper.outputs[i], std::make_shared<const ValueArray>(std::move(outputs[i])));
  }
  return {};
}

}  // namespace kestrum
