// Test hooks for the arrow area.
#include "testing_hooks.hpp"

namespace kestrum::testing {

PyMethodDef kArrowMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestrum::testing
