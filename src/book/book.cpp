/*
 * Groups a batch's rows by contract, builds each contract's timetable, values it under every
 * dataset's model settings and spreads the contracts over worker threads. group_rows and
 * group_runs only validate their input and then share from_runs, which keeps plain ranges unless
 * some contract has more than one run. The slot overload of contract_timetable lets a thread reuse
 * one Timetable from contract to contract. value_contract and value_fixed_contract turn model
 * errors and C++ exceptions into texts that Results keeps per item. run_pool hands out contracts
 * through an atomic counter and calls wait() on the calling thread until every worker has ended.
 */
#include "book/book.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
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

namespace {

// For example, id 7 at row 3 with 5 contracts gives "contract id 7 at row 3 is outside [-1, 5)".
std::string outside(std::string_view what, std::int64_t id, std::size_t at, std::size_t contracts) {
  return "contract id " + std::to_string(id) + " at " + std::string(what) + " " + std::to_string(at) +
         " is outside [-1, " + std::to_string(contracts) + ")";
}

bool in_range(std::int64_t id, std::size_t contracts) {
  // A negative id passes only as -1, through the id < 0 branch. The cast to unsigned happens only
  // once id is known to be non-negative, so -2 fails the first test.
  return id >= -1 && (id < 0 || static_cast<std::uint64_t>(id) < contracts);
}

// Runs already checked, in batch order: each contract's rows, as ranges
// when no contract has two runs.
ContractRows from_runs(std::span<const std::int64_t> starts, std::span<const std::int64_t> ids, std::size_t rows,
                       std::size_t contracts) {
  // A run ends where the next one starts, and the last one ends at `rows`. With starts [0, 4] and
  // rows 10, run 0 covers rows 0 to 3 and run 1 covers rows 4 to 9.
  const auto end_of = [&](std::size_t k) {
    return k + 1 < starts.size() ? static_cast<std::size_t>(starts[k + 1]) : rows;
  };
  ContractRows out;
  out.first.assign(contracts, 0);
  out.count.assign(contracts, 0);
  // Counts the runs of each contract. A contract with no runs keeps first 0 and count 0.
  std::vector<std::uint32_t> runs(contracts, 0);
  bool split = false;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (ids[k] < 0) continue;
    const auto c = static_cast<std::size_t>(ids[k]);
    // The post-increment reads 0 on a contract's first run, so split is set only when a second run
    // of the same contract appears.
    split |= runs[c]++ > 0;
    // Overwriting is harmless: first is only kept when no contract has two runs.
    out.first[c] = static_cast<std::size_t>(starts[k]);
    out.count[c] += end_of(k) - static_cast<std::size_t>(starts[k]);
  }
  if (!split) return out;
  // Some contract's rows are interleaved with others': list every
  // contract's rows, its runs in order.
  std::size_t total = 0;
  // Prefix sums turn first into offsets within `rows`. Counts [2, 0, 3] give first [0, 2, 2] and a
  // total of 5.
  for (std::size_t c = 0; c < contracts; ++c) {
    out.first[c] = total;
    total += out.count[c];
  }
  out.rows.resize(total);
  // One write cursor per contract. Runs are visited in batch order, so each contract's listed rows
  // come out ascending.
  std::vector<std::size_t> next(out.first);
  for (std::size_t k = 0; k < ids.size(); ++k) {
    if (ids[k] < 0) continue;
    std::size_t& at = next[static_cast<std::size_t>(ids[k])];
    for (std::size_t r = static_cast<std::size_t>(starts[k]); r < end_of(k); ++r) {
      out.rows[at++] = static_cast<std::int64_t>(r);
    }
  }
  return out;
}

}  // namespace

std::expected<ContractRows, std::string> group_rows(std::span<const std::int64_t> ids, std::size_t contracts) {
  // Runs of equal ids: one pass over the rows, and the grouping works on
  // the (usually far fewer) runs.
  std::vector<std::int64_t> starts, run_ids;
  // Ids [2, 2, -1, 2] give starts [0, 2, 3] and run ids [2, -1, 2]. Contract 2 then has two runs,
  // so from_runs lists its rows.
  for (std::size_t r = 0; r < ids.size(); ++r) {
    // Stops at the first row whose id is out of range and names that row.
    if (!in_range(ids[r], contracts)) return std::unexpected(outside("row", ids[r], r, contracts));
    if (r == 0 || ids[r] != ids[r - 1]) {
      starts.push_back(static_cast<std::int64_t>(r));
      run_ids.push_back(ids[r]);
    }
  }
  return from_runs(starts, run_ids, ids.size(), contracts);
}

