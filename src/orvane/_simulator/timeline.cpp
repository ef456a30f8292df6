// The lazy output timeline: WaveTimingWrapper pulls actions from the core's
// run as far as a slice needs, keeps each action's samples under its span
// (t0, t1) in the public dict `wave_cache`, and serves slices from it.
//
// Lookups do not sort the dict per request: each wrapper has a span index
// (spans in order, found by binary search) kept outside the instance in a
// side table that a weak-reference callback empties.  The dict stays the
// truth: before each lookup and each store the index is checked against it
// (the same dict object, the same size, the same last-inserted key), every
// span a result is taken from is read from the dict by its key, and the index
// is rebuilt from the dict whenever it no longer matches.  A store keeps the
// index in step only when it provably ran no Python code (no key of the dict
// compares through code of its own, and no value is replaced); after any
// other store the index is rebuilt at the next lookup.  Lookups and stores
// hold the index they use (a shared pointer), so code that runs meanwhile may
// drop or rebuild the wrapper's entry without pulling it from under them.
#include "simulator.hpp"

#include <pybind11/numpy.h>
#include <velk/guard.hpp>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>

namespace sim {
namespace {

// ---------------------------------------------------------------------------
// Index rendering

std::string bound_text(py::handle v) { return v.is_none() ? std::string() : velk::fstr(v); }

// "[a:b:c, ...]": each slice's start, stop and step joined with ":" (None
// as nothing) and one trailing ":" dropped; an element that is no slice
// gives its own text.
std::string render(py::handle slices) {
  std::string out = "[";
  py::object it = steal(PyObject_GetIter(slices.ptr()));
  bool first = true;
  while (PyObject* next = PyIter_Next(it.ptr())) {
    py::object el = steal(next);
    if (!first) out += ", ";
    first = false;
    py::object start = velk::getattr_optional(el, VELK_STR("start"));
    if (!start) {
      velk::append_fstr(out, el);
      continue;
    }
    std::string s = bound_text(start) + ":" + bound_text(getattr(el, VELK_STR("stop"))) + ":" +
                    bound_text(getattr(el, VELK_STR("step")));
    if (!s.empty() && s.back() == ':') s.pop_back();
    out += s;
  }
  if (PyErr_Occurred()) velk::throw_error();
  return out + "]";
}

std::string render_one(py::handle item) { return render(py::make_tuple(item)); }

py::object rebuild_slice_str(Args& a) { return velk::to_str(render(a[0])); }

// ---------------------------------------------------------------------------
// Numbers

// A slice bound as slicing reads it: an integer (or __index__), clamped.
Py_ssize_t slice_index(py::handle v) {
  if (!PyIndex_Check(v.ptr()))
    velk::raise(PyExc_TypeError, "slice indices must be integers or None or have an __index__ method");
  Py_ssize_t r = PyNumber_AsSsize_t(v.ptr(), nullptr);
  if (r == -1 && PyErr_Occurred()) velk::throw_error();
  return r;
}

// A time or duration: any integer that fits 64 bits.
long long time_value(py::handle v) {
  py::object i = steal(PyNumber_Index(v.ptr()));
  long long r = PyLong_AsLongLong(i.ptr());
  if (r == -1 && PyErr_Occurred()) velk::throw_error();
  return r;
}

py::object empty_floats() { return py::array(py::dtype::of<double>(), std::vector<py::ssize_t>{0}); }

py::object slice_of(long long start, long long stop, long long step) {
  return steal(PySlice_New(new_int(start).ptr(), new_int(stop).ptr(), step == 1 ? nullptr : new_int(step).ptr()));
}

// ---------------------------------------------------------------------------
// The span index

struct Span {
  long long t0, t1;
  py::object key;
};

bool before(const Span& a, const Span& b) { return a.t0 < b.t0 || (a.t0 == b.t0 && a.t1 < b.t1); }

struct SpanIndex {
  py::object dict;      // the dict these spans describe
  py::object last_key;  // its last inserted key as the index knows it
  std::vector<Span> spans;  // sorted by (t0, t1)
  // Every span non-empty and none overlapping: a time lies in one span at
  // most, and a binary search finds it.
  bool regular = true;
  // Every key an exact tuple of two exact ints: looking such a key up
  // compares with them without running Python code.
  bool plain = true;
  bool valid = false;   // built from `dict` and kept in step with it since
  py::object ref;       // weak reference to the wrapper; its callback drops the entry
};

using IndexPtr = std::shared_ptr<SpanIndex>;
using Indexes = std::unordered_map<PyObject*, IndexPtr>;
Indexes& indexes() {
  static Indexes* const all = new Indexes();  // lives as long as the process
  return *all;
}

PyObject* drop_index(PyObject* key, PyObject*) {
  Indexes& all = indexes();
  auto it = all.find(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
  if (it != all.end()) {
    // Out of the table first: releasing the spans may run arbitrary code.
    IndexPtr gone = std::move(it->second);
    all.erase(it);
  }
  Py_RETURN_NONE;
}
PyMethodDef drop_index_def = {"_drop_span_index", drop_index, METH_O, nullptr};

// The index of `wrapper`, held by the caller; one of its own, for this
// call, when the wrapper cannot be watched by a weak reference.
IndexPtr index_of(py::handle wrapper) {
  Indexes& all = indexes();
  auto it = all.find(wrapper.ptr());
  if (it != all.end()) return it->second;
  // Making these may run the collector, whose code may make the entry first.
  py::object key = steal(PyLong_FromVoidPtr(wrapper.ptr()));
  py::object callback = steal(PyCFunction_New(&drop_index_def, key.ptr()));
  PyObject* ref = PyWeakref_NewRef(wrapper.ptr(), callback.ptr());
  if (!ref) {
    PyErr_Clear();
    return std::make_shared<SpanIndex>();
  }
  py::object held = steal(ref);
  it = all.find(wrapper.ptr());
  if (it != all.end()) return it->second;  // `held` goes: its callback is never called
  auto made = std::make_shared<SpanIndex>();
  made->ref = std::move(held);
  all.emplace(wrapper.ptr(), made);
  return made;
}

// The last key inserted into an exact dict (insertion order), or null.
py::object last_key(PyObject* dict) {
  if (PyDict_GET_SIZE(dict) == 0) return py::object();
  py::object reversed = steal(PyObject_CallMethodNoArgs(dict, VELK_STR("__reversed__")));
  PyObject* key = PyIter_Next(reversed.ptr());
  if (!key && PyErr_Occurred()) velk::throw_error();
  return steal(key);
}

// The last key is read first and the size after it: making the iterator may
// run the collector, whose code may change the dict.
bool in_step(const SpanIndex& x, PyObject* cache) {
  if (!x.valid || x.dict.ptr() != cache || !PyDict_CheckExact(cache)) return false;
  py::object last = last_key(cache);
  return last.ptr() == x.last_key.ptr() && PyDict_GET_SIZE(cache) == static_cast<Py_ssize_t>(x.spans.size());
}

// An exact tuple of two exact ints: (t0, t1) read without running code.
bool plain_span(PyObject* key, long long& t0, long long& t1) {
  if (!PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 2) return false;
  PyObject* a = PyTuple_GET_ITEM(key, 0);
  PyObject* b = PyTuple_GET_ITEM(key, 1);
  return small_int(a, t0) && small_int(b, t1);
}

// (t0, t1) from a key, unpacked as `t0, t1 = key` would.
void read_span(PyObject* key, long long& t0, long long& t1) {
  std::vector<py::object> pair = velk::unpack(borrow(key), 2);
  t0 = time_value(pair[0].ptr());
  t1 = time_value(pair[1].ptr());
}

// Builds the index from a copy of the dict's items (reading a key may run
// code that changes the dict), then puts it in place in one step, so that
// code run meanwhile (which may look up or rebuild this very index) never
// meets it half made; what it replaces is released last.
void rebuild(SpanIndex& x, py::handle cache) {
  x.valid = false;
  py::object items = PyDict_Check(cache.ptr()) ? steal(PyDict_Items(cache.ptr()))
                                               : steal(PyMapping_Items(cache.ptr()));
  if (!PyList_CheckExact(items.ptr())) items = steal(PySequence_List(items.ptr()));
  std::vector<Span> spans;
  spans.reserve(static_cast<size_t>(PyList_GET_SIZE(items.ptr())));
  bool plain = true;
  // The items list is ours, but measured at every step all the same.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.ptr()); ++i) {
    py::object item = borrow(PyList_GET_ITEM(items.ptr(), i));
    Span s{0, 0, {}};
    if (PyTuple_CheckExact(item.ptr()) && PyTuple_GET_SIZE(item.ptr()) == 2)
      s.key = borrow(PyTuple_GET_ITEM(item.ptr(), 0));
    else
      s.key = std::move(velk::unpack(item, 2)[0]);  // key, value = item
    if (!plain_span(s.key.ptr(), s.t0, s.t1)) {
      plain = false;
      read_span(s.key.ptr(), s.t0, s.t1);
    }
    spans.push_back(std::move(s));
  }
  py::object last = spans.empty() ? py::object() : spans.back().key;
  std::stable_sort(spans.begin(), spans.end(), before);
  bool regular = true;
  for (size_t i = 0; i < spans.size(); ++i)
    if (spans[i].t0 >= spans[i].t1 || (i && spans[i - 1].t1 > spans[i].t0)) regular = false;
  std::swap(x.spans, spans);
  py::object old_dict = std::exchange(x.dict, borrow(cache.ptr()));
  py::object old_last = std::exchange(x.last_key, std::move(last));
  x.regular = regular;
  x.plain = plain;
  x.valid = PyDict_CheckExact(cache.ptr());
}

// Records a span just stored in the dict the index follows: a plain key
// after every span of the index.
void note_stored(SpanIndex& x, long long t0, long long t1, py::object key) {
  if (t0 >= t1 || (!x.spans.empty() && x.spans.back().t1 > t0)) x.regular = false;
  x.spans.push_back(Span{t0, t1, key});
  py::object old = std::exchange(x.last_key, std::move(key));  // the spans hold it too
}

// The span holding `start` (t0 <= start < t1) and the one ending the range
// (t0 < stop <= t1); where several match, the last in order counts.
bool find(const SpanIndex& x, long long start, long long stop, size_t& first, size_t& last) {
  const auto& s = x.spans;
  if (x.regular) {
    auto a = std::upper_bound(s.begin(), s.end(), start, [](long long v, const Span& sp) { return v < sp.t0; });
    auto b = std::lower_bound(s.begin(), s.end(), stop, [](const Span& sp, long long v) { return sp.t0 < v; });
    if (a == s.begin() || b == s.begin()) return false;
    first = (a - s.begin()) - 1;
    last = (b - s.begin()) - 1;
    return start < s[first].t1 && stop <= s[last].t1;
  }
  bool has_first = false, has_last = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i].t0 <= start && start < s[i].t1) first = i, has_first = true;
    if (s[i].t0 < stop && stop <= s[i].t1) last = i, has_last = true;
  }
  return has_first && has_last;
}

