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
  if (growing_) grow(total_ + n);
  if (total_ < capacity_) std::memcpy(area_ + total_, p, std::min(n, capacity_ - total_));
  total_ += n;
}

namespace {

// The attributes whose values the packing reads: all but the tag and the
// names of what a command refers to (its frame, envelope or jump target),
// which the packing reads as the indices made from them.
constexpr std::uint32_t kPackedAttrs =
    ~(std::uint32_t{1} << aTag | std::uint32_t{1} << aEnvelop | std::uint32_t{1} << aFrame |
      std::uint32_t{1} << aTarget);

// bytes(cmd) through the protocol.
py::object protocol_bytes(PyObject* cmd, Natives& nat, PackConfig& cfg) {
  py::object b = steal(PyObject_Bytes(cmd));
  cfg.stale = cfg.ran = true;  // Python code ran: the configuration may have changed,
  nat.revalidate();             // and so may the classes
  return b;
}

void add_bytes(ImageSink& sink, py::handle b) {
  sink.add(reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b.ptr())),
           static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr())));
}

// The table a kind's packing looks a key up in, else -1.
int table_attr(int kind) {
  switch (kind) {
    case kResetF:
    case kMov:
      return aType2head;
    case kCapture:
    case kPTrigDelay:
      return aChFlag;
    default:
      return -1;
  }
}

// The commands of a list from `first` on, each through bytes() (the
// collector is on: see pack_list), read at the list's length of the moment.
void protocol_from(PyObject* list, Py_ssize_t first, Natives& nat, PackConfig& cfg, ImageSink& sink) {
  for (Py_ssize_t i = first; i < PyList_GET_SIZE(list); ++i) {
    py::object cmd = velk::borrow(PyList_GET_ITEM(list, i));
    add_bytes(sink, protocol_bytes(cmd.ptr(), nat, cfg));
  }
}

// Packs a record read natively into the sink; false when it needs the
// protocol path.
bool pack_read(int kind, PyObject* const* vals, Natives& nat, PackConfig& cfg, ImageSink& sink) {
  if (cfg.stale) cfg.load();
  std::size_t packed = pack_native(kind, vals, cfg, nat, sink.reserve());
  if (packed) sink.commit(packed);
  return packed != 0;
}

// The commands of a list, in order.  The packing waits on memory: a record,
// its instance dict, the dict's values, the values themselves and the
// entries of a table among them lie apart, so each is asked for some steps
// before it is packed (the records twelve ahead, their dicts eight ahead,
// the dicts' values five ahead, the values three ahead, the tables' entries
// one ahead).  What is read ahead is borrowed, and dropped whenever Python
// code runs (bytes() of a command may change the list, the records and the
// classes).  Between two such steps nothing runs any: the class guards and
// the record reads compare names by identity, a table is searched only when
// all its keys are exact strs, the configuration is loaded only from such
// tables (PackConfig), and a record's instance dict, which the first read
// may make, is made while the collector is off.  When code the packing ran
// has turned the collector on (up to 3.11, where a collection may start at
// that allocation), each record takes the protocol.
void pack_list(PyObject* list, Natives& nat, PackConfig& cfg, ImageSink& sink) {
  constexpr Py_ssize_t kRecordAhead = 12, kDictAhead = 8, kValuesAhead = 5, kReadAhead = 3, kTableAhead = 1,
                       kRing = 16;
  static_assert(kDictAhead < kRing, "the ring holds every record read ahead");
  struct Ahead {
    int kind;
    PyObject* dict;  // borrowed from the record; null for the protocol path
    bool read;       // vals holds the record's attributes
    PyObject* vals[kAttrCount];
  } ring[kRing];
  Py_ssize_t asked = 0, read = 0;  // the ring holds the dicts of [i, asked) and the values of [i, read)
  if (velk::collection_may_start()) return protocol_from(list, 0, nat, cfg, sink);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    const Py_ssize_t n = PyList_GET_SIZE(list);
    if (i + kRecordAhead < n) {
      PyObject* r = PyList_GET_ITEM(list, i + kRecordAhead);
      velk::prefetch(r);
      velk::prefetch(velk::instance_dict_hint(r));
    }
    for (; asked <= i + kDictAhead && asked < n; ++asked) {
      Ahead& a = ring[asked % kRing];
      PyObject* cmd = PyList_GET_ITEM(list, asked);
      a.kind = nat.kind(cmd);
      a.dict = a.kind >= 0 ? record_dict(cmd) : nullptr;
      if (a.dict) velk::prefetch(a.dict);
    }
    if (i + kValuesAhead < asked)
      if (PyObject* d = ring[(i + kValuesAhead) % kRing].dict) velk::prefetch(velk::dict_entries_hint(d));
    for (; read <= i + kReadAhead && read < asked; ++read) {
      Ahead& a = ring[read % kRing];
      a.read = a.dict && read_record(a.dict, static_cast<Kind>(a.kind), a.vals, kPackedAttrs);
    }
    if (i + kTableAhead < read) {
      const Ahead& t = ring[(i + kTableAhead) % kRing];
      int table = t.read ? table_attr(t.kind) : -1;
      if (table >= 0 && PyDict_CheckExact(t.vals[table])) velk::prefetch(velk::dict_entries_hint(t.vals[table]));
    }
    const Ahead& a = ring[i % kRing];
    if (a.read && pack_read(a.kind, a.vals, nat, cfg, sink)) continue;
    PyObject* cmd = PyList_GET_ITEM(list, i);
    py::object held = py::reinterpret_borrow<py::object>(cmd);  // bytes() may change the list
    add_bytes(sink, protocol_bytes(cmd, nat, cfg));
    asked = read = i + 1;  // Python code ran: nothing read ahead holds
    if (velk::collection_may_start()) return protocol_from(list, i + 1, nat, cfg, sink);
  }
}

}  // namespace

void write_queue(py::handle queue, Natives& nat, PackConfig& cfg, ImageSink& sink, bool quiet_since) {
  // Python code may have run since the last queue (the tables' lookups, the
  // walk of the channel map, the array calls).
  if (!quiet_since) {
    nat.revalidate();
    cfg.stale = true;
  }
  if (PyList_CheckExact(queue.ptr())) return pack_list(queue.ptr(), nat, cfg, sink);
  // Any other iterable is walked as a for loop walks it (its iterator may
  // see what the packing of a command changes, and may run Python code
  // itself), one command at a time.
  py::object it = steal(PyObject_GetIter(queue.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object cmd = steal(raw);
    nat.revalidate();
    cfg.stale = true;
    if (velk::collection_may_start()) {
      add_bytes(sink, protocol_bytes(cmd.ptr(), nat, cfg));
      continue;
    }
    PyObject* vals[kAttrCount];
    int kind = nat.kind(cmd.ptr());
    PyObject* dict = kind >= 0 ? record_dict(cmd.ptr()) : nullptr;
    if (dict && read_record(dict, static_cast<Kind>(kind), vals) && pack_read(kind, vals, nat, cfg, sink)) continue;
    add_bytes(sink, protocol_bytes(cmd.ptr(), nat, cfg));
  }
  if (PyErr_Occurred()) velk::throw_error();
}

}  // namespace cadrel