std::expected<ContractRows, std::string> group_runs(std::span<const std::int64_t> starts,
                                                    std::span<const std::int64_t> ids, std::size_t rows,
                                                    std::size_t contracts) {
  if (starts.size() != ids.size()) {
    return std::unexpected("run_starts has " + std::to_string(starts.size()) + " values and run_ids " +
                           std::to_string(ids.size()));
  }
  // With rows 0, any start fails the check against rows below, so only an empty starts array is
  // accepted.
  if (rows > 0 && (starts.empty() || starts[0] != 0)) return std::unexpected(std::string("the first run must start at row 0"));
  for (std::size_t k = 0; k < starts.size(); ++k) {
    // Each start must exceed the one before it, which rules out both repeated and empty runs.
    const std::int64_t low = k == 0 ? 0 : starts[k - 1] + 1;
    if (starts[k] < low || static_cast<std::uint64_t>(starts[k]) >= rows) {
      return std::unexpected("run " + std::to_string(k) + " starts at row " + std::to_string(starts[k]) +
                             ": starts must rise strictly, from 0, below the batch's " + std::to_string(rows) +
                             " rows");
    }
    if (!in_range(ids[k], contracts)) return std::unexpected(outside("run", ids[k], k, contracts));
  }
  return from_runs(starts, ids, rows, contracts);
}

// Fixed and Monte Carlo settings pass unchecked here.
std::expected<void, ModelError> check_book_settings(const BookSettings& settings) {
  return std::visit(Overloaded{
                        [](const FixedSettings&) -> std::expected<void, ModelError> { return {}; },
                        [](const BsSettings& s) -> std::expected<void, ModelError> {
                          KESTRUM_CHECK(check_bs_parameters(s));
                          KESTRUM_CHECK(check_grid_parameters(s.fd));
                          // Runs after the parameter checks, so a grid with invalid parameters
                          // never reaches the allocation probe.
                          check_grid_allocatable(s.fd);
                          return {};
                        },
                        [](const HwSettings& s) -> std::expected<void, ModelError> {
                          KESTRUM_CHECK(check_hw_parameters(s));
                          KESTRUM_CHECK(check_grid_parameters(s.fd));
                          check_grid_allocatable(s.fd);
                          return {};
                        },
                        [](const McSettings&) -> std::expected<void, ModelError> { return {}; },
                    },
                    settings);
}

std::expected<Timetable, TimetableError> contract_timetable(const Book& book, std::size_t c) {
  const ContractRows& rows = book.contracts;
  // Contiguous rows are passed to select as a start row and a count. Otherwise the contract's
  // entries of `rows` are copied into a vector of row numbers.
  if (rows.contiguous()) {
    return Timetable::select(book.columns, book.dictionaries, book.expressions,
                             static_cast<std::int64_t>(rows.first[c]), rows.count[c]);
  }
  const auto listed = std::span(rows.rows).subspan(rows.first[c], rows.count[c]);
  return Timetable::select(book.columns, book.dictionaries, book.expressions,
                           std::vector<std::int64_t>(listed.begin(), listed.end()));
}

std::expected<const Timetable*, TimetableError> contract_timetable(const Book& book, std::size_t c,
                                                                   std::optional<Timetable>& slot) {
  const ContractRows& rows = book.contracts;
  // The kept timetable is reused only when the layout is contiguous. Listed rows always build a
  // new timetable, which replaces whatever the slot held.
  if (slot && rows.contiguous()) {
    auto made = slot->reselect(book.dictionaries, static_cast<std::int64_t>(rows.first[c]), rows.count[c]);
    if (!made) {
      // Emptied so that the next contract builds a timetable from scratch rather than reselecting
      // a failed one.
      slot.reset();
      return std::unexpected(std::move(made).error());
    }
    return &*slot;
  }
  auto made = contract_timetable(book, c);
  if (!made) {
    slot.reset();
    return std::unexpected(std::move(made).error());
  }
  slot.emplace(std::move(*made));
  return &*slot;
}

bool calls_expressions(const Timetable& timetable) {
  for (const Unit& unit : timetable.units()) {
    // One unit of either kind is enough to return at once.
    if (std::holds_alternative<Unit::Phrase>(unit.v) || std::holds_alternative<Unit::Snapper>(unit.v)) return true;
  }
  for (const Op& op : timetable.ops()) {
    const auto* named = std::get_if<Op::Named>(&op.v);
    // A named op counts only when its text is one of the timetable's phrases.
    if (named && timetable.phrases().contains(named->text)) return true;
  }
  return false;
}