// ---------------------------------------------------------------------------
// Stitching

// What a lookup for __getitem__ returns directly: the first n samples of the
// stitched range, every step-th one.
struct Cut {
  long long n, step;
};

py::object cut_slice(const Cut& c) {
  return steal(PySlice_New(nullptr, new_int(c.n).ptr(), new_int(c.step).ptr()));
}

PyTypeObject* ndarray_type() {
  static PyObject* const t = py::object(py::module_::import("numpy").attr("ndarray")).release().ptr();
  return reinterpret_cast<PyTypeObject*>(t);
}

// One piece of a stitched range: array[from:to] (to < 0: to its end).
struct Piece {
  py::object array;
  long long from, to;
};

py::object piece_view(const Piece& p) {
  py::object s = steal(PySlice_New(new_int(p.from).ptr(), p.to < 0 ? nullptr : new_int(p.to).ptr(), nullptr));
  return steal(PyObject_GetItem(p.array.ptr(), s.ptr()));
}

// Whether making a new ndarray cannot start the collector: the type is not
// one the collector tracks, so its allocation is no collection's trigger,
// and making a plain array of a builtin element type runs no Python code.
bool arrays_made_quietly() {
  static const bool quiet = !PyType_IS_GC(ndarray_type());
  return quiet;
}

