#include "ledger/depgraph.hpp"

#include "common/overloaded.hpp"
#include "common/statflags.hpp"
#include "common/try.hpp"

namespace kestrum {

namespace {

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
            ValueArray copy = source.clone();
            KESTRUM_CHECK(ledger.apply_event(op, track, std::move(copy), row, flags));
            return {};
          },
          [&](EventNode::Scaled& n) -> std::expected<void, ModelError> {
            KESTRUM_TRY(TrackIndex track, timetable.event_track(row));
            const Op& op = timetable.event_op(row);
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

}  // namespace

std::expected<void, ModelError> evaluate_graph(EventGraph& graph, Ledger& ledger, const Timetable& timetable,
                                               std::uint32_t flags, InterruptCheck* check) {
  // Nodes are applied where they lie, latest first, and dropped together.
  for (std::size_t row = graph.size(); row-- > 0;) {
    KESTRUM_CHECK(apply_node(graph.at(row), row, ledger, timetable, flags));
    if (check != nullptr) check->tick(ledger.n());
  }
  graph.clear();
  return {};
}

}  // namespace kestrum