namespace {

// vol reaches only the two grid models. Fixed and Monte Carlo ignore it.
std::expected<double, ModelError> valued(const BookSettings& settings, const Timetable& timetable,
                                         InterruptPoll* interrupt, FixedWorkspace* workspace, PathState* paths,
                                         std::optional<double> vol) {
  return std::visit(Overloaded{
                        [&](const FixedSettings& s) -> std::expected<double, ModelError> {
                          // A book sends no statistics: most contracts take the scalar path.
                          DiscountMemo* memo = workspace != nullptr ? &workspace->memo : nullptr;
                          // With a workspace, the scalar path is tried first. When it yields no
                          // price, the full ledger valuation runs, sharing the same discount memo.
                          if (workspace != nullptr) {
                            if (auto price = fixed_scalar_price(s, timetable, workspace->scalar, interrupt, memo)) {
                              return *price;
                            }
                          }
                          KESTRUM_TRY(const Ledger ledger, fixed_valuation(s, timetable, interrupt, memo));
                          return fixed_price_read(ledger);
                        },
                        [&](const BsSettings& s) -> std::expected<double, ModelError> {
                          KESTRUM_TRY(const Ledger ledger, bs_valuation(s, timetable, interrupt, vol));
                          return fd_price_read(ledger, s.fd.n_x);
                        },
                        [&](const HwSettings& s) -> std::expected<double, ModelError> {
                          KESTRUM_TRY(const Ledger ledger, hw_valuation(s, timetable, interrupt, vol));
                          return fd_price_read(ledger, s.fd.n_x);
                        },
                        [&](const McSettings& s) -> std::expected<double, ModelError> {
                          // Monte Carlo cannot run without a path state, so it reports an error
                          // here.
                          if (paths == nullptr) return std::unexpected(ModelError::message("no path state"));
                          KESTRUM_TRY(const Ledger ledger, mc_valuation(s, timetable, *paths, interrupt));
                          return mc_price_read(ledger);
                        },
                    },
                    settings);
}

}  // namespace

// Every item starts with no error and no out-of-memory mark.
Results::Results(std::size_t contracts, std::size_t datasets)
    : datasets_(datasets),
      prices_(ValueArray::uninitialized(contracts * datasets)),
      errors_(contracts * datasets),
      out_of_memory_(contracts * datasets, 0) {
  // NaN is the price read for any item that failed or was never valued.
  for (std::size_t k = 0; k < contracts * datasets; ++k) prices_[k] = std::numeric_limits<double>::quiet_NaN();
}

void Results::record(std::size_t c, std::expected<double, std::string> result) noexcept {
  if (result) {
    // A success does not clear an error recorded earlier for the same item.
    prices_[c] = *result;
  } else {
    errors_[c] = std::move(result).error();
  }
}

void Results::fail(std::size_t c, const char* what) noexcept {
  try {
    // Building the text can throw std::bad_alloc. Only the flag is then set, since setting it
    // allocates nothing.
    errors_[c] = std::string("InternalError: ") + what;
  } catch (...) {
    out_of_memory_[c] = 1;
  }
}

std::optional<std::string_view> Results::error(std::size_t c) const {
  // The out-of-memory mark takes precedence over any stored text.
  if (out_of_memory_[c]) return kOutOfMemory;
  if (errors_[c]) return *errors_[c];
  return std::nullopt;
}

