#pragma once
// One node per timetable row, filled by a forward pass and applied to the
// ledger from the last row to the first.
#include <cstdint>
#include <expected>
#include <memory>
#include <variant>

#include "common/interrupt.hpp"
#include <vector>

#include "common/array.hpp"
#include "common/errors.hpp"
#include "ledger/ledger.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

struct EventNode {
  struct Empty {};
  struct Value { ValueArray value; };
  struct TrackRef { TrackIndex track; };
  struct Conditional { ValueArray value; ValueArray condition; };
  // The value scale x values, left unformed until the node is applied.
  struct Scaled { std::shared_ptr<const ValueArray> values; double scale; };
  std::variant<Empty, Value, TrackRef, Conditional, Scaled> v;
};

class EventGraph {
 public:
  explicit EventGraph(std::size_t rows) : nodes_(rows) {}

  void set_value(EventRow row, ValueArray value) { nodes_.at(row).v = EventNode::Value{std::move(value)}; }
  void set_track_ref(EventRow row, TrackIndex track) { nodes_.at(row).v = EventNode::TrackRef{track}; }
  void set_scaled(EventRow row, std::shared_ptr<const ValueArray> values, double scale) {
    nodes_.at(row).v = EventNode::Scaled{std::move(values), scale};
  }
  void set_conditional(EventRow row, ValueArray value, ValueArray condition) {
    nodes_.at(row).v = EventNode::Conditional{std::move(value), std::move(condition)};
  }

  std::size_t size() const { return nodes_.size(); }
  // A node to apply: its arrays may be moved out.
  EventNode& at(EventRow row) { return nodes_[row]; }
  // Drops every node once they have been applied.
  void clear() { nodes_.clear(); }

 private:
  std::vector<EventNode> nodes_;
};

// Decides some choice rows (`>`, `<`) in place of the comparison of their
// two sides: Monte Carlo's exercise decided from what is known at the time.
class ChoiceDecider {
 public:
  virtual ~ChoiceDecider() = default;
  virtual bool decides(EventRow row) const = 0;
  // Per path, 1 where the row's value replaces the track: `track` holds
  // what the rows after it left (n values), `value` the row's own (n or 1).
  virtual std::expected<ChoiceArray, ModelError> decide(EventRow row, const ValueArray& track,
                                                        const ValueArray& value) = 0;
  // What replaces the track where decide took the value, when that is not
  // the value itself (the dual bound's values, shifted by a martingale);
  // null for the value. Asked right after decide.
  virtual const ValueArray* replacement(EventRow) { return nullptr; }
};

// Applies and consumes every node, latest row first; `check`, when given,
// is told of the work done; `decider`, when given, decides the rows it
// claims.
std::expected<void, ModelError> evaluate_graph(EventGraph& graph, Ledger& ledger, const Timetable& timetable,
                                               std::uint32_t flags, InterruptCheck* check = nullptr,
                                               ChoiceDecider* decider = nullptr);

}  // namespace kestrum
