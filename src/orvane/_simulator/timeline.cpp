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
// is rebuilt from the dict whenever it no longer matches.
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
  bool valid = false;   // built from `dict` and kept in step with it since
  py::object ref;       // weak reference to the wrapper; its callback drops the entry
};

using Indexes = std::unordered_map<PyObject*, std::unique_ptr<SpanIndex>>;
Indexes& indexes() {
  static Indexes* const all = new Indexes();  // lives as long as the process
  return *all;
}

PyObject* drop_index(PyObject* key, PyObject*) {
  Indexes& all = indexes();
  auto it = all.find(static_cast<PyObject*>(PyLong_AsVoidPtr(key)));
  if (it != all.end()) {
    // Out of the table first: releasing the spans may run arbitrary code.
    std::unique_ptr<SpanIndex> gone = std::move(it->second);
    all.erase(it);
  }
  Py_RETURN_NONE;
}
PyMethodDef drop_index_def = {"_drop_span_index", drop_index, METH_O, nullptr};

// The index of `wrapper`; `scratch` when the wrapper cannot be watched by a
// weak reference (the index then lives for one call).
SpanIndex& index_of(py::handle wrapper, std::unique_ptr<SpanIndex>& scratch) {
  Indexes& all = indexes();
  auto it = all.find(wrapper.ptr());
  if (it != all.end()) return *it->second;
  py::object key = steal(PyLong_FromVoidPtr(wrapper.ptr()));
  py::object callback = steal(PyCFunction_New(&drop_index_def, key.ptr()));
  PyObject* ref = PyWeakref_NewRef(wrapper.ptr(), callback.ptr());
  if (!ref) {
    PyErr_Clear();
    scratch = std::make_unique<SpanIndex>();
    return *scratch;
  }
  auto made = std::make_unique<SpanIndex>();
  made->ref = steal(ref);
  return *(all[wrapper.ptr()] = std::move(made));
}

// The last key inserted into an exact dict (insertion order), or null.
py::object last_key(PyObject* dict) {
  if (PyDict_GET_SIZE(dict) == 0) return py::object();
  py::object reversed = steal(PyObject_CallMethodNoArgs(dict, VELK_STR("__reversed__")));
  PyObject* key = PyIter_Next(reversed.ptr());
  if (!key && PyErr_Occurred()) velk::throw_error();
  return steal(key);
}

bool in_step(const SpanIndex& x, PyObject* cache) {
  return x.valid && x.dict.ptr() == cache && PyDict_CheckExact(cache) &&
         PyDict_GET_SIZE(cache) == static_cast<Py_ssize_t>(x.spans.size()) &&
         last_key(cache).ptr() == x.last_key.ptr();
}

// (t0, t1) from a key, unpacked as `t0, t1 = key` would.
void read_span(PyObject* key, long long& t0, long long& t1) {
  std::vector<py::object> pair = velk::unpack(borrow(key), 2);
  t0 = time_value(pair[0].ptr());
  t1 = time_value(pair[1].ptr());
}

void rebuild(SpanIndex& x, py::handle cache) {
  x.valid = false;
  x.spans.clear();
  x.dict = borrow(cache.ptr());
  x.last_key = py::object();
  // A copy of the items: reading a key may run code that changes the dict.
  py::object items = PyDict_Check(cache.ptr()) ? steal(PyDict_Items(cache.ptr()))
                                               : steal(PyMapping_Items(cache.ptr()));
  Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  x.spans.reserve(n);
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* key = PyTuple_GET_ITEM(PyList_GET_ITEM(items.ptr(), i), 0);
    Span s{0, 0, borrow(key)};
    read_span(key, s.t0, s.t1);
    x.spans.push_back(std::move(s));
  }
  if (n) x.last_key = x.spans.back().key;
  std::stable_sort(x.spans.begin(), x.spans.end(), before);
  x.regular = true;
  for (size_t i = 0; i < x.spans.size(); ++i)
    if (x.spans[i].t0 >= x.spans[i].t1 || (i && x.spans[i - 1].t1 > x.spans[i].t0)) x.regular = false;
  x.valid = PyDict_CheckExact(cache.ptr());
}

