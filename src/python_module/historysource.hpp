#pragma once
// The caller's py_state as the history source of backtest_py.
#include <string>

#include "hist/backtest.hpp"
#include "python_module/pyref.hpp"

namespace kestrum {

// Calls get_value(name, t) on a borrowed py_state, t in int milliseconds;
// the answer goes through the host's float conversion. A raising call or an
// answer that does not convert is "Error in Python method 'get_value'",
// carried as a model message.
class PyStateSource final : public HistorySource {
 public:
  PyStateSource(std::string base, PyObject* py_state) : HistorySource(std::move(base)), py_state_(py_state) {}

 protected:
  std::expected<double, ModelError> lookup(std::string_view name, std::int64_t t) override;

 private:
  PyObject* py_state_;  // borrowed for the call
};

}  // namespace kestrum