// A piece as measured for the copy: where its samples are and which of them
// are taken.
struct Measured {
  const char* data;
  py::ssize_t stride, shape;
  long long from, len;
};

Measured measure(const py::array& a, const Piece& p) {
  long long n = a.shape(0);
  long long from = std::min(p.from, n);
  long long to = p.to < 0 ? n : std::min(p.to, n);
  return Measured{static_cast<const char*>(a.data()), a.strides(0), a.shape(0), from, std::max(to, from) - from};
}

// Reverses the bytes of every `unit`-byte number in data[0, n): an item of
// the other byte order turned into the processor's (a complex item is two
// such numbers).
void swap_units(char* data, size_t n, size_t unit) {
  for (char* p = data; p + unit <= data + n; p += unit) std::reverse(p, p + unit);
}

// Joins pieces of one-dimensional numpy arrays of one plain element type
// into a new array with a single copy pass, as numpy.concatenate joins them:
// the result is of that type in the processor's byte order, whatever order
// the pieces hold.  False when the pieces are of any other kind.  The
// pieces are measured once and copied as measured: no
// Python code runs in between, as long as making the result cannot run the
// collector (arrays_made_quietly); where it can, every piece is measured
// again after the result is made and the join falls back to numpy when one
// has changed.
bool join_native(const std::vector<Piece>& pieces, const Cut* cut, py::object& out) {
  py::detail::npy_api::get();  // numpy's interface, loaded (once) before anything is measured
  PyTypeObject* const nd = ndarray_type();
  std::vector<Measured> parts;
  parts.reserve(pieces.size());
  py::dtype type, made;  // the pieces' element type, the result's
  bool swapped = false;   // the pieces hold the other byte order
  long long total = 0;
  for (const Piece& p : pieces) {
    if (Py_TYPE(p.array.ptr()) != nd) return false;
    const auto& a = reinterpret_cast<const py::array&>(p.array);
    if (a.ndim() != 1) return false;
    if (parts.empty()) {
      type = a.dtype();
      if (!std::strchr("biufc", type.kind())) return false;
      // The same type in the processor's order ("f8" for ">f8"): one of
      // numpy's builtin types, parsed by its C code, which runs no Python.
      swapped = !velk::native_byte_order(type.byteorder());
      made = swapped ? py::dtype(type.kind() + std::to_string(type.itemsize())) : type;
    } else if (a.dtype().ptr() != type.ptr() && !a.dtype().equal(type)) {
      return false;
    }
    parts.push_back(measure(a, p));
    total += parts.back().len;
  }
  long long step = cut ? cut->step : 1;
  long long used = cut ? std::min(cut->n, total) : total;
  long long count = used > 0 ? (used + step - 1) / step : 0;
  py::array result(made, std::vector<py::ssize_t>{static_cast<py::ssize_t>(count)});
  if (!arrays_made_quietly()) {
    // Making the result may have run the collector's finalizers, which may
    // have resized or retyped a piece in place.
    for (size_t i = 0; i < pieces.size(); ++i) {
      const auto& a = reinterpret_cast<const py::array&>(pieces[i].array);
      if (a.ndim() != 1 || !a.dtype().equal(type)) return false;
      Measured now = measure(a, pieces[i]);
      const Measured& then = parts[i];
      if (now.data != then.data || now.stride != then.stride || now.shape != then.shape) return false;
    }
  }
  const py::ssize_t size = result.itemsize();
  char* dst = static_cast<char*>(result.mutable_data());
  long long at = 0, want = 0;  // position in the joined range, next wanted position
  for (size_t i = 0; i < parts.size() && want < used; ++i) {
    const Measured& m = parts[i];
    if (step == 1 && m.stride == size) {
      long long take = std::min(m.len - (want - at), used - want);
      if (take > 0) {
        std::memcpy(dst, m.data + (m.from + want - at) * size, static_cast<size_t>(take * size));
        dst += take * size;
        want += take;
      }
    } else {
      for (; want < at + m.len && want < used; want += step, dst += size)
        std::memcpy(dst, m.data + (m.from + want - at) * m.stride, static_cast<size_t>(size));
    }
    at += m.len;
  }
  if (swapped) {  // copied as they are, now turned
    const size_t unit = static_cast<size_t>(type.kind() == 'c' ? size / 2 : size);
    swap_units(static_cast<char*>(result.mutable_data()), static_cast<size_t>(count * size), unit);
  }
  out = std::move(result);
  return true;
}

