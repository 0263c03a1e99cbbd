/*
 * Combines a value into a target with the operation a parsed Op names: add, keep the larger, or
 * keep the smaller. apply_op and apply_op_scaled wrap their operand in a callable that hands a
 * view of it to the chosen rule. apply_with dispatches on the op's variant, and missing or
 * unrecognised ops fail as unknown. Lengths combine when they are equal or the operand has length
 * 1, and add alone also accepts a length-1 target.
 */
#include "timetable/op.hpp"

#include <string>

#include "common/overloaded.hpp"

namespace kestrum {

namespace {

OpError length_mismatch(const Op& op, std::size_t target, std::size_t value) {
  return OpError::message("Op '" + std::string(op.text()) + "' cannot combine a target of length " +
                          std::to_string(target) + " with a value of length " + std::to_string(value));
}

// The operand comes as its length and `with`, which calls f with its view
// (see with_operand): a value array, or a scaled source read in place.
template <class Rule, class With>
std::expected<void, OpError> choose_in_place(const Op& op, ValueArray& target, std::size_t k, With&& with) {
  // The target keeps its length here, so a length-1 target against a longer operand is refused: m
  // = 1 and k = 3 fail. When k is 1, the view is read at every i < m, so it must repeat its one
  // value.
  const std::size_t m = target.size();
  if (k != m && k != 1) return std::unexpected(length_mismatch(op, m, k));
  double* t = target.data();
  with([&](auto v) {
    for (std::size_t i = 0; i < m; ++i) {
      const double vi = v[i];
      // Each element is replaced only when the rule takes the operand's value over the current
      // one, so the target is updated in a single pass with no copy.
      t[i] = Rule::takes(t[i], vi) ? vi : t[i];
    }
  });
  return {};
}

template <class With>
std::expected<void, OpError> add(const Op& op, ValueArray& target, std::size_t k, With&& with) {
  const std::size_t m = target.size();
  if (m == k || k == 1) {
    // The sum has the target's length, so it can be written over it.
    double* t = target.data();
    with([&](auto v) {
      for (std::size_t i = 0; i < m; ++i) t[i] = t[i] + v[i];
    });
    return {};
  }
  // A one-element target broadcasts into a new array: target [2] plus operand [1, 2, 3] gives [3,
  // 4, 5], which then replaces the target.
  if (m == 1) {
    const double t0 = target[0];
    ValueArray sum(k);
    with([&](auto v) {
      for (std::size_t i = 0; i < k; ++i) sum[i] = t0 + v[i];
    });
    target = std::move(sum);
    return {};
  }
  return std::unexpected(length_mismatch(op, m, k));
}

template <class With>
std::expected<void, OpError> apply_with(const Op& op, ValueArray& target, std::size_t k, With&& with) {
  // Only Add, Max and Min change the target. A missing op reports an empty name, and a named op
  // reports its own text.
  return std::visit(Overloaded{
                        [&](const Op::Add&) { return add(op, target, k, with); },
                        [&](const Op::Max&) { return choose_in_place<Larger>(op, target, k, with); },
                        [&](const Op::Min&) { return choose_in_place<Smaller>(op, target, k, with); },
                        [](const Op::Missing&) -> std::expected<void, OpError> {
                          return std::unexpected(OpError::unknown_op(""));
                        },
                        [](const Op::Named& n) -> std::expected<void, OpError> {
                          return std::unexpected(OpError::unknown_op(n.text));
                        },
                    },
                    op.v);
}

}  // namespace

// Only the single characters '+', '>' and '<' map to built-in ops. Any other text, including "" or
// "++", is kept as Named and fails only when applied.
Op Op::parse(std::optional<std::string_view> text) {
  if (!text) return {Missing{}};
  if (text->size() == 1) {
    switch ((*text)[0]) {
      case '+':
        return {Add{}};
      case '>':
        return {Max{}};
      case '<':
        return {Min{}};
      default:
        break;
    }
  }
  return {Named{std::string(*text)}};
}

std::string_view Op::text() const {
  return std::visit(Overloaded{
                        [](const Add&) -> std::string_view { return "+"; },
                        [](const Max&) -> std::string_view { return ">"; },
                        [](const Min&) -> std::string_view { return "<"; },
                        [](const Missing&) -> std::string_view { return ""; },
                        [](const Named& n) -> std::string_view { return n.text; },
                    },
                    v);
}

// Returns false for missing or named ops and leaves the target unchanged, so the caller must
// report the failure.
bool apply_op_scalar(const Op& op, double& target, double value) {
  return std::visit(Overloaded{
                        [&](const Op::Add&) {
                          target = target + value;
                          return true;
                        },
                        [&](const Op::Max&) {
                          target = Larger::takes(target, value) ? value : target;
                          return true;
                        },
                        [&](const Op::Min&) {
                          target = Smaller::takes(target, value) ? value : target;
                          return true;
                        },
                        [](const Op::Missing&) { return false; },
                        [](const Op::Named&) { return false; },
                    },
                    op.v);
}

std::expected<void, OpError> apply_op(const Op& op, ValueArray& target, const ValueArray& value) {
  return apply_with(op, target, value.size(), [&](auto&& f) { with_operand(value, f); });
}

std::expected<void, OpError> apply_op_scaled(const Op& op, ValueArray& target, std::span<const double> source,
                                             double scale) {
  return apply_with(op, target, source.size(), [&](auto&& f) {
    // As the array scale x source would be read: a single value repeats.
    if (source.size() == 1) {
      // With scale 2 and source [5], the view yields 10 at every index.
      f(RepeatedOperand{scale * source[0]});
    } else {
      f(ScaledOperand{source.data(), scale});
    }
  });
}

}  // namespace kestrum
