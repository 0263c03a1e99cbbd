#include "model/forwardstate.hpp"

#include <algorithm>

#include "common/try.hpp"
#include "timetable/op.hpp"  // with_operand

namespace kestrum {

std::expected<ValueArray, ModelError> multiply(const ValueArray& a, const ValueArray& b) {
  const std::size_t na = a.size();
  const std::size_t nb = b.size();
  if (na != nb && na != 1 && nb != 1) {
    return std::unexpected(ModelError::message("Cannot combine value arrays of lengths " + std::to_string(na) +
                                               " and " + std::to_string(nb)));
  }
  // A length-1 operand broadcasts over the other, whatever its length (0 too).
  const std::size_t n = na == 1 ? nb : na;
  ValueArray out(n);
  with_operand(a, [&](auto x) {
    with_operand(b, [&](auto y) {
      for (std::size_t i = 0; i < n; ++i) out[i] = x[i] * y[i];
    });
  });
  return out;
}

std::expected<ValueArray, ModelError> ExpressionEvaluator::evaluate_name(std::string_view name, std::int64_t t) {
  if (auto phrase = timetable_.phrases().find(name); phrase != timetable_.phrases().end()) {
    return evaluate_phrase(phrase->first, phrase->second, t);
  }
  if (auto snap = state_.snaps.find(name); snap != state_.snaps.end()) return snap->second.clone();
  return asset_rule_(name, t);
}

std::expected<std::vector<ValueArray>, ModelError> ExpressionEvaluator::call(const ExpressionCallable& fn,
                                                                             std::int64_t t) {
  std::vector<ValueArray> args;
  args.reserve(fn.inputs().size());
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
  active_phrases_.pop_back();
  if (!outputs) return std::unexpected(std::move(outputs).error());
  if (outputs->empty()) return std::unexpected(ModelError::message("No output from phrase"));
  return std::move(outputs->back());
}

std::expected<void, ModelError> ExpressionEvaluator::run_snapper(const Snapper& snapper, std::int64_t t) {
  KESTRUM_TRY(std::vector<ValueArray> outputs, call(*snapper.fn, t));
  const std::size_t stored = std::min(outputs.size(), snapper.outputs.size());
  for (std::size_t i = 0; i < stored; ++i) {
    state_.snaps.insert_or_assign(snapper.outputs[i], std::move(outputs[i]));
  }
  return {};
}

}  // namespace kestrum
