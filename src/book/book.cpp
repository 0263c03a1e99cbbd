#include "book/book.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#if defined(__linux__)
#include <sched.h>
#endif

#include "common/overloaded.hpp"
#include "common/try.hpp"
#include "model/fdengine.hpp"
#include "model/fdmodels.hpp"
#include "model/fixed.hpp"

namespace kestrum::book {

std::expected<ContractRows, std::string> group_rows(std::span<const std::int64_t> ids, std::size_t contracts) {
  ContractRows out;
  out.start.assign(contracts + 1, 0);
  // The usual layout: contracts one after the other, ids ascending. Then
  // the first and last id bound them all. The check is one pass the
  // compiler vectorises, and the grouping a second that only notes where
  // the id changes.
  bool descends = false;
  for (std::size_t r = 1; r < ids.size(); ++r) descends |= ids[r] < ids[r - 1];
  if (!descends && (ids.empty() || (ids.front() >= 0 && static_cast<std::uint64_t>(ids.back()) < contracts))) {
    std::size_t c = 0;
    for (std::size_t r = 0; r < ids.size(); ++r) {
      const auto id = static_cast<std::size_t>(ids[r]);
      if (id != c) [[unlikely]]
        while (c < id) out.start[++c] = r;  // closes the contracts before this row
    }
    while (c < contracts) out.start[++c] = ids.size();
    out.contiguous = true;
    return out;
  }
  for (std::size_t r = 0; r < ids.size(); ++r) {
    const std::int64_t id = ids[r];
    if (id < -1 || (id >= 0 && static_cast<std::uint64_t>(id) >= contracts)) {
      return std::unexpected("contract id " + std::to_string(id) + " at row " + std::to_string(r) +
                             " is outside [-1, " + std::to_string(contracts) + ")");
    }
  }
  for (const std::int64_t id : ids) {
    if (id >= 0) ++out.start[static_cast<std::size_t>(id) + 1];
  }
  for (std::size_t k = 0; k < contracts; ++k) out.start[k + 1] += out.start[k];
  out.rows.resize(out.start[contracts]);
  std::vector<std::size_t> next(out.start.begin(), out.start.end() - 1);
  for (std::size_t r = 0; r < ids.size(); ++r) {
    if (ids[r] >= 0) out.rows[next[static_cast<std::size_t>(ids[r])]++] = static_cast<std::int64_t>(r);
  }
  return out;
}

std::vector<std::int64_t> ContractRows::of(std::size_t c) const {
  std::vector<std::int64_t> out(start[c + 1] - start[c]);
  for (std::size_t k = 0; k < out.size(); ++k) {
    out[k] = contiguous ? static_cast<std::int64_t>(start[c] + k) : rows[start[c] + k];
  }
  return out;
}

std::expected<void, ModelError> check_book_settings(const BookSettings& settings) {
  return std::visit(Overloaded{
                        [](const FixedSettings&) -> std::expected<void, ModelError> { return {}; },
                        [](const BsSettings& s) -> std::expected<void, ModelError> {
                          KESTRUM_CHECK(check_bs_parameters(s));
                          KESTRUM_CHECK(check_grid_parameters(s.fd));
                          check_grid_allocatable(s.fd);
                          return {};
                        },
                        [](const HwSettings& s) -> std::expected<void, ModelError> {
                          KESTRUM_CHECK(check_hw_parameters(s));
                          KESTRUM_CHECK(check_grid_parameters(s.fd));
                          check_grid_allocatable(s.fd);
                          return {};
                        },
                    },
                    settings);
}

std::expected<Timetable, TimetableError> contract_timetable(const Book& book, std::size_t c) {
  return Timetable::select(book.columns, book.dictionaries, book.expressions, book.contracts.of(c));
}

bool calls_expressions(const Timetable& timetable) {
  for (const Unit& unit : timetable.units()) {
    if (std::holds_alternative<Unit::Phrase>(unit.v) || std::holds_alternative<Unit::Snapper>(unit.v)) return true;
  }
  for (const Op& op : timetable.ops()) {
    const auto* named = std::get_if<Op::Named>(&op.v);
    if (named && timetable.phrases().contains(named->text)) return true;
  }
  return false;
}

namespace {

std::expected<double, ModelError> valued(const BookSettings& settings, const Timetable& timetable,
                                         InterruptPoll* interrupt, DiscountMemo* memo) {
  return std::visit(Overloaded{
                        [&](const FixedSettings& s) -> std::expected<double, ModelError> {
                          KESTRUM_TRY(const Ledger ledger, fixed_valuation(s, timetable, interrupt, memo));
                          return fixed_price_read(ledger);
                        },
                        [&](const BsSettings& s) -> std::expected<double, ModelError> {
                          KESTRUM_TRY(const Ledger ledger, bs_valuation(s, timetable, interrupt));
                          return fd_price_read(ledger, s.fd.n_x);
                        },
                        [&](const HwSettings& s) -> std::expected<double, ModelError> {
                          KESTRUM_TRY(const Ledger ledger, hw_valuation(s, timetable, interrupt));
                          return fd_price_read(ledger, s.fd.n_x);
                        },
                    },
                    settings);
}

}  // namespace

std::expected<double, std::string> value_contract(const Book& book, const Timetable& timetable,
                                                  InterruptPoll* interrupt, DiscountMemo* memo) {
  try {
    auto price = valued(book.settings, timetable, interrupt, memo);
    if (!price) return std::unexpected(failure_text(price.error()));
    return *price;
  } catch (const std::bad_alloc&) {
    return std::unexpected(std::string(kOutOfMemory));
  } catch (const std::exception& e) {
    return std::unexpected(std::string("InternalError: ") + e.what());
  }
}

std::size_t available_cores() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  return std::max(1u, std::thread::hardware_concurrency());
}

std::expected<void, std::string> run_pool(std::span<const std::size_t> contracts, std::size_t threads,
                                          const std::function<void(std::size_t, std::size_t)>& work,
                                          const std::function<bool(std::size_t)>& wait, double poll) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished;
  std::size_t running = 0;
  std::vector<std::jthread> pool;
  pool.reserve(threads);
  // The system may refuse a thread (a process limit, little memory): the
  // contracts are shared among those that did start.
  std::string refused;
  for (std::size_t t = 0; t < threads; ++t) {
    {
      std::lock_guard lock(mutex);
      ++running;
    }
    try {
      pool.emplace_back([&, t] {
        for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < contracts.size();) {
          work(contracts[i], t);
          done.fetch_add(1, std::memory_order_relaxed);
        }
        std::lock_guard lock(mutex);
        if (--running == 0) finished.notify_all();
      });
    } catch (const std::system_error& e) {
      std::lock_guard lock(mutex);
      --running;
      refused = e.what();
      break;
    }
  }
  if (pool.empty()) return std::unexpected("can't start a worker thread: " + refused);
  const auto period = std::chrono::duration<double>(poll);
  std::unique_lock lock(mutex);
  while (!finished.wait_for(lock, period, [&] { return running == 0; })) {
    lock.unlock();
    const bool go_on = wait(done.load(std::memory_order_relaxed));
    lock.lock();
    if (!go_on) {
      // wait() is not called again: its failure (an exception it left set,
      // say) must reach the caller unchanged. The running contracts finish.
      stop = true;
      finished.wait(lock, [&] { return running == 0; });
      return {};
    }
  }
  return {};
}

}  // namespace kestrum::book
