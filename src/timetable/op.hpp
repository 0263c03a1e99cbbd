#pragma once
// Operations of the `op` column and how an event's value combines into a
// track's value.
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/array.hpp"
#include "common/errors.hpp"

namespace kestrum {

struct Op {
  struct Add {};
  struct Max {};
  struct Min {};
  struct Missing {};  // the dictionary entry (or the row's key) is null
  struct Named { std::string text; };  // a condition: phrase, snap or asset
  std::variant<Add, Max, Min, Missing, Named> v;

  // Null entry: Missing; exactly "+", ">", "<": Add, Max, Min; anything else Named.
  static Op parse(std::optional<std::string_view> text);
  // "+", ">", "<", the name, or "" for Missing.
  std::string_view text() const;
  bool is_named() const { return std::holds_alternative<Named>(v); }
};

// Combines `value` into `target`. Add broadcasts a length-1 operand either
// way (and may replace target by a longer array); Max/Min work in place and
// keep the other side where one side is NaN. Missing and Named fail with
// UnknownOp; lengths that cannot combine fail with a Message that names both.
// Being in place, Max/Min never grow the target: a target of length 1
// against a longer value is a mismatch, as is a value neither of the
// target's length nor of length 1.
std::expected<void, OpError> apply_op(const Op& op, ValueArray& target, const ValueArray& value);

// apply_op on one element: target op value, by the same rules (so the same
// bits). False for Missing and Named, which have no value rule; the array
// form reports them.
bool apply_op_scalar(const Op& op, double& target, double value);

// apply_op with the value scale x source, each element worked out as it is
// read (the same product, so the same bits) instead of made into an array
// first. `source` may be the target itself.
std::expected<void, OpError> apply_op_scaled(const Op& op, ValueArray& target, std::span<const double> source,
                                             double scale);

// Where Max and Min take the value: only where it is strictly better, or
// where the target is NaN and the value is not; on ties and when both are
// NaN the target keeps its own bits.
struct Larger {
  static bool takes(double t, double v) noexcept { return (v > t) | ((t != t) & (v == v)); }
};
struct Smaller {
  static bool takes(double t, double v) noexcept { return (v < t) | ((t != t) & (v == v)); }
};

// An operand read by index, where a length-1 array repeats its one value.
// Choosing the kind once per array keeps the loops over contiguous memory
// free of per-element branches.
struct RepeatedOperand {
  double value;
  double operator[](std::size_t) const noexcept { return value; }
};
struct ElementOperand {
  const double* data;
  double operator[](std::size_t i) const noexcept { return data[i]; }
};
struct ScaledOperand {
  const double* data;
  double scale;
  double operator[](std::size_t i) const noexcept { return scale * data[i]; }
};

// Calls f with the operand view of `a`; the caller has checked its length.
template <class F>
decltype(auto) with_operand(const ValueArray& a, F&& f) {
  if (a.size() == 1) return std::forward<F>(f)(RepeatedOperand{a[0]});
  return std::forward<F>(f)(ElementOperand{a.data()});
}

}  // namespace kestrum
