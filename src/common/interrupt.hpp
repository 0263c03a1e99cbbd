#pragma once
// Stopping a long valuation when its caller asks (Ctrl-C). The engine counts
// the element updates it makes and, every so often, asks the caller's poll,
// which throws to unwind the valuation; between two asks lie about a
// millisecond of work, so asking costs nothing measurable.
#include <cstddef>

namespace kestrum {

class InterruptPoll {
 public:
  virtual ~InterruptPoll() = default;
  // Throws when the valuation must stop.
  virtual void poll() = 0;
};

class InterruptCheck {
 public:
  explicit InterruptCheck(InterruptPoll* poll = nullptr) : poll_(poll) {}
  // `work` element updates were just made.
  void tick(std::size_t work) {
    if (poll_ == nullptr) return;
    spent_ += work;
    if (spent_ >= kBudget) {
      spent_ = 0;
      poll_->poll();
    }
  }

 private:
  static constexpr std::size_t kBudget = std::size_t{1} << 20;
  InterruptPoll* poll_;
  std::size_t spent_ = 0;
};

}  // namespace kestrum
