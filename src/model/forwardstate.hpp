#pragma once
// What the forward-running valuations share: the model clock, the valuation
// context, and the evaluation of expressions on it.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/array.hpp"
#include "common/errors.hpp"
#include "ledger/depgraph.hpp"
#include "ledger/ledger.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

// (t - pricing_ts) / 365 days, the difference taken in integers first; in
// 128 bits, so that times far apart cannot overflow.
inline double year_fraction(std::int64_t t, std::int64_t pricing_ts) {
  // The difference rounds to double once either way; the wide type is only
  // needed when it does not fit in 64 bits (its conversion is a library call).
  std::int64_t diff = 0;
  if (!__builtin_sub_overflow(t, pricing_ts, &diff)) [[likely]]
    return static_cast<double>(diff) / 3.1536e10;
  __extension__ using Wide = __int128;
  return static_cast<double>(static_cast<Wide>(t) - pricing_ts) / 3.1536e10;
}

struct ForwardState {
  ForwardState(const Timetable& timetable, std::size_t n)
      : graph(timetable.event_count()), ledger(n), discount{1.0} {}

  EventGraph graph;
  // Shared and never changed once stored, so that a snap row's node can
  // refer to the values instead of copying them.
  TextMap<std::shared_ptr<const ValueArray>> snaps;
  Ledger ledger;
  ValueArray discount;  // from the pricing time to the current time, per path
};

// An event's scale Q = discount x quantity, left unformed: element i is
// discount[i] * quantity (discount[0] when it has one element), computed where
// it is used, so that no array is built for it.
struct EventScale {
  const ValueArray& discount;
  double quantity;
  std::size_t size() const { return discount.size(); }
};

// Q x a elementwise with a length-1 operand broadcast, in a's buffer when a
// is the longer; lengths that cannot combine are an error, never an
// out-of-bounds read.
std::expected<ValueArray, ModelError> scaled(const EventScale& q, ValueArray a);

// scaled(q, a.clone()), in one pass: the same bits.
ValueArray scaled_copy(const EventScale& q, const ValueArray& a);

// "{what} returned an array of length {}, expected 1 or {n} (PATHS)" unless
// `length` is 1 or n.
std::expected<void, ModelError> check_path_length(std::size_t length, std::size_t n, const std::string& what);

// The model's value of an asset at time t for unit quantity, undiscounted.
using AssetRule = std::function<std::expected<ValueArray, ModelError>(std::string_view name, std::int64_t t)>;

// Evaluates phrases, snaps and assets on a forward state. Tracks the phrases
// being evaluated so that a phrase depending on itself fails instead of
// recursing without end.
class ExpressionEvaluator {
 public:
  // With `paths`, every array a callable returns must have length 1 or paths.
  ExpressionEvaluator(const Timetable& timetable, ForwardState& state, AssetRule asset_rule,
                      std::optional<std::size_t> paths = std::nullopt)
      : timetable_(timetable), state_(state), asset_rule_(std::move(asset_rule)), paths_(paths) {}

  // A phrase first, then a snap (copied), then an asset.
  std::expected<ValueArray, ModelError> evaluate_name(std::string_view name, std::int64_t t);
  // The last array that the phrase's function returns.
  std::expected<ValueArray, ModelError> evaluate_phrase(std::string_view name, const Phrase& phrase, std::int64_t t);
  // Stores the snapper's outputs in the state's snaps.
  std::expected<void, ModelError> run_snapper(std::string_view name, const Snapper& snapper, std::int64_t t);

 private:
  std::expected<std::vector<ValueArray>, ModelError> call(const ExpressionCallable& fn, std::int64_t t);
  // Only arrays that are used are checked: a phrase's last, a snapper's named.
  std::expected<void, ModelError> check_output(std::string_view kind, std::string_view name,
                                               const ValueArray& output) const;

  const Timetable& timetable_;
  ForwardState& state_;
  AssetRule asset_rule_;
  std::optional<std::size_t> paths_;
  std::vector<std::string_view> active_phrases_;
};

// Phrases may use phrases; deeper nesting than this is refused before the
// native stack runs out.
inline constexpr std::size_t kMaxPhraseDepth = 200;

}  // namespace kestrum
