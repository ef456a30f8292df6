// The operating-system services of velk/portable.hpp: a fast path per system
// that has one, the interpreter's own service otherwise.
#include <velk/core.hpp>
#include <velk/portable.hpp>

#include <cerrno>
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