// numpy.hstack of the pieces (numpy as the module binds it now), then the cut.
py::object join_python(const std::vector<Piece>& pieces, const Cut* cut) {
  py::list parts;
  for (const Piece& p : pieces) parts.append(p.from == 0 && p.to < 0 ? p.array : piece_view(p));
  py::object hstack = getattr(global(VELK_STR("np")), VELK_STR("hstack"));
  py::object joined = velk::call(hstack, {parts});
  return cut ? steal(PyObject_GetItem(joined.ptr(), cut_slice(*cut).ptr())) : joined;
}

// The range from the index's spans first..last: a view of one span's array,
// or the pieces joined.  Null when a span's key is no longer in the dict.
py::object stitch(const SpanIndex& x, py::handle cache, size_t first, size_t last, long long start,
                  long long stop, const Cut* cut) {
  // Copies of what is needed: reading the dict may run code that changes the index.
  // (The first span, those between, the last: where spans overlap, the last
  // may come before the first.)
  std::vector<Span> used;
  used.reserve(last > first ? last - first + 1 : 2);
  used.push_back(x.spans[first]);
  for (size_t k = first + 1; k < last; ++k) used.push_back(x.spans[k]);
  if (last != first) used.push_back(x.spans[last]);
  std::vector<Piece> pieces;
  pieces.reserve(used.size());
  bool exact = PyDict_CheckExact(cache.ptr());
  for (const Span& s : used) {
    py::object value;
    if (exact) {
      PyObject* v = PyDict_GetItemWithError(cache.ptr(), s.key.ptr());
      if (!v) {
        if (PyErr_Occurred()) velk::throw_error();
        return py::object();
      }
      value = borrow(v);
    } else {
      value = steal(PyObject_GetItem(cache.ptr(), s.key.ptr()));
    }
    pieces.push_back(Piece{std::move(value), 0, -1});
  }
  long long t0 = used.front().t0;
  if (first == last) {
    // A view of the span's array: D[start - t0 : stop - t0], every step-th;
    // a numpy array takes both in one slice.
    const Piece& p = pieces.front();
    if (!cut) return piece_view(Piece{p.array, start - t0, stop - t0});
    if (Py_TYPE(p.array.ptr()) == ndarray_type())
      return steal(PyObject_GetItem(p.array.ptr(), slice_of(start - t0, stop - t0, cut->step).ptr()));
    py::object view = piece_view(Piece{p.array, start - t0, stop - t0});
    return steal(PyObject_GetItem(view.ptr(), cut_slice(*cut).ptr()));
  }
  pieces.front().from = start - t0;
  pieces.back().to = stop - used.back().t0;
  py::object out;
  if (join_native(pieces, cut, out)) return out;
  return join_python(pieces, cut);
}

