// Queue byte images: bytes(cmd) of every command of a queue, in order, with
// the module's own records packed natively and their bytes kept between
// calls.
//
// A kept record is checked, at every use, for everything its bytes were
// computed from: its exact type (still intact), the version of its instance
// dict, the version of each table and delay holder dict the packing read, and
// the packing configuration.  A dict version changes with every change of the
// dict's content and is never shown by another dict, so a record that passes
// gives the bytes it gave before, whatever object it is and whatever happened
// in between; one that fails is packed again.  Nothing is held strongly: the
// checks need no object to stay alive.
//
// The checks are memory-bound: per record they read its type and dict slot
// and its dict's version.  The entry keeps the dict's address, so all of it
// is asked for a fixed distance ahead at once, without waiting for the record
// to say where its dict is.
#include "cadrel.hpp"

#include <velk/dictversion.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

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
  auto n = static_cast<Py_ssize_t>(want);
  if (!bytes_) {
    bytes_ = PyBytes_FromStringAndSize(nullptr, n);
    if (!bytes_) velk::throw_error();
  } else if (_PyBytes_Resize(&bytes_, n) < 0) {  // frees the bytes on failure
    velk::throw_error();
  }
  area_ = reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes_));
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
  if (!bytes_) return steal(PyBytes_FromStringAndSize(nullptr, 0));
  if (total_ != capacity_ && _PyBytes_Resize(&bytes_, static_cast<Py_ssize_t>(total_)) < 0) velk::throw_error();
  PyObject* b = bytes_;
  bytes_ = nullptr;
  area_ = nullptr;
  capacity_ = total_ = 0;
  return steal(b);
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
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(queue.ptr()); ++i) {
      py::object held = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(queue.ptr(), i));
      one(held.ptr());
    }
    return;
  }
  // Any other iterable is read whole first.
  py::object items = steal(PySequence_List(queue.ptr()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) one(PyList_GET_ITEM(items.ptr(), i));
}

#if VELK_DICT_VERSIONS

inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

constexpr std::uint8_t kByProtocol = 0xFF;  // an entry's kind: packed again at every call

// One queue position: what its bytes were computed from.
struct Entry {
  PyObject* dict;         // the record's instance dict, when packed (not held)
  std::uint64_t version;  // of that dict: names it and its content
  std::uint32_t size;     // its bytes in the kept image
  std::uint8_t kind;
  std::uint8_t reads;     // the next `reads` entries of the read list are its own
};
using Read = PackReads::Read;

// The kinds' classes, and where their instances keep their dict (known from
// the first one kept).
struct KindLayout {
  PyTypeObject* type[kKindCount];
  std::int16_t dict_at[kKindCount];
  bool known[kKindCount];
};
KindLayout& layout() {
  static KindLayout* const l = [] {
    auto* l = new KindLayout();  // lives as long as the process
    for (int k = 0; k < kKindCount; ++k) l->type[k] = kind_type(static_cast<Kind>(k));
    return l;
  }();
  return *l;
}

// Whether obj, of kind k, keeps its dict where its kind's instances do.
bool usual_place(Kind k, PyObject* obj) {
  KindLayout& l = layout();
  std::ptrdiff_t at;
  if (!velk::dict_offset(obj, at) || at < INT16_MIN || at > INT16_MAX) return false;
  if (!l.known[k]) {
    l.dict_at[k] = static_cast<std::int16_t>(at);
    l.known[k] = true;
  }
  return l.dict_at[k] == at;
}

