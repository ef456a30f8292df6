// Queue byte images: bytes(cmd) of every command of a queue, in order.  The
// module's own unmodified records are packed natively at every call; any
// other command, and any record the native packing declines, through
// bytes().  Nothing is kept between calls.
#include "cadrel.hpp"

#include <velk/portable.hpp>

#include <algorithm>
#include <cstring>

namespace cadrel {

using velk::steal;

// ---------------------------------------------------------------------------
// ImageSink

void ImageSink::grow(std::size_t size) {
  if (size <= capacity_) return;
  std::size_t want = std::max(size, 2 * capacity_);
  if (want > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
    PyErr_NoMemory();
    velk::throw_error();
  }
  void* p = PyMem_Realloc(owned_, want);  // keeps the old buffer on failure
  if (!p) {
    PyErr_NoMemory();
    velk::throw_error();
  }
  owned_ = area_ = static_cast<std::uint8_t*>(p);
  capacity_ = want;
}

std::uint8_t* ImageSink::reserve() {
  if (growing_) grow(total_ + kMost);
  return total_ + kMost <= capacity_ ? area_ + total_ : scratch_;
}

void ImageSink::commit(std::size_t n) {
  if (total_ + kMost > capacity_ && total_ + n <= capacity_) std::memcpy(area_ + total_, scratch_, n);
  total_ += n;
}

std::uint8_t* ImageSink::open(std::size_t n, std::size_t& fits) {
  if (growing_) grow(total_ + n);
  fits = total_ < capacity_ ? std::min(n, capacity_ - total_) : 0;
  return area_ + std::min(total_, capacity_);
}

py::object ImageSink::take() {
  const char* data = reinterpret_cast<const char*>(owned_);
  py::object b = steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(total_)));
  PyMem_Free(owned_);
  owned_ = area_ = nullptr;
  capacity_ = total_ = 0;
  return b;
}

void ImageSink::add(const std::uint8_t* p, std::size_t n) {
  if (!n) return;
  std::size_t fits;
  std::uint8_t* to = open(n, fits);
  std::memcpy(to, p, fits);
  advance(n);
}

namespace {

// bytes(cmd) through the protocol.
py::object protocol_bytes(PyObject* cmd, Natives& nat, PackConfig& cfg) {
  py::object b = steal(PyObject_Bytes(cmd));
  cfg.stale = true;   // Python code ran: the configuration may have changed,
  nat.revalidate();   // and so may the classes
  return b;
}

void add_bytes(ImageSink& sink, py::handle b) {
  sink.add(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b.ptr())),
           static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// Every command packed at this call.
void pack_all(py::handle queue, Natives& nat, PackConfig& cfg, ImageSink& sink) {
  auto one = [&](PyObject* cmd) {  // cmd is held by the caller
    int kind = nat.kind(cmd);
    if (kind >= 0) {
      if (cfg.stale) cfg.load();
      std::size_t n = pack_native(kind, cmd, cfg, nat, sink.reserve());
      if (n) {
        sink.commit(n);
        return;
      }
    }
    add_bytes(sink, protocol_bytes(cmd, nat, cfg));
  };
  if (PyList_CheckExact(queue.ptr())) {
    // The packing waits on memory: each record is asked for ahead.
    constexpr Py_ssize_t kAhead = 8;
    PyObject* list = queue.ptr();
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
      const Py_ssize_t n = PyList_GET_SIZE(list);  // bytes() of a record may change the list
      if (i + kAhead < n) velk::prefetch(PyList_GET_ITEM(list, i + kAhead));
      py::object held = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
      one(held.ptr());
    }
    return;
  }
  // Any other iterable is read whole first.
  py::object items = steal(PySequence_List(queue.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) one(PyList_GET_ITEM(items.ptr(), i));
}

}  // namespace

void write_queue(py::handle queue, Natives& nat, PackConfig& cfg, ImageSink& sink) {
  pack_all(queue, nat, cfg, sink);
}

}  // namespace cadrel
