#pragma once
// Waiting in a test for something to happen, never for a fixed time: the condition is polled often, and the
// bound only ends a test whose code is broken (a loaded machine may be slow; a sound run never meets it).

#include <chrono>
#include <thread>

namespace testsupport {

inline constexpr std::chrono::seconds kPatience{60};

// True as soon as condition() holds; false when it still does not hold once `bound` has passed.
template <typename Condition>
bool WaitUntil(Condition&& condition, std::chrono::milliseconds bound = kPatience) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace testsupport
