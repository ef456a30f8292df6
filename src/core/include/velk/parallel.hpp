// velk/parallel.hpp — spreading a native loop over a few worker threads.
//
// For loops whose cost is memory traffic (checking many objects, copying
// large buffers): one thread cannot keep enough memory requests in flight,
// several can.  The caller keeps the GIL throughout, so no Python code runs
// while the loop does; the loop body must not call the Python API (reading
// objects' memory is fine, changing reference counts is not), must not start
// another loop and must not throw.
#pragma once

#include <cstddef>
#include <type_traits>

namespace velk {

// Calls body(ctx, i) for every i in [0, n), on the calling thread and on the
// workers of a process-wide pool (started on first use, again after a fork),
// and returns when every call has returned.  Runs inline for n < 2; loops
// started from several threads run one after the other.
void parallel_for(std::size_t n, void (*body)(void* ctx, std::size_t i), void* ctx);

template <typename F>
void parallel_for(std::size_t n, F&& f) {
  using Fn = std::remove_reference_t<F>;
  parallel_for(n, [](void* ctx, std::size_t i) { (*static_cast<Fn*>(ctx))(i); },
               const_cast<void*>(static_cast<const void*>(&f)));
}

}  // namespace velk