std::expected<double, std::string> value_contract(const Book& book, std::size_t c, std::size_t d,
                                                  const Timetable& timetable, InterruptPoll* interrupt,
                                                  FixedWorkspace* workspace, PathState* paths) {
  try {
    // A non-empty vols is indexed by contract, so it needs an entry for every contract.
    const std::optional<double> vol = book.vols.empty() ? std::nullopt : std::optional<double>(book.vols[c]);
    auto price = valued(book.settings[d], timetable, interrupt, workspace, paths, vol);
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
  // Counts the CPUs in this process's affinity mask, which can be fewer than the machine has.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
  // hardware_concurrency may return 0, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

std::expected<void, std::string> run_pool(std::span<const std::size_t> contracts, std::size_t threads,
                                          const std::function<bool(std::size_t, std::size_t)>& work,
                                          const std::function<bool(std::size_t)>& wait, double poll,
                                          const std::function<void(std::size_t)>& finish) {
  std::atomic<std::size_t> next{0};
  std::atomic<std::size_t> done{0};
  std::atomic<bool> stop{false};
  std::mutex mutex;
  std::condition_variable finished;
  // Guarded by mutex. It is incremented before each thread starts, so a fast thread's decrement
  // can never bring it to zero while later threads are still to start.
  std::size_t running = 0;
  // Declared after the state the workers capture by reference, so the jthreads are joined on
  // return before that state is destroyed.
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
        // fetch_add gives each index to exactly one thread. stop is checked before each take, so
        // after a stop no new contract starts.
        for (std::size_t i; !stop.load(std::memory_order_relaxed) && (i = next.fetch_add(1)) < contracts.size();) {
          // Only contracts that work reports finished are counted toward the progress passed to
          // wait().
          if (work(contracts[i], t)) done.fetch_add(1, std::memory_order_relaxed);
        }
        if (finish) finish(t);
        std::lock_guard lock(mutex);
        // The last thread out wakes the calling thread.
        if (--running == 0) finished.notify_all();
      });
    } catch (const std::system_error& e) {
      // A refused thread undoes its increment, and no further threads are tried.
      std::lock_guard lock(mutex);
      --running;
      refused = e.what();
      break;
    }
  }
  // Fails only when no thread started at all. With any running, the contracts are shared among
  // them.
  if (pool.empty()) return std::unexpected("can't start a worker thread: " + refused);
  const auto period = std::chrono::duration<double>(poll);
  std::unique_lock lock(mutex);
  // wait_for returns false on each timeout while threads still run. The lock is released around
  // wait() so workers can finish meanwhile.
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

// workspaces is indexed by dataset, so it needs one entry per dataset.
void value_fixed_contract(const Book& book, std::size_t c, const Timetable& timetable, InterruptPoll* interrupt,
                          std::span<FixedWorkspace> workspaces,
                          const std::function<void(std::size_t, std::expected<double, std::string>)>& record) {
  const std::size_t n = book.settings.size();
  std::vector<std::optional<double>> prices(n);
  try {
    std::vector<const FixedSettings*> settings(n);
    std::vector<DiscountMemo*> memos(n);
    for (std::size_t d = 0; d < n; ++d) {
      // std::get throws for a dataset whose settings are not fixed. The catch below then sends
      // every dataset to value_contract.
      settings[d] = &std::get<FixedSettings>(book.settings[d]);
      memos[d] = &workspaces[d].memo;
    }
    // A contract whose rows all pay the base: a plan of its rows, valued
    // per dataset with the same products and sums; the scalar path's reading
    // of the rows, once, for the datasets the plan leaves.
    FixedPlan& plan = workspaces[0].plan;
    std::vector<const FixedSettings*> rest;
    std::vector<DiscountMemo*> rest_memos;
    std::vector<std::size_t> rest_of;
    // Built once into dataset 0's workspace, then priced for every dataset.
    const bool planned = FixedPlan::build(timetable, plan);
    for (std::size_t d = 0; d < n; ++d) {
      // An empty price means the plan does not cover that dataset, so it joins the rest.
      if (planned) prices[d] = fixed_plan_price(*settings[d], plan, workspaces[d].scalar, memos[d]);
      if (!prices[d]) {
        rest.push_back(settings[d]);
        rest_memos.push_back(memos[d]);
        rest_of.push_back(d);
      }
    }
    if (!rest.empty()) {
      std::vector<std::optional<double>> found(rest.size());
      // One reading of the rows for all remaining datasets. found[k] belongs to dataset
      // rest_of[k].
      fixed_scalar_prices(rest, timetable, workspaces[0].scalar, rest_memos, interrupt, found);
      for (std::size_t k = 0; k < rest.size(); ++k) prices[rest_of[k]] = found[k];
    }
  } catch (const Cancelled&) {
    // Rethrown so that abandoning the book reaches Results::run rather than becoming a per-dataset
    // error.
    throw;
  } catch (const std::exception&) {
    // Discards even the prices already found.
    std::fill(prices.begin(), prices.end(), std::nullopt);  // each dataset on its own below reports it
  }
  // record is called exactly once per dataset, in dataset order.
  for (std::size_t d = 0; d < n; ++d) {
    // Where the scalar path does not cover a dataset, the general path
    // values it and reports what failed, as for a book of one dataset.
    record(d, prices[d] ? std::expected<double, std::string>(*prices[d])
                        : value_contract(book, c, d, timetable, interrupt, &workspaces[d]));
  }
}

}  // namespace kestrum::book
