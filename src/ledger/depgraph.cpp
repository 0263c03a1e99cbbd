/*
 * Applies a filled EventGraph to a Ledger, walking the rows from last to first and clearing the
 * graph at the end. For each node kind, apply_node picks a ledger call. Values and copies of
 * another track go to apply_event, and scaled nodes are added in place or first formed into an
 * array. Conditional nodes go to apply_conditional. When a ChoiceDecider claims a row,
 * apply_decided asks it for a per-path take mask and passes that to the ledger instead of letting
 * the op compare the two sides. Nodes give up their arrays as they are applied, so one evaluation
 * spends the graph.
 */
#include "ledger/depgraph.hpp"

#include "common/overloaded.hpp"
#include "common/statflags.hpp"
#include "common/try.hpp"

namespace kestrum {

namespace {

// Turns one node into the ledger call for its kind, using the row's track and op from the
// timetable; an Empty node writes nothing and does not even create the track.
std::expected<void, ModelError> apply_node(EventNode& node, EventRow row, Ledger& ledger, const Timetable& timetable,
                                           std::uint32_t flags) {
  return std::visit(
      Overloaded{
          [](EventNode::Empty&) -> std::expected<void, ModelError> { return {}; },
          [&](EventNode::Value& n) -> std::expected<void, ModelError> {
            KESTRUM_TRY(TrackIndex track, timetable.event_track(row));
            KESTRUM_CHECK(ledger.apply_event(timetable.event_op(row), track, std::move(n.value), row, flags));
            return {};
          },
          [&](EventNode::TrackRef& n) -> std::expected<void, ModelError> {
            KESTRUM_TRY(TrackIndex track, timetable.event_track(row));
            const Op& op = timetable.event_op(row);
            KESTRUM_TRY(const ValueArray& source, ledger.get_track(n.track));
            // apply_event takes its value by value and may keep it as a cashflow, so the other
            // track's storage is cloned rather than handed over.
            ValueArray copy = source.clone();
            KESTRUM_CHECK(ledger.apply_event(op, track, std::move(copy), row, flags));
            return {};
          },
          [&](EventNode::Scaled& n) -> std::expected<void, ModelError> {
            KESTRUM_TRY(TrackIndex track, timetable.event_track(row));
            const Op& op = timetable.event_op(row);
            // Only an Add with no cashflow recording can use add_scaled, which forms scale x
            // values element by element into the track; any other op, or recording, needs an array
            // of its own, built below from the shared values without changing them.
            if (std::holds_alternative<Op::Add>(op.v) && !(flags & kStatCashflow)) {
              KESTRUM_CHECK(ledger.add_scaled(track, *n.values, n.scale));
              return {};
            }
            ValueArray value = ValueArray::uninitialized(n.values->size());
            for (std::size_t i = 0; i < value.size(); ++i) value[i] = n.scale * (*n.values)[i];
            KESTRUM_CHECK(ledger.apply_event(op, track, std::move(value), row, flags));
            return {};
          },
          [&](EventNode::Conditional& n) -> std::expected<void, ModelError> {
            KESTRUM_TRY(TrackIndex track, timetable.event_track(row));
            KESTRUM_CHECK(ledger.apply_conditional(track, std::move(n.value), n.condition, row, flags));
            return {};
          },
      },
      node.v);
}

// The node's value as an array of its own (the row's value side).
std::expected<ValueArray, ModelError> node_value(EventNode& node) {
  using Result = std::expected<ValueArray, ModelError>;
  // Gives the side a decider compares against the track. A Conditional gives only its value, so
  // its condition plays no part in a decided row.
  return std::visit(
      Overloaded{
          [](EventNode::Empty&) -> Result { return ValueArray{0.0}; },
          [](EventNode::Value& n) -> Result { return std::move(n.value); },
          [](EventNode::TrackRef&) -> Result { return ValueArray{0.0}; },  // read in place instead
          [](EventNode::Scaled& n) -> Result {
            ValueArray value = ValueArray::uninitialized(n.values->size());
            for (std::size_t i = 0; i < value.size(); ++i) value[i] = n.scale * (*n.values)[i];
            return value;
          },
          [](EventNode::Conditional& n) -> Result { return std::move(n.value); },
      },
      node.v);
}

// The decider is asked for the take mask and then, right after, for any replacement; the mask
// always comes from comparing against `value`, even when the replacement is what gets written.
// Example: track [5, 7], value [6, 3], mask [1, 0] gives [6, 7].
std::expected<void, ModelError> apply_decided(EventNode& node, EventRow row, Ledger& ledger,
                                              const Timetable& timetable, std::uint32_t flags,
                                              ChoiceDecider& decider) {
  KESTRUM_TRY(TrackIndex track, timetable.event_track(row));
  // A track's value is read where it lies, not copied.
  if (const auto* ref = std::get_if<EventNode::TrackRef>(&node.v)) {
    KESTRUM_TRY(const ValueArray& source, ledger.get_track(ref->track));
    const ValueArray& current = ledger.track(track);
    // ledger.track has created the target as zeros if no later row wrote it, so decide always sees
    // n values.
    KESTRUM_TRY(ChoiceArray taken, decider.decide(row, current, source));
    const ValueArray* replaced = decider.replacement(row);
    KESTRUM_CHECK(ledger.apply_decided(track, replaced != nullptr ? *replaced : source, taken, row, flags));
    return {};
  }
  KESTRUM_TRY(ValueArray value, node_value(node));
  const ValueArray& current = ledger.track(track);
  KESTRUM_TRY(ChoiceArray taken, decider.decide(row, current, value));
  const ValueArray* replaced = decider.replacement(row);
  KESTRUM_CHECK(ledger.apply_decided(track, replaced != nullptr ? *replaced : value, taken, row, flags));
  return {};
}

}  // namespace

std::expected<void, ModelError> evaluate_graph(EventGraph& graph, Ledger& ledger, const Timetable& timetable,
                                               std::uint32_t flags, InterruptCheck* check, ChoiceDecider* decider) {
  // Nodes are applied where they lie, latest first, and dropped together.
  for (std::size_t row = graph.size(); row-- > 0;) {
    // A claimed row goes through the decider whatever its node kind, so a Conditional's condition
    // is dropped there.
    if (decider != nullptr && decider->decides(row)) {
      KESTRUM_CHECK(apply_decided(graph.at(row), row, ledger, timetable, flags, *decider));
    } else {
      KESTRUM_CHECK(apply_node(graph.at(row), row, ledger, timetable, flags));
    }
    // Each row reports the ledger's path count, so the check sees work as rows times paths.
    if (check != nullptr) check->tick(ledger.n());
  }
  // The nodes' arrays may have been moved out above, so they are dropped rather than kept for
  // another pass.
  graph.clear();
  return {};
}

}  // namespace kestrum
