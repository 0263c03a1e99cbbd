// Test hooks for the dataset area.
#include "testing_hooks.hpp"

namespace kestrum::testing {

PyMethodDef kDatasetMethods[] = {
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace kestrum::testing