// The cached range start..stop of the wrapper, or null (None) when the cache
// does not hold both ends.
py::object lookup(py::handle self, long long start, long long stop, const Cut* cut) {
  py::object cache = getattr(self, VELK_STR("wave_cache"));
  IndexPtr held = PyDict_CheckExact(cache.ptr()) ? index_of(self) : std::make_shared<SpanIndex>();
  SpanIndex& x = *held;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (!in_step(x, cache.ptr())) rebuild(x, cache);
    size_t first = 0, last = 0;
    if (!find(x, start, stop, first, last)) return py::object();
    py::object found = stitch(x, cache, first, last, start, stop, cut);
    if (found) return found;
    x.valid = false;  // a span left the dict: read it afresh
  }
  velk::raise(PyExc_RuntimeError, "wave_cache changed while it was read");
}

// self.wave_cache[(t0, t1)] = data, where t1 is t0 + d: the dict is read
// first, then the sum made (through the operands' own arithmetic unless both
// are exact ints), as the statement does.  The wrapper's index follows the
// store when the store provably ran no Python code: the index is in step
// with the dict, no key there compares through code of its own (every key
// plain), and the new span lies after every span of the index, so its key
// is not in the dict and no value is replaced (released).  After any other
// store the index is rebuilt at the next lookup.
void store(py::handle self, py::handle t0, py::handle d, py::handle data) {
  py::object cache = getattr(self, VELK_STR("wave_cache"));
  long long a, b, sum;
  py::object t1 = small_int(t0.ptr(), a) && small_int(d.ptr(), b) && add_mul(a, b, 1, sum)
                      ? new_int(sum)
                      : steal(PyNumber_Add(t0.ptr(), d.ptr()));
  py::object key = steal(PyTuple_Pack(2, t0.ptr(), t1.ptr()));
  long long s0, s1;
  const bool plain = plain_span(key.ptr(), s0, s1);
  if (plain) PyObject_GC_UnTrack(key.ptr());  // two ints: never part of a cycle
  if (!PyDict_CheckExact(cache.ptr())) {
    if (PyObject_SetItem(cache.ptr(), key.ptr(), data.ptr()) < 0) velk::throw_error();
    return;
  }
  IndexPtr held = index_of(self);
  SpanIndex& x = *held;
  const bool track = plain && x.plain && in_step(x, cache.ptr()) &&
                     (x.spans.empty() || before(x.spans.back(), Span{s0, s1, {}}));
  if (PyDict_SetItem(cache.ptr(), key.ptr(), data.ptr()) < 0) velk::throw_error();
  if (track)
    note_stored(x, s0, s1, std::move(key));
  else
    x.valid = false;
}

