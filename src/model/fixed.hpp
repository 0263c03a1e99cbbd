#pragma once
// The deterministic model: every asset at its forward, every amount
// discounted on the base curve, one value per array.
#include <expected>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "ledger/ledger.hpp"
#include "model/settings.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

// The forward pass over the rows, then the graph applied latest first.
std::expected<Ledger, ModelError> fixed_valuation(const FixedSettings& settings, const Timetable& timetable,
                                                  InterruptPoll* interrupt = nullptr);

// Element 0 of track 0.
std::expected<double, ModelError> fixed_price_read(const Ledger& ledger);

}  // namespace kestrum