// Records a span just stored in the dict the index follows.
void note_stored(SpanIndex& x, long long t0, long long t1, py::object key) {
  if (!x.spans.empty() && !before(x.spans.back(), Span{t0, t1, {}})) {
    x.valid = false;  // out of order: rebuilt at the next lookup
    return;
  }
  if (t0 >= t1 || (!x.spans.empty() && x.spans.back().t1 > t0)) x.regular = false;
  x.last_key = key;
  x.spans.push_back(Span{t0, t1, std::move(key)});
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

// Joins pieces of one-dimensional numpy arrays of one plain element type
// into a new array with a single copy pass; false when the pieces are of
// any other kind.
bool join_native(const std::vector<Piece>& pieces, const Cut* cut, py::object& out) {
  std::vector<py::array> arrays;
  arrays.reserve(pieces.size());
  for (const Piece& p : pieces) {
    if (Py_TYPE(p.array.ptr()) != ndarray_type()) return false;
    arrays.push_back(py::reinterpret_borrow<py::array>(p.array));
    const py::array& a = arrays.back();
    if (a.ndim() != 1 || !std::strchr("biufc", a.dtype().kind())) return false;
    if (!a.dtype().equal(arrays.front().dtype())) return false;
  }
  long long total = 0;
  std::vector<std::pair<long long, long long>> ranges;  // [from, to) within each array
  std::vector<py::ssize_t> lengths;
  for (size_t i = 0; i < pieces.size(); ++i) {
    long long len = arrays[i].shape(0);
    lengths.push_back(arrays[i].shape(0));
    long long from = std::min(pieces[i].from, len);
    long long to = pieces[i].to < 0 ? len : std::min(pieces[i].to, len);
    if (to < from) to = from;
    ranges.emplace_back(from, to);
    total += to - from;
  }
  long long step = cut ? cut->step : 1;
  long long used = cut ? std::min(cut->n, total) : total;
  long long count = used > 0 ? (used + step - 1) / step : 0;
  py::array result(arrays.front().dtype(), std::vector<py::ssize_t>{static_cast<py::ssize_t>(count)});
  // Making the result may have run code (the collector's finalizers) that
  // resized or retyped a piece in place: the arrays are read as they are now.
  for (size_t i = 0; i < pieces.size(); ++i) {
    const py::array& a = arrays[i];
    if (a.ndim() != 1 || !a.dtype().equal(result.dtype()) || a.shape(0) != lengths[i])
      return false;
  }
  const py::ssize_t size = result.itemsize();
  char* dst = static_cast<char*>(result.mutable_data());
  long long at = 0, want = 0;  // position in the joined range, next wanted position
  for (size_t i = 0; i < pieces.size() && want < used; ++i) {
    const py::array& a = arrays[i];
    long long from = ranges[i].first, len = ranges[i].second - from;
    const char* src = static_cast<const char*>(a.data());
    const py::ssize_t stride = a.strides(0);
    if (step == 1 && stride == size) {
      long long take = std::min(len - (want - at), used - want);
      if (take > 0) {
        std::memcpy(dst, src + (from + want - at) * size, static_cast<size_t>(take * size));
        dst += take * size;
        want += take;
      }
    } else {
      for (; want < at + len && want < used; want += step, dst += size)
        std::memcpy(dst, src + (from + want - at) * stride, static_cast<size_t>(size));
    }
    at += len;
  }
  out = std::move(result);
  return true;
}

// numpy.hstack of the pieces (numpy as the module binds it now), then the cut.
py::object join_python(const std::vector<Piece>& pieces, const Cut* cut) {
  py::list parts;
  for (const Piece& p : pieces) parts.append(p.from == 0 && p.to < 0 ? p.array : piece_view(p));
  py::object joined = velk::call(getattr(global(VELK_STR("np")), VELK_STR("hstack")), {parts});
  return cut ? steal(PyObject_GetItem(joined.ptr(), cut_slice(*cut).ptr())) : joined;
}

// The range from the index's spans first..last: a view of one span's array,
// or the pieces joined.  Null when a span's key is no longer in the dict.
py::object stitch(const SpanIndex& x, py::handle cache, size_t first, size_t last, long long start,
                  long long stop, const Cut* cut) {
  // Copies of what is needed: reading the dict may run code that changes the index.
  std::vector<Span> used;
  used.push_back(x.spans[first]);
  for (size_t k = first + 1; k < last; ++k) used.push_back(x.spans[k]);
  if (last != first) used.push_back(x.spans[last]);
  std::vector<Piece> pieces;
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
  std::unique_ptr<SpanIndex> scratch;
  SpanIndex& x = PyDict_CheckExact(cache.ptr()) ? index_of(self, scratch)
                                                : *(scratch = std::make_unique<SpanIndex>());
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

// wave_cache[(t0, t1)] = data, keeping the wrapper's index in step.
void store(py::handle self, long long t0, long long t1, py::handle data) {
  py::object cache = getattr(self, VELK_STR("wave_cache"));
  py::object key = steal(PyTuple_Pack(2, new_int(t0).ptr(), new_int(t1).ptr()));
  PyObject_GC_UnTrack(key.ptr());  // two ints: never part of a cycle
  if (!PyDict_CheckExact(cache.ptr())) {
    if (PyObject_SetItem(cache.ptr(), key.ptr(), data.ptr()) < 0) velk::throw_error();
    return;
  }
  std::unique_ptr<SpanIndex> scratch;
  SpanIndex& x = index_of(self, scratch);
  bool track = in_step(x, cache.ptr());
  if (PyDict_SetItem(cache.ptr(), key.ptr(), data.ptr()) < 0) velk::throw_error();
  if (track && PyDict_GET_SIZE(cache.ptr()) == static_cast<Py_ssize_t>(x.spans.size()) + 1)
    note_stored(x, t0, t1, std::move(key));
  else
    x.valid = false;
}

// Pulls actions from `iter` from the time pointer on until the time reaches
// `stop` (at least one while the source has any), storing each action's
// samples under its span.  On an error the pointer is left at the end of
// what was stored, so a later request goes on from there.
void pull(py::handle self, long long stop) {
  py::object source = steal(PyObject_GetIter(getattr(self, VELK_STR("iter")).ptr()));
  long long p = time_value(getattr(self, VELK_STR("wave_pointer")));
  try {
    for (unsigned long long n = 0;; ++n) {
      check_signals(n);
      PyObject* next = PyIter_Next(source.ptr());
      if (!next) {
        if (PyErr_Occurred()) velk::throw_error();
        break;
      }
      py::object action = steal(next);
      py::object data = velk::call_method(action, VELK_STR("sim_data"));
      long long d = time_value(getattr(action, VELK_STR("duration")));
      if (d > 0) store(self, p, p + d, data);
      p += d;
      if (p >= stop) break;
    }
  } catch (...) {
    setattr(self, VELK_STR("wave_pointer"), new_int(p));
    throw;
  }
  setattr(self, VELK_STR("wave_pointer"), new_int(p));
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