// True when cmd gives the bytes of `e` (packed from `r`) under the same
// configuration.  Reads object memory only; class(k) is the class of kind k
// while it is still as built, else null (which no object has).
template <typename Class>
inline bool still_valid(const Class& class_of, const std::int16_t* dict_at, const Entry& e, const Read* r,
                        PyObject* cmd) {
  if (e.kind >= kKindCount) return false;
  // The dict is read only once cmd, of its kind, is seen to hold it.
  if (Py_TYPE(cmd) != class_of(e.kind) || velk::dict_at(cmd, dict_at[e.kind]) != e.dict ||
      velk::dict_version(e.dict) != e.version)
    return false;
  // The record's dict is the one packed, unchanged, so every object read
  // below is one that it holds: alive, and the one that was read.
  for (int j = 0; j < e.reads; ++j) {
    const Read& rd = r[j];
    if (rd.holder && (Py_TYPE(rd.holder) != class_of(kQNumber) ||
                      velk::dict_at(rd.holder, dict_at[kQNumber]) != rd.dict))
      return false;
    if (velk::dict_version(rd.dict) != rd.version) return false;
  }
  return true;
}

// Asks for the memory that still_valid() will read of cmd and e.
inline void prefetch_check(const KindLayout& l, const Entry& e, const Read* r, PyObject* cmd) {
  if (e.kind >= kKindCount) return;
  prefetch(cmd);
  prefetch(reinterpret_cast<char*>(cmd) + l.dict_at[e.kind]);
  velk::prefetch_version(e.dict);
  for (int j = 0; j < e.reads; ++j) velk::prefetch_version(r[j].dict);
}

// Packs cmd natively into out: the bytes written, or 0 when it needs the
// protocol path.  Describes what they came from in e (kind kByProtocol when
// that cannot be checked later).
std::size_t pack_kept(PyObject* cmd, Natives& nat, const PackConfig& cfg, Entry& e, PackReads& reads,
                      std::uint8_t* out) {
  e = {nullptr, 0, 0, kByProtocol, 0};
  int kind = nat.kind(cmd);
  if (kind < 0) return 0;
  PyObject* dict = velk::instance_dict(cmd);  // made now if the attributes are inline
  std::uint64_t version = dict ? velk::dict_version(dict) : 0;  // before reading: a change while packing shows
  std::size_t n = pack_native(kind, cmd, cfg, nat, out, &reads);
  if (!n || !dict || !reads.complete || !usual_place(static_cast<Kind>(kind), cmd)) return n;
  for (int j = 0; j < reads.n; ++j)
    if (reads.read[j].holder && !usual_place(kQNumber, reads.read[j].holder)) return n;
  e = {dict, version, static_cast<std::uint32_t>(n), static_cast<std::uint8_t>(kind),
       static_cast<std::uint8_t>(reads.n)};
  return n;
}

// The kept image of one queue list.
struct QueueCache {
  std::vector<Entry> entries;
  std::vector<Read> reads;
  std::vector<std::uint8_t> bytes;
  PackConfig cfg;  // what the bytes were packed with
};

struct Position {
  std::size_t entry, read, offset;
};

// How far the entries still describe the first n commands of list; the
// bytes of that prefix are copied to `to`, of which the first `fits` bytes
// are kept.  Nothing here calls into Python.
Position valid_prefix(const QueueCache& c, PyObject* list, std::size_t n, const Natives& nat, std::uint8_t* to,
                      std::size_t fits) {
  const KindLayout& l = layout();
  PyTypeObject* intact[kKindCount];  // taken once: nothing below calls into Python
  for (int k = 0; k < kKindCount; ++k) intact[k] = nat.intact(static_cast<Kind>(k)) ? l.type[k] : nullptr;
  auto class_of = [&](int k) { return intact[k]; };
  PyObject* const* items = reinterpret_cast<PyListObject*>(list)->ob_item;
  const Entry* entries = c.entries.data();
  Position p{0, 0, 0};
  // The checks wait on memory: each record, its dict slot and its dict are
  // asked for well ahead, all at once (the entry knows the dict).
  constexpr std::size_t kAhead = 16;
  const Read* reads = c.reads.data();
  std::size_t ahead = 0, ahead_read = 0;  // the entry asked for next, and its reads
  auto ask = [&] {
    const Entry& f = entries[ahead];
    prefetch_check(l, f, reads + ahead_read, items[ahead]);
    ahead_read += f.reads;
    ++ahead;
  };
  while (ahead < std::min(n, kAhead)) ask();
  for (; p.entry < n; ++p.entry) {
    if (ahead < n) ask();
    const Entry& e = entries[p.entry];
    if (!still_valid(class_of, l.dict_at, e, reads + p.read, items[p.entry])) break;
    p.read += e.reads;
    p.offset += e.size;
  }
  if (fits) std::memcpy(to, c.bytes.data(), std::min(p.offset, fits));
  return p;
}

