#include "net/io_runtime.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <memory>
#include <thread>
#include <vector>

namespace brindel::io {

namespace asio = boost::asio;

namespace {

int chosenPoolSize() {
  // Relays mostly wait; a few threads spread TLS work over cores and keep the count fixed.
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 2u, 4u));
}

// One io_context per thread: a connection's handlers always run on the thread that owns
// its context, with no hand-over between threads (which costs latency and throughput).
class Runtime {
 public:
  Runtime() {
    const int n = chosenPoolSize();
    for (int i = 0; i < n; ++i) {
      loops_.push_back(std::make_unique<Loop>());
      // Makes the context's reactor now, so its descriptors exist from the start rather
      // than appearing with the first connection placed on it.
      asio::steady_timer(loops_.back()->io);
    }
    for (auto& l : loops_)
      l->thread = std::thread([&io = l->io] {
        // A handler that throws must not take a pool thread down with it.
        for (;;) {
          try {
            io.run();
            return;
          } catch (...) {
          }
        }
      });
  }
  ~Runtime() {
    for (auto& l : loops_) {
      l->work.reset();
      l->io.stop();
    }
    for (auto& l : loops_) l->thread.join();
  }
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& first() { return loops_.front()->io; }
  asio::io_context& next() { return loops_[next_.fetch_add(1, std::memory_order_relaxed) % loops_.size()]->io; }
  int size() const { return static_cast<int>(loops_.size()); }

 private:
  struct Loop {
    asio::io_context io{1};
    asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
    std::thread thread;
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::atomic<std::size_t> next_{0};
};

Runtime& runtime() {
  static Runtime rt;
  return rt;
}

}  // namespace

asio::io_context& context() { return runtime().first(); }
asio::io_context& connectionContext() { return runtime().next(); }
int poolSize() { return runtime().size(); }

}  // namespace brindel::io
