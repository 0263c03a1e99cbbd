#pragma once
// The deterministic model: every asset at its forward, every amount
// discounted on the base curve, one value per array.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/interrupt.hpp"
#include "ledger/ledger.hpp"
#include "model/settings.hpp"
#include "timetable/timetable.hpp"

namespace kestrum {

// Discount factors already worked out, by event time, for valuing many
// timetables on one market (a book's contracts share their payment dates).
// Direct-mapped: a time that collides is simply worked out again, so a hit
// returns exactly what the computation would. Owned by one thread.
class DiscountMemo {
 public:
  std::optional<double> find(std::int64_t t) const {
    const Slot& slot = slots_[index(t)];
    if (slot.filled && slot.t == t) return slot.d;
    return std::nullopt;
  }
  void store(std::int64_t t, double d) { slots_[index(t)] = Slot{t, d, true}; }

 private:
  static constexpr int kBits = 10;
  struct Slot {
    std::int64_t t = 0;
    double d = 0.0;
    bool filled = false;
  };
  // Times are often whole days apart: a multiplicative hash spreads them.
  static std::size_t index(std::int64_t t) {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(t) * 0x9E3779B97F4A7C15ull) >> (64 - kBits));
  }
  std::array<Slot, std::size_t{1} << kBits> slots_{};
};

// The forward pass over the rows, then the graph applied latest first.
// `memo`, when given, must have been used with this market only.
std::expected<Ledger, ModelError> fixed_valuation(const FixedSettings& settings, const Timetable& timetable,
                                                  InterruptPoll* interrupt = nullptr, DiscountMemo* memo = nullptr);

// Element 0 of track 0.
std::expected<double, ModelError> fixed_price_read(const Ledger& ledger);

// Room for fixed_scalar_price, kept by a caller that values many
// timetables on one thread so that each reuses the last one's memory.
struct ScalarScratch {
  std::vector<double> values;         // per row: its value, for a row valued from an asset
  std::vector<std::uint32_t> source;  // per row: the track it copies, or kFromAsset
  std::vector<double> tracks;         // per track index: its one value
  std::vector<std::uint8_t> written;  // per track index: whether it exists yet
  static constexpr std::uint32_t kFromAsset = UINT32_MAX;
};

// The fixed price with every array held as the plain double it is: the
// same walk, products and sums as fixed_valuation and fixed_price_read (so
// the same bits), without nodes, arrays or a hashed ledger. It covers rows
// whose units are assets or tracks and whose ops are "+", ">" or "<", on a
// contract of a few tracks; for anything else, and for every failure, it
// returns nullopt and the caller takes the general path, which reports
// the failure as always. Only for valuations that send no statistics.
std::optional<double> fixed_scalar_price(const FixedSettings& settings, const Timetable& timetable,
                                         ScalarScratch& scratch, InterruptPoll* interrupt = nullptr,
                                         DiscountMemo* memo = nullptr);

// fixed_scalar_price under several datasets: the rows read once, then each
// dataset's prices (out[d], nullopt where fixed_scalar_price would be).
void fixed_scalar_prices(std::span<const FixedSettings* const> settings, const Timetable& timetable,
                         ScalarScratch& scratch, std::span<DiscountMemo* const> memos, InterruptPoll* interrupt,
                         std::span<std::optional<double>> out);
// A contract's rows read once for valuing it on many markets (a book
// under many datasets): when every row pays one asset, by "+", ">" or "<"
// into a few tracks, at times that never go back, its price on a market
// whose base is that asset is the discounted quantities combined, with the
// same products and sums as fixed_scalar_price (so the same bits), without
// asking each row again what it is. `of` gives nullopt for any other
// contract, which takes fixed_scalar_price's path.
struct FixedPlan {
  std::vector<std::int64_t> times;
  std::vector<double> quantities;
  std::vector<std::uint32_t> tracks;
  std::vector<const Op*> ops;
  std::size_t track_bound = 0;
  std::string_view unit;
  bool one_sum = false;  // every row "+" into track 0
  static bool build(const Timetable& timetable, FixedPlan& plan);
};

// The price on one market, or nullopt where fixed_scalar_price's path must
// decide (another base, a discount factor that fails, a row before the
// pricing time); the scratch's tracks are reused.
std::optional<double> fixed_plan_price(const FixedSettings& settings, const FixedPlan& plan, ScalarScratch& scratch,
                                       DiscountMemo* memo);

// What one thread keeps between the fixed valuations of one book.
struct FixedWorkspace {
  DiscountMemo memo;
  ScalarScratch scalar;
  FixedPlan plan;  // the worker's, for the contract at hand (the first dataset's workspace holds it)
};

}  // namespace kestrum