// Writes the image of `list` into sink (when given; else only fills the
// cache, without calling into Python), reusing what is still valid.
void write_kept(QueueCache& cache, PyObject* list, Natives& nat, PackConfig& cfg, ImageSink* sink) {
  if (cfg.stale) cfg.load();
  if (!cfg.same(cache.cfg)) {
    cache = QueueCache();
    cache.cfg = cfg;
  }
  const std::size_t kept = cache.entries.size();
  std::size_t fits = 0;
  std::uint8_t* to = sink ? sink->open(cache.bytes.size(), fits) : nullptr;
  Position p = valid_prefix(cache, list, std::min(kept, static_cast<std::size_t>(PyList_GET_SIZE(list))), nat,
                            to, fits);
  if (sink) sink->advance(p.offset);
  if (p.entry == kept && kept == static_cast<std::size_t>(PyList_GET_SIZE(list))) return;

  // From the first change on: each command again, reusing what is valid.
  // The old content moves out first, since Python code that runs below may
  // use this cache itself.
  QueueCache old, fresh;
  std::swap(old, cache);
  fresh.cfg = old.cfg;
  fresh.entries.assign(old.entries.begin(), old.entries.begin() + p.entry);
  fresh.reads.assign(old.reads.begin(), old.reads.begin() + p.read);
  fresh.bytes.assign(old.bytes.begin(), old.bytes.begin() + p.offset);
  bool mixed = false;  // the configuration changed during this pass
  auto keep = [&](const Entry& e, const Read* rd, const std::uint8_t* bytes) {
    if (sink) sink->add(bytes, e.size);
    fresh.entries.push_back(e);
    fresh.reads.insert(fresh.reads.end(), rd, rd + e.reads);
    fresh.bytes.insert(fresh.bytes.end(), bytes, bytes + e.size);
  };
  const KindLayout& l = layout();
  auto class_of = [&](int k) { return nat.intact(static_cast<Kind>(k)) ? l.type[k] : nullptr; };
  for (std::size_t i = p.entry; i < static_cast<std::size_t>(PyList_GET_SIZE(list)); ++i) {
    // Held: packing may call into Python (a key's __eq__, a __bytes__), which may change the list.
    py::object held = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, i));
    PyObject* cmd = held.ptr();
    if (cfg.stale) {
      cfg.load();
      mixed = mixed || !cfg.same(fresh.cfg);
    }
    const Entry* was = !mixed && i < old.entries.size() ? &old.entries[i] : nullptr;
    if (was && still_valid(class_of, l.dict_at, *was, old.reads.data() + p.read, cmd)) {
      keep(*was, old.reads.data() + p.read, old.bytes.data() + p.offset);
    } else {
      Entry e;
      PackReads reads;
      std::uint8_t out[ImageSink::kMost];
      if (std::size_t n = pack_kept(cmd, nat, cfg, e, reads, out)) {
        e.size = static_cast<std::uint32_t>(n);
        keep(e, reads.read, out);
      } else if (sink) {
        py::object b = protocol_bytes(cmd, nat, cfg);
        auto size = static_cast<std::size_t>(PyBytes_GET_SIZE(b.ptr()));
        mixed = mixed || size > UINT32_MAX;
        e.size = static_cast<std::uint32_t>(size);
        keep(e, nullptr, reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(b.ptr())));
      } else {
        keep(e, nullptr, nullptr);  // no bytes yet: packed at the next write
      }
    }
    if (i < old.entries.size()) {
      p.read += old.entries[i].reads;
      p.offset += old.entries[i].size;
    }
  }
  if (mixed) {  // keep nothing rather than bytes of two configurations
    fresh = QueueCache();
    fresh.cfg = cfg;
  }
  cache = std::move(fresh);
}

