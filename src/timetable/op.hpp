#pragma once
// Operations of the `op` column and how an event's value combines into a
// track's value.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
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
// UnknownOp; lengths that cannot combine fail with a Message.
std::expected<void, OpError> apply_op(const Op& op, ValueArray& target, const ValueArray& value);

}  // namespace kestrum
