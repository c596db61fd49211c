#pragma once
// A caller's deadline and cancellation, handed down to network operations.
// StopSignal is raised once and read by many threads.
#include <algorithm>
#include <atomic>
#include <chrono>

namespace brindel {

using Clock = std::chrono::steady_clock;

class StopSignal {
 public:
  void raise() { raised_.store(true, std::memory_order_release); }
  bool raised() const { return raised_.load(std::memory_order_acquire); }

 private:
  std::atomic<bool> raised_{false};
};

struct Context {
  Clock::time_point deadline = Clock::time_point::max();
  const StopSignal* stop = nullptr;

  // A context with a deadline `d` from now, never later than this one's.
  Context withTimeout(Clock::duration d) const {
    Context c = *this;
    c.deadline = std::min(deadline, Clock::now() + d);
    return c;
  }
  bool cancelled() const { return stop && stop->raised(); }
  bool expired() const { return deadline != Clock::time_point::max() && Clock::now() >= deadline; }
};

}  // namespace brindel
