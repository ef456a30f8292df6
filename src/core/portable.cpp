// The operating-system services of velk/portable.hpp: a fast path per system
// that has one, the interpreter's own service otherwise.
#include <velk/core.hpp>
#include <velk/portable.hpp>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#if !VELK_PORTABLE && defined(__linux__)
#define VELK_GETRANDOM 1
#include <sys/random.h>
#else
#define VELK_GETRANDOM 0
#endif

#if !VELK_PORTABLE && (defined(__unix__) || defined(__APPLE__))
#define VELK_PTHREAD_ATFORK 1
#include <pthread.h>
#else
#define VELK_PTHREAD_ATFORK 0
#endif

#if !VELK_PORTABLE && defined(__linux__)
#define VELK_STACK_BOUNDS 1
#include <pthread.h>
#else
#define VELK_STACK_BOUNDS 0
#endif

namespace velk {

namespace {

void urandom(unsigned char* buf, std::size_t n) {
  py::bytes b = py::module_::import("os").attr("urandom")(n);
  std::string s = b;
  std::memcpy(buf, s.data(), s.size());
}

}  // namespace

void os_random(unsigned char* buf, std::size_t n) {
#if VELK_GETRANDOM
  std::size_t got = 0;
  while (got < n) {
    auto r = getrandom(buf + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      // A kernel without getrandom(): the interpreter finds another source.
      return urandom(buf + got, n - got);
    }
    got += static_cast<std::size_t>(r);
  }
#else
  urandom(buf, n);
#endif
}

namespace {

constexpr std::uintptr_t kStackReserve = 256 * 1024;

// Kept out of line, so the check itself stays a few instructions.
#if VELK_GNU_BUILTINS
#define VELK_COLD __attribute__((noinline, cold))
#else
#define VELK_COLD
#endif

// Where the system does not report a thread's stack: how much of it native
// nesting may use below the place the thread first asks, which is not the
// stack's top (the interpreter's own frames lie above it).  The main thread
// has at least 1 MiB on every system the interpreter runs on; a thread the
// interpreter started has threading.stack_size() if one was set, else the
// system's default, which may be as small as 128 KiB.
std::uintptr_t nesting_budget() {
  std::uintptr_t budget = 64 * 1024;
  PyObject *type, *value, *trace;
  PyErr_Fetch(&type, &value, &trace);
  PyObject* threading = PyImport_ImportModule("threading");
  PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
  PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
  PyObject* size = threading ? PyObject_CallMethod(threading, "stack_size", nullptr) : nullptr;
  if (ident && PyLong_Check(ident) && PyLong_AsUnsignedLong(ident) == PyThread_get_thread_ident()) {
    budget = 512 * 1024;
  } else if (size && PyLong_Check(size)) {
    std::size_t set = PyLong_AsSize_t(size);
    budget = set && set != static_cast<std::size_t>(-1) ? set / 2 : 64 * 1024;
  }
  Py_XDECREF(size);
  Py_XDECREF(ident);
  Py_XDECREF(main);
  Py_XDECREF(threading);
  PyErr_Clear();
  PyErr_Restore(type, value, trace);
  return budget;
}

}  // namespace

namespace {

// The lowest address a level may reach on this thread; 0 until first asked.
thread_local std::uintptr_t t_stack_limit = 0;

#if VELK_THREAD_POINTER
// Clears the mark when the thread that set it exits, before the system can
// give its thread pointer to another thread.  Runs without the interpreter
// lock: it changes `thread` only, and only while it still names this thread.
struct MarkRelease {
  bool armed = false;
  ~MarkRelease() {
    const void* mine = thread_pointer();
    detail::g_stack_mark.thread.compare_exchange_strong(mine, nullptr, std::memory_order_relaxed);
  }
};
thread_local MarkRelease t_mark_release;

// A forked child has one thread; the others' pointers may be given again.
void forget_mark_in_child() { detail::g_stack_mark.thread.store(nullptr, std::memory_order_relaxed); }
#endif

// The first ask on a thread: its stack bounds, or a budget below `here`.
VELK_COLD std::uintptr_t find_stack_limit(std::uintptr_t here) {
  std::uintptr_t limit = 0;
#if VELK_STACK_BOUNDS
  pthread_attr_t attr;
  void* low = nullptr;
  std::size_t size = 0;
  if (pthread_getattr_np(pthread_self(), &attr) == 0) {
    if (pthread_attr_getstack(&attr, &low, &size) != 0) size = 0;
    pthread_attr_destroy(&attr);
  }
  if (size) limit = reinterpret_cast<std::uintptr_t>(low) + std::min<std::uintptr_t>(kStackReserve, size / 4);
#endif
  if (!limit) {
    std::uintptr_t budget = nesting_budget();
    limit = here > budget ? here - budget : 1;
  }
#if VELK_THREAD_POINTER
  // This thread is about to mark: its exit will clear the mark.
  t_mark_release.armed = true;
#if VELK_PTHREAD_ATFORK
  static const bool s_fork_hook = (pthread_atfork(nullptr, nullptr, forget_mark_in_child), true);
  (void)s_fork_hook;
#endif
#endif
  return t_stack_limit = limit;
}

}  // namespace

namespace detail {

#if VELK_THREAD_POINTER
StackMark g_stack_mark{{nullptr}, 0};
#endif

bool stack_low_other_thread(std::uintptr_t here) {
  std::uintptr_t limit = t_stack_limit;
  if (!limit) limit = find_stack_limit(here);
#if VELK_THREAD_POINTER
  g_stack_mark.limit = limit;
  g_stack_mark.thread.store(thread_pointer(), std::memory_order_relaxed);
#endif
  return here < limit;
}

}  // namespace detail

#if PY_VERSION_HEX >= 0x030A0000

namespace detail {
bool collector_enabled() { return PyGC_IsEnabled() != 0; }
bool collector_disable() { return PyGC_Disable() != 0; }
void collector_enable() { PyGC_Enable(); }
}  // namespace detail

#else

namespace {
// gc.isenabled, gc.disable and gc.enable: C functions without arguments,
// called directly (they neither read nor set the error indicator).
PyObject* collector_function(const char* name) {
  PyObject* gc = PyImport_ImportModule("gc");
  PyObject* f = gc ? PyObject_GetAttrString(gc, name) : nullptr;
  Py_XDECREF(gc);
  if (!f || !PyCFunction_Check(f)) throw_error();
  return f;  // kept for the process
}
PyObject* run_collector_function(PyObject* f) {
  return PyCFunction_GET_FUNCTION(f)(PyCFunction_GET_SELF(f), nullptr);
}
}  // namespace

namespace detail {
bool collector_enabled() {
  static PyObject* const isenabled = collector_function("isenabled");
  PyObject* on = run_collector_function(isenabled);
  if (!on) throw_error();
  Py_DECREF(on);
  return on == Py_True;
}
bool collector_disable() {
  static PyObject* const disable = collector_function("disable");
  const bool was = collector_enabled();
  if (was) Py_XDECREF(run_collector_function(disable));
  return was;
}
void collector_enable() {
  static PyObject* const enable = collector_function("enable");
  Py_XDECREF(run_collector_function(enable));
}
}  // namespace detail

#endif

#if VELK_PTHREAD_ATFORK

void at_fork_child(void (*reset)()) { pthread_atfork(nullptr, nullptr, reset); }

#else

namespace {

// The function to run, held by a capsule that is the callable's self.
struct Reset {
  void (*run)();
};

PyObject* run_reset(PyObject* self, PyObject*) {
  auto* r = static_cast<Reset*>(PyCapsule_GetPointer(self, "velk.at_fork_child"));
  if (!r) return nullptr;
  r->run();
  Py_RETURN_NONE;
}

PyMethodDef g_run_reset = {"velk_at_fork_child", run_reset, METH_NOARGS, nullptr};

}  // namespace

void at_fork_child(void (*reset)()) {
  py::module_ os = py::module_::import("os");
  if (!py::hasattr(os, "register_at_fork")) return;  // no fork on this system
  py::object capsule = steal(PyCapsule_New(new Reset{reset}, "velk.at_fork_child", [](PyObject* c) {
    delete static_cast<Reset*>(PyCapsule_GetPointer(c, "velk.at_fork_child"));
  }));
  py::object fn = steal(PyCFunction_New(&g_run_reset, capsule.ptr()));
  os.attr("register_at_fork")(py::arg("after_in_child") = fn);
}

#endif

}  // namespace velk
