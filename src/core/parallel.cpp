// A process-wide pool of worker threads for velk::parallel_for.
#include <velk/parallel.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <thread>

#if defined(_WIN32)
#include <process.h>
#else
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sched.h>
#endif

namespace velk {
namespace {

long process_id() {
#if defined(_WIN32)
  return _getpid();
#else
  return static_cast<long>(getpid());
#endif
}

// The processors this process may run on.
unsigned processors() {
#if defined(__linux__)
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(CPU_COUNT(&set));
#endif
  return std::thread::hardware_concurrency();
}

// A moment of busy waiting: a pause while waits are short, then giving the
// processor away (a thread waited for may not be running).
class Backoff {
 public:
  void wait() {
    if (++spins_ < 1024) {
#if defined(__GNUC__) && (defined(__x86_64__) || defined(__i386__))
      __builtin_ia32_pause();
#elif defined(__GNUC__) && defined(__aarch64__)
      asm volatile("yield");
#else
      std::this_thread::yield();
#endif
    } else {
      std::this_thread::yield();
    }
  }

 private:
  unsigned spins_ = 0;
};

// Runs one loop at a time.  Indices are claimed from `state_`, which holds
// the loop's number in its high half and the next index in its low half: a
// worker that wakes late can claim nothing of a later loop under an earlier
// loop's body.  The caller returns once every claimed index is done.
class Pool {
 public:
  explicit Pool(unsigned workers) {
    try {
      for (unsigned w = 0; w < workers; ++w) std::thread([this] { work(); }).detach();
    } catch (const std::system_error&) {
      // Fewer workers: the caller does the rest.
    }
  }

  void run(std::size_t n, void (*body)(void*, std::size_t), void* ctx) {
    std::uint32_t loop;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      loop = ++loop_;
      body_ = body;
      ctx_ = ctx;
      n_ = n;
      done_.store(0, std::memory_order_relaxed);
      state_.store(std::uint64_t{loop} << 32, std::memory_order_release);
    }
    wake_.notify_all();
    claim(loop, n, body, ctx);
    Backoff backoff;
    while (done_.load(std::memory_order_acquire) < n) backoff.wait();
  }

 private:
  void claim(std::uint32_t loop, std::size_t n, void (*body)(void*, std::size_t), void* ctx) {
    std::uint64_t s = state_.load(std::memory_order_acquire);
    for (;;) {
      if ((s >> 32) != loop || (s & 0xFFFFFFFFu) >= n) return;
      if (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) continue;
      body(ctx, static_cast<std::size_t>(s & 0xFFFFFFFFu));
      done_.fetch_add(1, std::memory_order_release);
      s = state_.load(std::memory_order_acquire);
    }
  }

  void work() {
    std::uint32_t seen = 0;
    for (;;) {
      // Loops tend to come in bursts: look for the next one for a moment
      // before sleeping.
      auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
      Backoff backoff;
      for (unsigned i = 1; (state_.load(std::memory_order_acquire) >> 32) == seen; ++i) {
        if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
        backoff.wait();
      }
      std::uint32_t loop;
      std::size_t n;
      void (*body)(void*, std::size_t);
      void* ctx;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] { return loop_ != seen; });
        seen = loop = loop_;
        n = n_;
        body = body_;
        ctx = ctx_;
      }
      claim(loop, n, body, ctx);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::uint32_t loop_ = 0;
  std::size_t n_ = 0;
  void (*body_)(void*, std::size_t) = nullptr;
  void* ctx_ = nullptr;
  std::atomic<std::uint64_t> state_{0};
  std::atomic<std::size_t> done_{0};
};

// Memory-bound loops gain little beyond a few threads.
constexpr unsigned kMostWorkers = 3;

Pool* pool() {
  static Pool* current = nullptr;  // never destroyed: its threads outlive every caller
  static long owner = 0;
  long pid = process_id();
  if (!current || owner != pid) {  // a forked child has none of its parent's threads
    unsigned cpus = processors();
    current = new Pool(std::min(cpus > 1 ? cpus - 1 : 0u, kMostWorkers));
    owner = pid;
  }
  return current;
}

}  // namespace

void parallel_for(std::size_t n, void (*body)(void* ctx, std::size_t i), void* ctx) {
  if (n < 2 || n > 0xFFFFFFFFu) {  // (indices are claimed as 32-bit numbers)
    for (std::size_t i = 0; i < n; ++i) body(ctx, i);
    return;
  }
  static std::mutex one_loop;  // the pool runs one loop at a time
  std::lock_guard<std::mutex> lock(one_loop);
  pool()->run(n, body, ctx);
}

}  // namespace velk
