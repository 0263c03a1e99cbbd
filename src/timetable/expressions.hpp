#pragma once
// Named expressions: phrases (computed on use) and snappers (run at their
// event, storing their outputs as snaps). The callable behind each is an
// interface of two operations so that the timetable needs no Python.
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/array.hpp"

namespace kestrum {

class ExpressionCallable {
 public:
  virtual ~ExpressionCallable() = default;
  virtual std::span<const std::string> inputs() const = 0;
  // One array per input, in inputs() order -> the returned arrays, or the
  // failure rendered to text.
  virtual std::expected<std::vector<ValueArray>, std::string> call(std::vector<ValueArray> args) const = 0;
};

struct Phrase {
  std::unique_ptr<ExpressionCallable> fn;
};

struct Snapper {
  std::unique_ptr<ExpressionCallable> fn;
  std::vector<std::string> outputs;
};

// Hash maps keyed by text, looked up by string_view without allocating.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using TextMap = std::unordered_map<std::string, V, TextHash, std::equal_to<>>;

struct Expressions {
  TextMap<Snapper> snappers;
  TextMap<Phrase> phrases;
};

}  // namespace kestrum
