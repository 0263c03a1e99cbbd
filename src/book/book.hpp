#pragma once
// Many contracts in one call: the rows of one batch grouped by contract,
// each contract valued as a timetable of its own, on a pool of threads.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/interrupt.hpp"
#include "model/fixed.hpp"
#include "model/montecarlo.hpp"
#include "model/settings.hpp"
#include "timetable/timetable.hpp"

namespace kestrum::book {

// Each contract's rows, in batch order. When each contract's rows lie
// together (the usual layout), contract c is the batch rows [first[c],
// first[c] + count[c]) and `rows` stays empty; otherwise those are the
// entries of `rows` that list its rows.
struct ContractRows {
  std::vector<std::size_t> first, count;
  std::vector<std::int64_t> rows;
  bool contiguous() const { return rows.empty(); }
};

// From one id per row. Ids must lie in [-1, contracts), -1 for rows of no
// contract; anything else is an error text.
std::expected<ContractRows, std::string> group_rows(std::span<const std::int64_t> ids, std::size_t contracts);

// From runs of rows: run k is the rows from starts[k] to the next start
// (the last to `rows`), all of contract ids[k] (-1: of none). Starts must
// begin at 0 and rise strictly below `rows`, with one id per run in
// [-1, contracts); anything else is an error text.
std::expected<ContractRows, std::string> group_runs(std::span<const std::int64_t> starts,
                                                    std::span<const std::int64_t> ids, std::size_t rows,
                                                    std::size_t contracts);

// The settings of the model the book is priced with, read once. The
// statistics flags are cleared: a book sends no statistics.
using BookSettings = std::variant<FixedSettings, BsSettings, HwSettings, McSettings>;

// Failures that hold for every contract, found before any is valued: the
// grid's and the model's parameters. A grid too large throws std::bad_alloc.
std::expected<void, ModelError> check_book_settings(const BookSettings& settings);

// Everything the contracts share.
struct Book {
  std::shared_ptr<const EventColumns> columns;
  EventDictionaries dictionaries;
  std::shared_ptr<const Expressions> expressions;
  // One per dataset the book is valued under (at least one); a contract's
  // results are its datasets' in this order.
  std::vector<BookSettings> settings;
  ContractRows contracts;
  // On the grids, each contract's own VOL in place of the dataset's (empty:
  // the dataset's for all).
  std::vector<double> vols = {};
};

// Contract c's timetable.
std::expected<Timetable, TimetableError> contract_timetable(const Book& book, std::size_t c);
// The same made in `slot`, which a thread keeps from one contract to the
// next so that each reuses the last one's memory; emptied on failure.
std::expected<const Timetable*, TimetableError> contract_timetable(const Book& book, std::size_t c,
                                                                   std::optional<Timetable>& slot);

// Whether valuing the timetable may call an expression (so needs the
// interpreter): a phrase or snapper unit, or a named op naming a phrase.
bool calls_expressions(const Timetable& timetable);

// Thrown by a worker's interrupt poll once the book is being abandoned.
struct Cancelled {};

// Asks a shared flag, set by the calling thread when the book must stop.
class StopPoll final : public InterruptPoll {
 public:
  explicit StopPoll(const std::atomic<bool>& stop) : stop_(stop) {}
  void poll() override {
    if (stop_.load(std::memory_order_relaxed)) throw Cancelled{};
  }

 private:
  const std::atomic<bool>& stop_;
};

inline constexpr const char* kOutOfMemory = "MemoryError: the contract's arrays cannot be allocated";

// The results of every contract: a price, or the text its single call would
// raise. Recording never throws, so that whatever fails on a worker thread
// stays that contract's failure: a failure whose text cannot be allocated
// marks the contract out of memory, which needs no allocation.
// Under several datasets, a result per contract and dataset: item
// c * datasets + d.
class Results {
 public:
  explicit Results(std::size_t contracts, std::size_t datasets = 1);
  std::size_t item(std::size_t c, std::size_t d) const { return c * datasets_ + d; }
  std::size_t datasets() const { return datasets_; }
  void record(std::size_t item, std::expected<double, std::string> result) noexcept;
  // Runs work(), which records contract c's results, or leaves the contract
  // for later and returns false; an exception it throws becomes the error
  // of each of its results (Cancelled: none, the book is being abandoned).
  // Whether the contract was done.
  template <class Work>
  bool run(std::size_t c, Work&& work) noexcept {
    try {
      return work();
    } catch (const Cancelled&) {
      return false;
    } catch (const std::bad_alloc&) {
      for (std::size_t d = 0; d < datasets_; ++d) out_of_memory_[item(c, d)] = 1;
    } catch (const std::exception& e) {
      for (std::size_t d = 0; d < datasets_; ++d) fail(item(c, d), e.what());
    } catch (...) {
      for (std::size_t d = 0; d < datasets_; ++d) fail(item(c, d), "unknown internal failure");
    }
    return true;
  }
  // An item's error, if it failed.
  std::optional<std::string_view> error(std::size_t item) const;
  ValueArray& prices() { return prices_; }
  std::size_t size() const { return errors_.size(); }

 private:
  void fail(std::size_t item, const char* what) noexcept;

  std::size_t datasets_;

  ValueArray prices_;
  std::vector<std::optional<std::string>> errors_;
  std::vector<unsigned char> out_of_memory_;  // not vector<bool>: threads write neighbouring entries
};

// The price, or the text the single-contract function would raise.
// Allocation failures and other C++ exceptions are caught and become texts.
// `interrupt` is asked now and then; whatever it throws passes through.
// `workspace` (fixed model only) is the calling thread's own, for this book;
// `paths` (Monte Carlo only) the contract's own path state. `c` is the
// contract's number, for its own settings (its VOL), `d` the dataset's.
// Contract c under every dataset of a book on the fixed model, the rows
// read once for all of them where the scalar path covers the contract;
// record(d, result) gets each dataset's result, as value_contract's.
void value_fixed_contract(const Book& book, std::size_t c, const Timetable& timetable, InterruptPoll* interrupt,
                          std::span<FixedWorkspace> workspaces,
                          const std::function<void(std::size_t, std::expected<double, std::string>)>& record);

std::expected<double, std::string> value_contract(const Book& book, std::size_t c, std::size_t d,
                                                  const Timetable& timetable, InterruptPoll* interrupt = nullptr,
                                                  FixedWorkspace* workspace = nullptr, PathState* paths = nullptr);

// The cores this process may run on (at least 1): more workers than that
// would only take turns.
std::size_t available_cores();

// Runs work(c, worker) for every c in `contracts` on up to `threads` new
// threads (worker: the thread's number), taking them in order; when the
// system refuses a thread, on those that did start. work returns whether
// it finished the contract (false: it left it for the calling thread).
// wait(done) is called on the calling thread about every `poll` seconds
// with the number finished while any thread runs; once it returns false it
// is not called again, the contracts not yet started are skipped, and
// run_pool returns when the running ones are done. finish(worker), if
// given, is called on each thread once it takes no more contracts. An error
// text only when no thread could start. work and finish must not throw.
std::expected<void, std::string> run_pool(std::span<const std::size_t> contracts, std::size_t threads,
                                          const std::function<bool(std::size_t, std::size_t)>& work,
                                          const std::function<bool(std::size_t)>& wait, double poll,
                                          const std::function<void(std::size_t)>& finish = {});

}  // namespace kestrum::book