#endif  // VELK_DICT_VERSIONS

}  // namespace

// ---------------------------------------------------------------------------
// The kept images of each Assembler

struct QueueImages::Owner {
  py::object ref;  // a weak reference whose callback drops this entry
#if VELK_DICT_VERSIONS
  std::unordered_map<PyObject*, std::shared_ptr<QueueCache>> queues;
#endif
};

namespace {

using Owners = std::unordered_map<PyObject*, QueueImages::Owner>;
Owners& owners() {
  static Owners* const all = new Owners();  // lives as long as the process
  return *all;
}

PyObject* drop_owner(PyObject* key, PyObject*) {
  owners().erase(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
  Py_RETURN_NONE;
}
PyMethodDef drop_owner_def = {"_drop_kept_images", drop_owner, METH_O, nullptr};

}  // namespace

QueueImages::QueueImages(py::handle owner) {
#if VELK_DICT_VERSIONS
  Owners& all = owners();
  auto it = all.find(owner.ptr());
  if (it != all.end() && PyWeakref_GetObject(it->second.ref.ptr()) == owner.ptr()) {
    owner_ = &it->second;
    return;
  }
  // Keeping is only a head start: an owner that cannot be watched (no weak
  // references, no memory) keeps nothing.
  PyObject* key = PyLong_FromVoidPtr(owner.ptr());
  PyObject* callback = key ? PyCFunction_New(&drop_owner_def, key) : nullptr;
  PyObject* ref = callback ? PyWeakref_NewRef(owner.ptr(), callback) : nullptr;
  Py_XDECREF(callback);
  Py_XDECREF(key);
  if (!ref) {
    PyErr_Clear();
    return;
  }
  owner_ = &all[owner.ptr()];
  *owner_ = Owner();
  owner_->ref = steal(ref);
#else
  (void)owner;
#endif
}

QueueImages::~QueueImages() {
#if VELK_DICT_VERSIONS
  if (!owner_ || !prune_) return;
  auto& queues = owner_->queues;
  for (auto it = queues.begin(); it != queues.end();) {
    if (std::find(written_.begin(), written_.end(), it->first) == written_.end())
      it = queues.erase(it);
    else
      ++it;
  }
#endif
}

void QueueImages::write(py::handle queue, Natives& nat, PackConfig& cfg, ImageSink& sink) {
#if VELK_DICT_VERSIONS
  if (owner_ && PyList_CheckExact(queue.ptr())) {
    written_.push_back(queue.ptr());
    auto& slot = owner_->queues[queue.ptr()];
    if (!slot) slot = std::make_shared<QueueCache>();
    std::shared_ptr<QueueCache> cache = slot;  // held: a nested call may drop the slot
    write_kept(*cache, queue.ptr(), nat, cfg, &sink);
    return;
  }
#endif
  pack_all(queue, nat, cfg, sink);
}

void QueueImages::fill(py::handle queue) {
#if VELK_DICT_VERSIONS
  if (!owner_ || !PyList_CheckExact(queue.ptr())) return;
  // Only a head start too: what fails here (say, a configuration table that
  // cannot be read) is met by the next write().
  try {
    Natives nat;
    PackConfig cfg;
    auto& slot = owner_->queues[queue.ptr()];
    if (!slot) slot = std::make_shared<QueueCache>();
    std::shared_ptr<QueueCache> cache = slot;
    write_kept(*cache, queue.ptr(), nat, cfg, nullptr);
  } catch (...) {
    PyErr_Clear();
    forget(queue);
  }
#else
  (void)queue;
#endif
}

void QueueImages::forget(py::handle queue) {
#if VELK_DICT_VERSIONS
  if (owner_) owner_->queues.erase(queue.ptr());
#else
  (void)queue;
#endif
}

}  // namespace cadrel
