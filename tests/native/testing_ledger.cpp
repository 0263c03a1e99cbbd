// Test hooks for the ledger area.
#include "testing_hooks.hpp"

namespace kestrum::testing {

PyMethodDef kLedgerMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestrum::testing
