#pragma once
// std::visit over a set of lambdas, one per variant alternative.

namespace kestrum {

template <class... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};

}  // namespace kestrum