// Pulls actions from `iter` from the time pointer on until the time reaches
// `stop` (at least one while the source has any), storing each action's
// samples under its span:
//   p = self.wave_pointer
//   for ir in self.iter:
//       data, d = ir.sim_data(), ir.duration
//       if d > 0: self.wave_cache[(p, p + d)] = data
//       p += d
//       if p >= stop: break
// A duration is an integer (anything else is refused before it is used);
// times and durations that are not exact ints take part through their own
// comparison and arithmetic, as in the statement.  On an error the pointer
// is left at the end of what was stored, so a later request goes on from
// there.
void pull(py::handle self, long long stop) {
  py::object source = steal(PyObject_GetIter(getattr(self, VELK_STR("iter")).ptr()));
  py::object p = getattr(self, VELK_STR("wave_pointer"));
  time_value(p);
  PyObject* const zero = VELK_INT(0).ptr();
  // The statement's names: each keeps its object until it is bound anew
  // (or the pull ends), so finalizers run where the statement's would.
  py::object action, data, d;
  try {
    for (unsigned long long n = 0;; ++n) {
      check_signals(n);
      PyObject* next = PyIter_Next(source.ptr());
      if (!next) {
        if (PyErr_Occurred()) velk::throw_error();
        break;
      }
      action = steal(next);
      {
        py::object samples = velk::call_method(action, VELK_STR("sim_data"));
        py::object length = getattr(action, VELK_STR("duration"));
        data = std::move(samples);
        d = std::move(length);
      }
      long long pv, dv, end;
      if (small_int(p.ptr(), pv) && small_int(d.ptr(), dv) && add_mul(pv, dv, 1, end)) {
        if (dv > 0) store(self, p, d, data);
        p = new_int(end);
        if (end >= stop) break;
        continue;
      }
      time_value(d);
      if (compare(d.ptr(), zero, Py_GT)) store(self, p, d, data);
      p = steal(PyNumber_InPlaceAdd(p.ptr(), d.ptr()));
      if (compare(p.ptr(), new_int(stop).ptr(), Py_GE)) break;
    }
  } catch (...) {
    setattr(self, VELK_STR("wave_pointer"), p);
    throw;
  }
  setattr(self, VELK_STR("wave_pointer"), p);
}

// ---------------------------------------------------------------------------
// Members

py::object wrapper_init(Args& a) {
  py::handle self = a.self();
  setattr(self, VELK_STR("iter"), a[1]);
  setattr(self, VELK_STR("wave_cache"), py::dict());
  setattr(self, VELK_STR("wave_pointer"), new_int(0));
  return py::none();
}

py::object wrapper_from_cache(Args& a) {
  py::object found = lookup(a.self(), slice_index(a[1]), slice_index(a[2]), nullptr);
  return found ? found : py::none();
}

