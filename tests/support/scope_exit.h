#pragma once

namespace brevanto_test {

// Runs `f` when it goes out of scope, on every exit path of a test: `ScopeExit guard{[&] { ... }};`.
template <class F>
struct ScopeExit {
  F f;
  ~ScopeExit() { f(); }
};

}  // namespace brevanto_test