// An integer or a floating-point number of any kind (numbers.Real: numpy
// scalars and fractions too; a bool is an int).
bool is_number(py::handle item) {
  if (PyLong_Check(item.ptr()) || PyFloat_Check(item.ptr())) return true;
  static PyObject* const real = py::object(py::module_::import("numbers").attr("Real")).release().ptr();
  return velk::is_instance(item, real);
}

[[noreturn]] void refuse(PyObject* type, const std::string& text, const std::string& index) {
  velk::raise(type, text + index);
}

py::object wrapper_getitem(Args& a) {
  velk::Nesting level(" in WaveTimingWrapper.__getitem__");  // the source may slice in turn
  py::handle self = a.self(), item = a[1];
  if (PyTuple_Check(item.ptr()))
    refuse(PyExc_ValueError,
           "Multiple index \"xxx[x:x, x:x]\" parameters are not supported. current index: ", render(item));
  if (!PySlice_Check(item.ptr()) && is_number(item))
    refuse(PyExc_ValueError, "Integer index \"xxx[x]\" parameters are not supported. current index: ",
           "[" + velk::fstr(item) + "]");
  py::object start = getattr(item, VELK_STR("start"));
  py::object stop = getattr(item, VELK_STR("stop"));
  py::object step = getattr(item, VELK_STR("step"));
  if (start.is_none() && stop.is_none())
    refuse(PyExc_ValueError, "Index \"xxx[:]\" parameters are not supported. current index: ",
           render_one(item));
  PyObject* const zero = VELK_INT(0).ptr();
  if (step.is_none()) step = new_int(1);
  if (compare(step.ptr(), zero, Py_LE))
    refuse(PyExc_ValueError, "Invalid step: " + velk::fstr(step) + ". current index: ", render_one(item));
  // A timeline has no end to read an open range to.
  if (stop.is_none())
    refuse(PyExc_TypeError, "Open stop \"xxx[x:]\" parameters are not supported. current index: ",
           render_one(item));
  long long first = start.is_none() ? 0 : slice_index(start);
  long long end = slice_index(stop);
  Cut cut{end - first, slice_index(step)};
  const Cut* want = first <= end ? &cut : nullptr;

  // self._from_cache(start, stop), resolved at each call: this module's own
  // lookup runs natively and takes the cut at once.
  bool own = false;
  auto from_cache = [&]() -> py::object {
    py::object bound;
    own = runs_own(self, VELK_STR("_from_cache"), wrapper_from_cache, bound);
    if (own) return lookup(self, first, end, want);
    py::object r = velk::call(bound, {new_int(first), new_int(end)});
    return r.is_none() ? py::object() : r;
  };
  py::object found = from_cache();
  if (!found) {
    pull(self, end);
    found = from_cache();
  }
  if (!found || !want) return empty_floats();
  return own ? found : steal(PyObject_GetItem(found.ptr(), cut_slice(cut).ptr()));
}

}  // namespace

void add_timeline_classes(std::vector<ClassDef>& out, std::vector<velk::FunctionDef>& functions) {
  functions.push_back({"_rebuild_slice_str", "slices", rebuild_slice_str});
  out.push_back({"WaveTimingWrapper",
                 {},
                 {
                     velk::method("__init__", "self, seq_iter", wrapper_init),
                     velk::method("__getitem__", "self, item", wrapper_getitem,
                         "The samples of the slice item as a numpy array; see the class."),
                     velk::method("_from_cache", "self, start, stop", wrapper_from_cache),
                 }});
  out.back().doc =
      "The simulated output timeline, read by slicing.\n"
      "\n"
      "WaveTimingWrapper(seq_iter): seq_iter yields the executed actions\n"
      "(FakeVELKCCore.run()).  wrapper[start:stop:step] returns the output\n"
      "samples at times start, start + step, ... below stop (times in samples;\n"
      "start None means 0, stop is required, step a positive integer) as a numpy\n"
      "array, empty when the timeline has no samples there.  Actions are pulled\n"
      "only as far as a request needs and their samples kept, so earlier ranges\n"
      "come from memory.  An integer or float index, several indexes, a slice\n"
      "without start and stop, or a step below 1 raise ValueError.";
}

}  // namespace sim
