// The command assembler: per-channel state, loading a drive channel's command
// list (envelope memory, frame numbers, the split into a drive queue and a
// probe queue, probe-delay merging, jump linking), the memory images and the
// capture queries.
//
// The load's steps are methods called through the instance, so a subclass may
// replace any of them.  A load that fails puts back every table entry and the
// envelope memory that it touched: the channel keeps its previous load whole,
// and a later assemble() never mixes one load's queues with another's
// envelope memory.
#include "cadrel.hpp"

#include <velk/portable.hpp>
#include <velk/quantize.hpp>

#include <pybind11/numpy.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace cadrel {

using velk::getattr;
using velk::setattr;
using velk::steal;

namespace {

constexpr Py_ssize_t kDriveRowWords = instrument::kDriveRowWords;  // one drive channel's command memory
constexpr Py_ssize_t kHeadSamples = instrument::kEnvelopeHeadSamples;  // the envelope memory's fixed head

// ---------------------------------------------------------------------------
// The interpreter's operations, spelled once

py::object get_item(py::handle mapping, py::handle key) {
  return steal(PyObject_GetItem(mapping.ptr(), key.ptr()));
}
void set_item(py::handle mapping, py::handle key, py::handle value) {
  if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) velk::throw_error();
}
py::object table(py::handle self, PyObject* name) { return getattr(self, name); }
py::object index_obj(Py_ssize_t i) { return steal(PyLong_FromSsize_t(i)); }
using velk::is_instance;
using velk::truthy;
void append(py::handle list, py::handle item) {
  if (PyList_Append(list.ptr(), item.ptr()) < 0) velk::throw_error();
}
py::object tag_of(py::handle cmd) { return getattr(cmd, VELK_STR("tag")); }
py::object slice_of(py::handle start, py::handle stop, py::handle step) {
  return steal(PySlice_New(start.ptr(), stop.ptr(), step.ptr()));
}
py::tuple tuple_of(std::initializer_list<py::handle> items) {
  py::tuple t(items.size());
  Py_ssize_t i = 0;
  for (auto h : items) PyTuple_SET_ITEM(t.ptr(), i++, Py_NewRef(h.ptr()));
  return t;
}
// mapping[key] = len(queue) - 1: the index of the queue's last command.
void enter_last(py::handle symbol, py::handle queue) {
  Py_ssize_t n = PyList_GET_SIZE(queue.ptr());
  py::object last = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(queue.ptr(), n - 1));
  set_item(symbol, tag_of(last), index_obj(n - 1));
}

// for item in iterable: visit(item), the iterable walked as a for loop
// walks it (a list changed by the visit is seen at its current length).
template <class Visit>
void each(py::handle iterable, Visit&& visit) {
  py::object it = steal(PyObject_GetIter(iterable.ptr()));
  while (PyObject* item = PyIter_Next(it.ptr())) visit(steal(item));
  if (PyErr_Occurred()) velk::throw_error();
}

// for key, value in mapping.items(): visit(key, value).
template <class Visit>
void each_item(py::handle mapping, Visit&& visit) {
  each(velk::call_method(mapping, VELK_STR("items")), [&](py::object pair) {
    auto kv = velk::unpack(pair, 2);
    visit(kv[0], kv[1]);
  });
}

// The items of an iterable, read whole first.
std::vector<py::object> elements(py::handle iterable) {
  std::vector<py::object> out;
  each(iterable, [&](py::object item) { out.push_back(std::move(item)); });
  return out;
}

// Fresh tags from the instance's generate_tag, drawn natively while that is
// the mixin's own property (a data descriptor: the instance dict cannot
// shadow it).
class Tags {
 public:
  explicit Tags(py::handle self) : self_(self) {}
  // Asked at each draw: Python code run since the last one may have patched
  // the property.
  py::object next() { return native() ? py::object(velk::generate_tag()) : getattr(self_, VELK_STR("generate_tag")); }
  // Tags come from the native pool: how many are drawn is not observable
  // (the mixin's own property, and uuid.uuid4 as it was when the module
  // loaded).
  bool unobservable() const {
    static PyObject* const uuid = PyImport_ImportModule("uuid");
    static PyObject* const original = uuid ? PyObject_GetAttrString(uuid, "uuid4") : nullptr;
    if (!native() || !original) return false;
    py::object now = velk::getattr_optional(uuid, VELK_STR("uuid4"));
    return now.ptr() == original;
  }

 private:
  bool native() const {
    static PyObject* const own =
        velk::type_lookup(reinterpret_cast<PyTypeObject*>(CADREL_CLASS("GenTagMixin")), VELK_STR("generate_tag"));
    return velk::resolves_natively(Py_TYPE(self_.ptr()), VELK_STR("generate_tag"), own);
  }
  py::handle self_;
};

// A writable, C-contiguous, one-dimensional int16 numpy array in the
// processor's byte order, held open.  It may lie at any byte address: its
// samples are reached through byte offsets and written with memset, memcpy
// and the conversion's stores, which take any address.
class Int16Array {
 public:
  explicit Int16Array(py::handle array) {
    static PyObject* const ndarray = PyObject_GetAttrString(numpy(), "ndarray");
    if (Py_TYPE(array.ptr()) != reinterpret_cast<PyTypeObject*>(ndarray)) return;
    if (PyObject_GetBuffer(array.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
      PyErr_Clear();
      return;
    }
    held_ = true;
    ok_ = view_.ndim == 1 && velk::item_order(view_, 'h', 2) == velk::ItemOrder::kNative;
  }
  Int16Array(const Int16Array&) = delete;
  Int16Array& operator=(const Int16Array&) = delete;
  ~Int16Array() {
    if (held_) PyBuffer_Release(&view_);
  }
  bool ok() const { return ok_; }
  char* bytes() const { return static_cast<char*>(view_.buf); }
  Py_ssize_t size() const { return view_.len / 2; }

 private:
  Py_buffer view_{};
  bool held_ = false, ok_ = false;
};

// A drive queue that does not fit its row of the drive image.
[[noreturn]] void row_error(py::handle probe, py::handle drive, py::handle queue) {
  Py_ssize_t n = PyObject_Size(queue.ptr());
  if (n < 0) velk::throw_error();
  velk::raise(PyExc_ValueError, "the drive queue of channel " + velk::fstr(drive) + " (probe channel " +
                                    velk::fstr(probe) + ") holds " + std::to_string(n) +
                                    " commands; a drive row holds " + std::to_string(kDriveRowWords / 8));
}

// ---------------------------------------------------------------------------
// Construction and delays

py::object default_map() {
  py::dict m;
  py::list a, b;
  for (int ch = 3; ch <= 8; ++ch) a.append(ch);
  for (int ch = 11; ch <= 16; ++ch) b.append(ch);
  m[py::int_(1)] = a;
  m[py::int_(2)] = b;
  return m;
}

py::object assembler_init(Args& a) {
  py::handle self = a.self();
  py::object ch_map = py::reinterpret_borrow<py::object>(a[1]);
  if (ch_map.is_none()) ch_map = default_map();
  setattr(self, VELK_STR("ch_map"), ch_map);

  // Every table is built from one reading of the map, in its order.
  std::vector<std::pair<py::object, py::object>> groups;  // probe channel, its drive channels
  each_item(ch_map, [&](py::object probe, py::object chans) { groups.emplace_back(probe, chans); });
  std::vector<std::pair<py::object, py::object>> drives;  // drive channel, its probe channel
  for (auto& g : groups)
    for (auto& d : elements(g.second)) drives.emplace_back(d, g.first);
  auto per_probe = [&](PyObject* name, auto make) {
    py::dict t;
    for (auto& g : groups) set_item(t, g.first, make(g.first));
    setattr(self, name, t);
  };
  auto per_drive = [&](PyObject* name, auto make) {
    py::dict t;
    for (auto& d : drives) set_item(t, d.first, make(d.second));
    setattr(self, name, t);
  };
  auto holder = [](py::handle) { return velk::call(CADREL_CLASS("QNumber")); };
  auto new_list = [](py::handle) { return py::object(py::list()); };
  auto new_dict = [](py::handle) { return py::object(py::dict()); };

  per_probe(VELK_STR("ad_delay"), holder);
  per_drive(VELK_STR("da_delay"), holder);
  per_probe(VELK_STR("capture_count"), new_list);
  per_probe(VELK_STR("capture_points"), new_list);
  per_drive(VELK_STR("drive2probe"), [](py::handle probe) { return py::reinterpret_borrow<py::object>(probe); });
  per_drive(VELK_STR("raw_cmdq"), new_list);
  per_probe(VELK_STR("probe_cmdq"), new_list);
  per_drive(VELK_STR("drive_cmdq"), new_list);
  py::object samples = steal(PyNumber_FloorDivide(CONFIG("envelope_cache").ptr(), py::int_(2).ptr()));
  py::module_ np = py::reinterpret_borrow<py::module_>(numpy());
  per_drive(VELK_STR("envelop_cache"), [&](py::handle) {
    return np.attr("zeros")(samples, py::arg("dtype") = np.attr("int16"));
  });
  per_drive(VELK_STR("frame_symbol"), new_dict);
  per_drive(VELK_STR("envelop_symbol"), new_dict);
  per_drive(VELK_STR("drive_symbol"), new_dict);
  per_probe(VELK_STR("probe_symbol"), new_dict);
  return py::none();
}

py::object set_delay(py::handle self, PyObject* table_name, py::handle ch, py::handle delay) {
  setattr(get_item(table(self, table_name), ch), VELK_STR("value"), delay);
  return py::none();
}
py::object set_drive_delay(Args& a) { return set_delay(a.self(), VELK_STR("da_delay"), a[1], a[2]); }
py::object set_probe_delay(Args& a) { return set_delay(a.self(), VELK_STR("ad_delay"), a[1], a[2]); }

py::object clear_drive_cache(Args& a) {
  py::handle self = a.self();
  py::object probe = get_item(table(self, VELK_STR("drive2probe")), a[1]);
  set_item(table(self, VELK_STR("capture_count")), probe, py::list());
  set_item(table(self, VELK_STR("capture_points")), probe, py::list());
  return py::none();
}

// ---------------------------------------------------------------------------
// Loading

// Every table entry and the envelope memory that a load of one drive channel
// may change, as they were before it; restore() puts them back.
class LoadSnapshot {
 public:
  LoadSnapshot(py::handle self, py::handle ch, py::handle probe) {
    keep(self, VELK_STR("capture_count"), probe, true);
    keep(self, VELK_STR("capture_points"), probe, true);
    keep(self, VELK_STR("raw_cmdq"), ch, false);
    memory_ = keep(self, VELK_STR("envelop_cache"), ch, false);
    if (memory_) memory_copy_ = velk::call_method(memory_, VELK_STR("copy"));
    for (PyObject* name : {VELK_STR("envelop_symbol"), VELK_STR("frame_symbol")}) keep(self, name, ch, false);
    keep(self, VELK_STR("drive_cmdq"), ch, false);
    keep(self, VELK_STR("drive_symbol"), ch, false);
    keep(self, VELK_STR("probe_cmdq"), probe, false);
    keep(self, VELK_STR("probe_symbol"), probe, false);
  }

  void restore() {
    for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) {
      if (it->old) {
        set_item(it->table, it->key, it->old);
      } else if (PyObject_DelItem(it->table.ptr(), it->key.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) velk::throw_error();
        PyErr_Clear();
      }
    }
    for (auto& c : contents_)
      if (PyList_SetSlice(c.first.ptr(), 0, PY_SSIZE_T_MAX, c.second.ptr()) < 0) velk::throw_error();
    if (memory_) set_item(memory_, py::ellipsis(), memory_copy_);
  }

 private:
  struct Entry {
    py::object table, key, old;  // old: null when the key was absent
  };
  py::object keep(py::handle self, PyObject* name, py::handle key, bool list_content) {
    py::object t = table(self, name);
    py::object old = velk::item_optional(t, key);
    if (list_content && old && PyList_Check(old.ptr()))
      contents_.emplace_back(old, steal(PySequence_List(old.ptr())));
    entries_.push_back({t, py::reinterpret_borrow<py::object>(key), old});
    return old;
  }
  std::vector<Entry> entries_;
  std::vector<std::pair<py::object, py::object>> contents_;
  py::object memory_, memory_copy_;
};

bool quiet_record(PyObject* obj, const Natives& nat, bool values);

// Whether every command of a list is a record of the module's own classes
// as built (so that the frame extraction's class tests and writes run no
// Python code on them).  Runs none itself: a frame's values are read only
// from an instance dict of exact str keys.
bool all_native(py::handle list) {
  Natives nat;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(list.ptr()); i < n; ++i) {
    PyObject* cmd = PyList_GET_ITEM(list.ptr(), i);
    const int kind = nat.kind(cmd);
    if (kind < 0) return false;
    if (kind == kFrame) {  // numbered and entered by tag
      if (!quiet_record(cmd, nat, false)) return false;
      for (PyObject* name : {VELK_STR("tag"), VELK_STR("frame_idx")}) {
        py::object v = velk::getattr_optional(cmd, name);
        if (v && !inert(v.ptr())) return false;
      }
    }
  }
  return true;
}

py::object extract_run(py::handle self, py::handle ch, py::handle cmdq, bool* plain);
py::object extract_envelop(Args& a);
py::object extract_frame(Args& a);
py::object divide_run(py::handle self, py::handle ch, py::handle cmdq, bool copies);
py::object divide_cmd(Args& a);

py::object set_chnl_cmdq(Args& a) {
  velk::Nesting level(" in set_chnl_cmdq");  // its steps may be overrides that load again
  py::handle self = a.self(), ch = a[1], cmdq = a[2];
  py::object d2p = table(self, VELK_STR("drive2probe"));
  if (!velk::contains(d2p, ch)) assembly_error("OUT channel " + velk::fstr(ch) + " does not exist");
  // A load makes one container per command (the copies, the silences and
  // delays it inserts) and keeps every one: the collector, started by
  // allocation counts, would run every few hundred commands (and fully every
  // few loads, as the copies join the long-lived heap) without anything to
  // free.  It runs again after the load.
  velk::CollectorPause pause;
  LoadSnapshot before(self, ch, get_item(d2p, ch));
  try {
    velk::call_method(self, VELK_STR("_clear_drive_cache"), {ch});
    set_item(table(self, VELK_STR("raw_cmdq")), ch, cmdq);
    // The copies the module's own extraction makes are held by its rest list
    // alone, which only the module's own steps are handed: no caller code
    // can reach one until the frame table holds the frames, and from there
    // until the split nothing runs any when the instance's dict holds exact
    // str keys only.  Copies of inert values then need no second look in the
    // split (see divide_run).
    bool plain = false;
    py::object bound;
    py::object extracted;
    if (velk::own_method(self, VELK_STR("extract_envelop"), {extract_envelop}, bound)) {
      plain = true;
      extracted = extract_run(self, ch, cmdq, &plain);
    } else {
      extracted = velk::call(bound, {ch, cmdq});
    }
    auto envelopes = velk::unpack(extracted, 2);
    set_item(table(self, VELK_STR("envelop_symbol")), ch, envelopes[0]);
    py::object rest = envelopes[1];
    py::object frame_step = getattr(self, VELK_STR("extract_frame"));
    plain = plain && velk::Function::runs(frame_step.ptr(), extract_frame) && all_native(rest);
    py::object frames = velk::call(frame_step, {rest});
    set_item(table(self, VELK_STR("frame_symbol")), ch, frames);
    plain = plain && velk::quiet_instance_dict(self, {});
    py::object linked_obj;
    if (velk::own_method(self, VELK_STR("divide_cmd"), {divide_cmd}, bound))
      linked_obj = divide_run(self, ch, rest, plain);
    else
      linked_obj = velk::call(bound, {ch, rest});
    auto linked = velk::unpack(linked_obj, 4);
    py::object probe = get_item(table(self, VELK_STR("drive2probe")), ch);
    set_item(table(self, VELK_STR("drive_cmdq")), ch, linked[0]);
    set_item(table(self, VELK_STR("probe_cmdq")), probe, linked[1]);
    set_item(table(self, VELK_STR("drive_symbol")), ch, linked[2]);
    set_item(table(self, VELK_STR("probe_symbol")), probe, linked[3]);
  } catch (...) {
    before.restore();
    throw;
  }
  return py::none();
}

// Whether placing an envelope after `start` runs no Python code: the
// lookups of the alignment and its step, the arithmetic on exact ints and
// the length of the memory, an exact array.
bool places_quietly(py::handle start, py::handle memory) {
  static PyObject* const ndarray = PyObject_GetAttrString(numpy(), "ndarray");
  return PyLong_CheckExact(start.ptr()) && Py_TYPE(memory.ptr()) == reinterpret_cast<PyTypeObject*>(ndarray) &&
         quiet_config() && quiet_alignment();
}

// extract_envelop's body.  `plain`, when given, tells whether every command
// of the rest was copied natively from exact str keys and inert values.
py::object extract_run(py::handle self, py::handle ch, py::handle cmdq, bool* plain) {
  velk::require_type(cmdq, &PyList_Type, "cmdq");
  Natives nat;
  std::vector<py::object> envelopes;
  py::list rest;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cmdq.ptr()); ++i) {
    py::object cmd = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cmdq.ptr(), i));
    int kind = nat.kind(cmd.ptr());
    bool envelope = kind >= 0 ? kind == kEnvelop : is_instance(cmd, CADREL_CLASS("QInsEnvelop"));
    if (kind < 0) nat.revalidate();  // the test may have run Python code (a __class__ property)
    if (envelope) envelopes.push_back(cmd);
    else append(rest, nat.copy(cmd, plain));
  }

  py::object memory = get_item(table(self, VELK_STR("envelop_cache")), ch);
  py::object zero = py::int_(0), head_end = py::int_(kHeadSamples);
  set_item(memory, slice_of(zero, head_end, py::none()), CONFIG("envelope_head"));
  {
    Int16Array fast(memory);
    if (fast.ok() && fast.size() > kHeadSamples)
      std::memset(fast.bytes() + kHeadSamples * 2, 0, (fast.size() - kHeadSamples) * 2);
    else
      set_item(memory, slice_of(head_end, py::none(), py::none()), zero);
  }

  py::object start = zero, two = py::int_(2);
  py::dict symbols;
  for (auto& env : envelopes) {
    nat.revalidate();  // Python code may have run since the last envelope
    // The samples as the protocol takes them: bytes(env) first, then the
    // placement (whose steps may run Python code), then the copy.  The
    // module's own envelope records are converted straight into the memory
    // when nothing can run between measuring the samples and writing them
    // (the alignment's lookups and arithmetic, the conversion itself); else
    // their image is made at once.
    std::optional<velk::Quantizer> direct;
    py::object wave;
    Py_ssize_t length;
    if (nat.kind(env.ptr()) == kEnvelop) {
      py::object samples = envelope_samples(env);
      py::object quant = CONFIG("envelope_quant");
      direct.emplace(samples, quant, CONFIG("envelope_dtype"));  // measures the samples
      length = direct->count() * direct->itemsize();
      if (!direct->int16() || !direct->quiet() || !places_quietly(start, memory)) {
        wave = direct->image();
        direct.reset();
      }
    } else {
      wave = steal(PyObject_Bytes(env.ptr()));
      length = PyBytes_GET_SIZE(wave.ptr());
    }
    py::object length_obj = index_obj(length);
    py::object end = steal(PyNumber_Add(start.ptr(), align_envelope(length_obj).ptr()));
    py::object stop = steal(PyNumber_Add(start.ptr(), length_obj.ptr()));
    py::object lo = steal(PyNumber_Add(head_end.ptr(), steal(PyNumber_FloorDivide(start.ptr(), two.ptr())).ptr()));
    py::object hi = steal(PyNumber_Add(head_end.ptr(), steal(PyNumber_FloorDivide(stop.ptr(), two.ptr())).ptr()));
    // Samples past the end of the memory fail the load on every path (an
    // assignment would drop a single sample there silently).
    Py_ssize_t size = PyObject_Size(memory.ptr());
    if (size < 0) velk::throw_error();
    if (length > 0 && velk::truthy(steal(PyObject_RichCompare(hi.ptr(), index_obj(size).ptr(), Py_GT))))
      velk::raise(PyExc_ValueError, "the envelope " + velk::fstr(steal(PyObject_Repr(tag_of(env).ptr()))) +
                                        " does not fit the envelope memory of channel " + velk::fstr(ch) +
                                        ": it would end at sample " + velk::fstr(hi) + " of " +
                                        std::to_string(size));
    bool written = false;
    if (direct) {
      // Opened here: Python code run since the memory was last opened may
      // have resized it in place.
      Int16Array view(memory);
      long long first;
      int overflow = 0;
      if (view.ok() && PyLong_CheckExact(lo.ptr()) &&
          (first = PyLong_AsLongLongAndOverflow(lo.ptr(), &overflow), !overflow) && first >= 0 &&
          first + direct->count() <= view.size()) {
        direct->write(view.bytes() + first * 2);
        written = true;
      } else {
        wave = direct->image();  // still nothing ran since the samples were measured
      }
    }
    if (!written) {
      py::object values = velk::call(getattr(numpy(), VELK_STR("frombuffer")), {wave, CONFIG("envelope_dtype")});
      set_item(memory, slice_of(lo, hi, py::none()), values);
    }
    setattr(env, VELK_STR("envelop_slice"), slice_of(start, end, length_obj));
    start = end;
    set_item(symbols, tag_of(env), env);
  }
  return tuple_of({symbols, rest});
}

py::object extract_envelop(Args& a) { return extract_run(a.self(), a[1], a[2], nullptr); }

py::object extract_frame(Args& a) {
  py::handle cmdq = a[0];
  velk::require_type(cmdq, &PyList_Type, "cmdq");
  std::vector<py::object> frames;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(cmdq.ptr()); ++i) {
    py::object cmd = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(cmdq.ptr(), i));
    if (is_instance(cmd, CADREL_CLASS("QInsFrame"))) frames.push_back(cmd);
  }
  py::dict symbols;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    setattr(frames[i], VELK_STR("frame_idx"), index_obj(static_cast<Py_ssize_t>(i)));
    set_item(symbols, tag_of(frames[i]), frames[i]);
  }
  return symbols;
}

// ---------------------------------------------------------------------------
// Linking

// The definition a reference names: the frame table first, then the envelope table.
py::object definition(py::handle frames, py::handle envelopes, py::handle tag) {
  py::object found = velk::item_optional(frames, tag);
  return found ? found : velk::item_optional(envelopes, tag);
}

// Thrown by a step of the run as one before it does anything that could run
// Python code (a value to hash, replace or compute with that is not inert).
struct NotQuiet {};

// Copies `idx_name` from the definition that `ref_name` names, when the
// command has both attributes.  `check`: the value replaced and the name
// looked up must be inert, else NotQuiet (what the step did before is quiet
// and done again the same way).
void resolve(py::handle cmd, PyObject* idx_name, PyObject* ref_name, py::handle frames,
             py::handle envelopes, const char* what, py::handle drive_ch, bool check = false) {
  py::object old = velk::getattr_optional(cmd, idx_name);
  if (!old) return;
  py::object ref = velk::getattr_optional(cmd, ref_name);
  if (!ref) return;
  if (check && (!inert(old.ptr()) || !inert(ref.ptr()))) throw NotQuiet{};
  py::object def = definition(frames, envelopes, ref);
  if (!def)
    assembly_error(std::string("The ") + what + " tag required by instruction " + velk::fstr(cmd) +
                   " does not exist in the instruction queue of channel " + velk::fstr(drive_ch));
  setattr(cmd, idx_name, getattr(def, idx_name));
}

// What a split of one drive channel's commands reads before its first
// command, in the order _link_wave reads it: the channel's frame and
// envelope tables and the probe queue's opening trigger wait, then (begin(),
// once the caller has queued that wait) the channel's and its probe
// channel's delays and the probe channel's capture tables, in which it opens
// the first period.
class Split {
 public:
  py::object first, da, ad;  // the opening wait; the delays (begin())

  Split(py::handle self, py::handle drive_ch, Natives& nat, Tags& tags) : self_(self), drive_ch_(drive_ch) {
    frames_ = get_item(table(self, VELK_STR("frame_symbol")), drive_ch);
    envelopes_ = get_item(table(self, VELK_STR("envelop_symbol")), drive_ch);
    first = nat.make_fresh(kPWaitTrig, {tags.next()});
  }
  void begin() {
    py::object probe = get_item(table(self_, VELK_STR("drive2probe")), drive_ch_);
    da = get_item(table(self_, VELK_STR("da_delay")), drive_ch_);
    ad = get_item(table(self_, VELK_STR("ad_delay")), probe);
    counts_ = get_item(table(self_, VELK_STR("capture_count")), probe);
    points_ = get_item(table(self_, VELK_STR("capture_points")), probe);
    open_period();
  }

  // Each trigger wait opens a capture period.
  void open_period() {
    velk::call_method(counts_, VELK_STR("append"), {VELK_INT(0)});
    velk::call_method(points_, VELK_STR("append"), {py::list()});
  }
  // The indices of the frame and the envelope the command names.
  void resolve_refs(py::handle cmd, bool check = false) {
    resolve(cmd, VELK_STR("frame_idx"), VELK_STR("frame"), frames_, envelopes_, "frame", drive_ch_, check);
    resolve(cmd, VELK_STR("envelop_slice"), VELK_STR("envelop"), frames_, envelopes_, "envelop", drive_ch_, check);
  }
  // A capture: the drive queue gets a silence of its width under its tag, it
  // takes a fresh tag (the caller queues it on the probe side), and the
  // period counts it.
  // `quiet`: nothing run since the guards were asked (the run as one).
  void capture(py::handle cmd, py::list& drive_q, Natives& nat, Tags& tags, bool quiet = false) {
    Py_ssize_t steps = PyObject_Size(cmd.ptr());
    if (steps < 0) velk::throw_error();
    py::object width = steal(PyNumber_Multiply(index_obj(steps).ptr(), CONFIG("capture_step").ptr()));
    append(drive_q, quiet ? nat.make(kPlayZero, {tag_of(cmd), width}) : nat.make_fresh(kPlayZero, {tag_of(cmd), width}));
    setattr(cmd, VELK_STR("tag"), tags.next());
    py::object last = VELK_INT(-1);
    set_item(counts_, last, steal(PyNumber_InPlaceAdd(get_item(counts_, last).ptr(), VELK_INT(1).ptr())));
    velk::call_method(get_item(points_, last), VELK_STR("append"), {width});
  }

 private:
  py::handle self_, drive_ch_;
  py::object frames_, envelopes_, counts_, points_;
};

// The split as _link_wave makes it, one command at a time.  Python code
// runs between any two of its records (the protocol reads of the commands,
// the tables, the holders' conversions): the class guards are asked again
// before each record it makes.
struct Linking {
  Linking(Natives& n, Tags& t, Split& s, py::list& dq, py::dict& ds)
      : nat(n), tags(t), split(s), drive_q(dq), drive_sym(ds) {}
  Natives& nat;
  Tags& tags;
  Split& split;
  py::list& drive_q;
  py::dict& drive_sym;
  py::list probe_q;
  py::dict probe_sym;

  void step(py::handle cmd) {
    split.resolve_refs(cmd);
    if (is_instance(cmd, CADREL_CLASS("QInsCapture"))) {
      split.capture(cmd, drive_q, nat, tags);
      append(probe_q, cmd);
    } else if (is_instance(cmd, CADREL_CLASS("QInsWaitTrig"))) {
      split.open_period();
      append(drive_q, cmd);
      enter_last(drive_sym, drive_q);
      append(probe_q, nat.make_fresh(kPWaitTrig, {tags.next()}));
      enter_last(probe_sym, probe_q);
      if (truthy(split.da)) append(drive_q, nat.make_fresh(kPlayZero, {tags.next(), split.da}));
      if (truthy(split.ad)) append(probe_q, nat.make_fresh(kPTrigDelay, {tags.next(), split.ad}));
    } else {
      append(drive_q, cmd);
      append(probe_q, nat.make_fresh(kPTrigDelay, {tags.next(), getattr(cmd, VELK_STR("overhead"))}));
    }
    enter_last(drive_sym, drive_q);
    enter_last(probe_sym, probe_q);
  }
  // The rest of the list, then the jump back to the opening wait.
  void finish(py::handle it) {
    while (PyObject* raw = PyIter_Next(it.ptr())) step(steal(raw));
    if (PyErr_Occurred()) velk::throw_error();
    append(probe_q, nat.make_fresh(kPJump, {tags.next(), tag_of(split.first)}));
    enter_last(probe_sym, probe_q);
  }
};

py::object link_wave(Args& a) {
  py::handle self = a.self(), drive_ch = a[1], cmdq = a[2];
  Natives nat;
  Tags tags(self);
  py::list drive_q;
  py::dict drive_sym;
  Split split(self, drive_ch, nat, tags);
  Linking linking{nat, tags, split, drive_q, drive_sym};
  append(linking.probe_q, split.first);
  enter_last(linking.probe_sym, linking.probe_q);
  split.begin();
  linking.finish(steal(PyObject_GetIter(cmdq.ptr())));
  return tuple_of({drive_q, linking.probe_q, drive_sym, linking.probe_sym});
}

py::object optimize_drive_q(Args& a) { return tuple_of({a[1], a[2]}); }

py::object optimize_probe_q(Args& a) {
  py::handle self = a.self();
  Natives nat;
  Tags tags(self);
  py::list result;
  py::dict symbol;
  Py_ssize_t idx = 0;
  std::vector<py::object> run;
  each(a[1], [&](py::object cmd) {
    if (is_instance(cmd, CADREL_CLASS("_QInsPTrigDelay"))) {
      run.push_back(cmd);
      return;
    }
    double sum = 0;  // 0 + float(d.delay) + ..., from the left
    for (auto& d : run) sum += velk::to_double(getattr(d, VELK_STR("delay")));
    py::object tag = tags.next();
    if (!run.empty() && sum != 0) {
      py::object merged = nat.make_fresh(kPTrigDelay, {tag, py::float_(sum)});
      append(result, merged);
      set_item(symbol, tag_of(merged), index_obj(idx++));
    }
    append(result, cmd);
    set_item(symbol, tag_of(cmd), index_obj(idx++));
    run.clear();
  });
  return tuple_of({result, symbol});
}

void link_queue(py::handle queue, py::handle symbol) {
  py::object it = steal(PyObject_GetIter(queue.ptr()));
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object cmd = steal(raw);
    if (!velk::getattr_optional(cmd, VELK_STR("ins_idx"))) continue;
    py::object target = velk::getattr_optional(cmd, VELK_STR("target"));
    if (target) setattr(cmd, VELK_STR("ins_idx"), get_item(symbol, target));
  }
  if (PyErr_Occurred()) velk::throw_error();
}

py::object link_jump(Args& a) {
  velk::require_type(a[1], &PyList_Type, "drive_queue");
  link_queue(a[1], a[3]);
  link_queue(a[2], a[4]);
  return tuple_of({a[1], a[2]});
}

// ---------------------------------------------------------------------------
// The split, merge and jump linking in one native run

// Whether the linking steps reached through the instance are the module's
// own, so that divide_cmd may run them as one: what the separate steps would
// make and drop again (a probe delay record per command, the probe queue
// before merging, its tag table) is then never made.
bool own_steps(py::handle self) {
  static const std::pair<PyObject*, velk::Body> steps[] = {
      {VELK_STR("_link_wave"), link_wave},
      {VELK_STR("_optimize_drive_q"), optimize_drive_q},
      {VELK_STR("_optimize_probe_q"), optimize_probe_q},
      {VELK_STR("_link_jump"), link_jump},
  };
  for (auto& step : steps)
    if (velk::own_method(self, step.first) != step.second) return false;
  return true;
}

// The time a drive command occupies the output, as `overhead` gives it, for
// the module's own records; false when it takes the protocol.
bool native_overhead(int kind, PyObject* cmd, const PackConfig& cfg, double& out, PyObject* width_read = nullptr) {
  switch (kind) {
    case kProbeCommand: case kPTrigDelay: case kPWaitTrig: case kPJump:
      out = instrument::kProbeStep;  // the probe commands' fixed step
      return true;
    case kPlayWave: {
      py::object sl = velk::getattr_optional(cmd, VELK_STR("envelop_slice"));
      if (!sl || !PySlice_Check(sl.ptr()) || !cfg.rate_ok) return false;
      auto* s = reinterpret_cast<PySliceObject*>(sl.ptr());
      long long start, stop;
      int o1 = 0, o2 = 0;
      if (!PyLong_CheckExact(s->start) || !PyLong_CheckExact(s->stop)) return false;
      start = PyLong_AsLongLongAndOverflow(s->start, &o1);
      stop = PyLong_AsLongLongAndOverflow(s->stop, &o2);
      if (o1 || o2 || start < -(1LL << 52) || start > (1LL << 52) || stop < -(1LL << 52) || stop > (1LL << 52))
        return false;
      out = static_cast<double>(stop - start) / 2 / cfg.outs_rate;
      return true;
    }
    case kPlayZero: {  // the width as read just before (width_read), or now
      py::object width = width_read ? velk::borrow(width_read) : velk::getattr_optional(cmd, VELK_STR("width"));
      if (!width || !cfg.zero_ok || !PyFloat_CheckExact(width.ptr())) return false;
      double count = std::nearbyint(PyFloat_AS_DOUBLE(width.ptr()) / cfg.zero_step);
      if (!std::isfinite(count) || std::fabs(count) > 9007199254740992.0) return false;
      out = count * cfg.zero_step;
      return true;
    }
    case kCapture:
      return false;
    default:
      out = 0.0;
      return true;
  }
}

// One element of the probe queue before merging: a command, or a delay (a
// number, or an object that float() reads at the merge).
struct ProbeItem {
  py::object obj;  // the command, or the delay object; null for a delay number
  bool delay = false;
  double seconds = 0;
};

// The steps after the split, through the instance, as divide_cmd calls them.
py::object after_split(py::handle self, py::handle drive_q, py::handle probe_q, py::handle drive_sym) {
  auto drive = velk::unpack(velk::call_method(self, VELK_STR("_optimize_drive_q"), {drive_q, drive_sym}), 2);
  auto probe = velk::unpack(velk::call_method(self, VELK_STR("_optimize_probe_q"), {probe_q}), 2);
  velk::call_method(self, VELK_STR("_link_jump"), {drive[0], probe[0], drive[1], probe[1]});
  return tuple_of({drive[0], probe[0], drive[1], probe[1]});
}

// The split, the merge and the jump linking as one run, for a list whose
// every step runs no Python code (quiet_split proves the tables, holders and
// configuration; each command is looked at as the run reaches it).  A
// command whose step could run Python code ends the run as one: what the
// split made so far becomes what _link_wave would have made by then (the
// probe delays it never made are made now; their tags come from the native
// pool, whose draws nothing can see), the split goes on as _link_wave goes
// on, and the later steps are called through the instance.
py::object divide_native(py::handle self, py::handle drive_ch, py::handle cmdq, Tags& tags, bool copies) {
  Natives nat;
  PackConfig cfg;
  cfg.load();
  // The split, as _link_wave makes it.
  py::list drive_q;
  py::dict drive_sym;
  std::vector<ProbeItem> probe;
  Split split(self, drive_ch, nat, tags);
  probe.push_back({split.first});
  split.begin();
  py::object it = steal(PyObject_GetIter(cmdq.ptr()));
  // Looked at before a command's step does anything that is not done again
  // the same way by the separate steps: a command whose step could run
  // Python code ends the run there.  The load's own copies (`copies`) have
  // their values looked at as the step reads them; any other command is
  // looked at whole first.
  auto inert_attr = [](py::handle cmd, PyObject* name) {
    py::object v = velk::getattr_optional(cmd, name);
    return !v || inert(v.ptr());
  };
  while (PyObject* raw = PyIter_Next(it.ptr())) {
    py::object cmd = steal(raw);
    const int kind = nat.kind(cmd.ptr());
    py::object last_tag;  // the tag of the drive queue's last command, when read here
    try {
      if (kind < 0 || (!copies && !quiet_record(cmd.ptr(), nat, true))) throw NotQuiet{};
      // The tag is hashed into the tables (a capture's replaced), and widths
      // are computed with: read once here, where they are looked at.
      py::object width;
      if (copies) {
        last_tag = velk::getattr_optional(cmd, VELK_STR("tag"));
        if (!last_tag || !inert(last_tag.ptr())) throw NotQuiet{};
        if (kind == kCapture || kind == kPlayZero) {
          width = velk::getattr_optional(cmd, VELK_STR("width"));
          if (width && !inert(width.ptr())) throw NotQuiet{};
        }
      }
      split.resolve_refs(cmd, copies);
      if (kind == kCapture) {
        split.capture(cmd, drive_q, nat, tags, true);  // the silence takes the tag read above
        probe.push_back({cmd});
      } else if (kind == kWaitTrig) {
        split.open_period();
        append(drive_q, cmd);
        if (last_tag) set_item(drive_sym, last_tag, index_obj(PyList_GET_SIZE(drive_q.ptr()) - 1));
        else enter_last(drive_sym, drive_q);
        probe.push_back({nat.make(kPWaitTrig, {tags.next()})});
        if (truthy(split.da)) {
          py::object tag = tags.next();
          append(drive_q, nat.make(kPlayZero, {tag, split.da}));
          if (last_tag) last_tag = tag;
        }
        if (truthy(split.ad)) probe.push_back({split.ad, true});
      } else {
        ProbeItem d{py::object(), true};
        if (!native_overhead(kind, cmd.ptr(), cfg, d.seconds, width.ptr())) {
          // The property computes with the slice a reference gave.
          if (copies && kind == kPlayWave && !inert_attr(cmd, VELK_STR("envelop_slice"))) throw NotQuiet{};
          d.obj = getattr(cmd, VELK_STR("overhead"));
        }
        append(drive_q, cmd);
        probe.push_back(std::move(d));
      }
    } catch (NotQuiet&) {
      Linking linking{nat, tags, split, drive_q, drive_sym};
      for (auto& item : probe) {
        py::object made;
        if (item.delay) made = nat.make(kPTrigDelay, {tags.next(), item.obj ? item.obj : py::float_(item.seconds)});
        append(linking.probe_q, item.delay ? made : item.obj);
        enter_last(linking.probe_sym, linking.probe_q);
      }
      linking.step(cmd);
      linking.finish(it);
      return after_split(self, drive_q, linking.probe_q, drive_sym);
    }
    if (last_tag) set_item(drive_sym, last_tag, index_obj(PyList_GET_SIZE(drive_q.ptr()) - 1));
    else enter_last(drive_sym, drive_q);
  }
  if (PyErr_Occurred()) velk::throw_error();
  probe.push_back({nat.make(kPJump, {tags.next(), tag_of(split.first)})});

  // The merge, as _optimize_probe_q makes it: each run of delays becomes one
  // delay of their sum, left out when the sum is 0.
  py::list probe_q;
  py::dict probe_sym;
  Py_ssize_t idx = 0;
  std::size_t run = 0;  // the run's first item
  for (std::size_t i = 0; i < probe.size(); ++i) {
    ProbeItem& item = probe[i];
    if (!item.delay && nat.kind(item.obj.ptr()) < 0) {
      // a command of another class: the merge's own test
      item.delay = is_instance(item.obj, CADREL_CLASS("_QInsPTrigDelay"));
      nat.revalidate();
      if (item.delay) item.obj = getattr(item.obj, VELK_STR("delay"));
    }
    if (item.delay) continue;
    double sum = 0;  // 0 + float(d.delay) + ..., from the left
    for (std::size_t j = run; j < i; ++j) sum += probe[j].obj ? velk::to_double(probe[j].obj) : probe[j].seconds;
    if (i > run && sum != 0) {
      py::object merged = nat.make(kPTrigDelay, {tags.next(), py::float_(sum)});
      append(probe_q, merged);
      set_item(probe_sym, tag_of(merged), index_obj(idx++));
    }
    append(probe_q, item.obj);
    set_item(probe_sym, tag_of(item.obj), index_obj(idx++));
    run = i + 1;
  }
  // The jumps, as _link_jump links them.
  link_queue(drive_q, drive_sym);
  link_queue(probe_q, probe_sym);
  return tuple_of({drive_q, probe_q, drive_sym, probe_sym});
}

// What a record refers to, as the collector's traversal shows it: its class,
// and either its instance dict or, where the interpreter keeps a fresh
// instance's attributes apart from a dict, the attributes' values.  Read so,
// the record's dict is never made for the question.
struct Referents {
  PyObject* cls;
  bool values;      // every value must be inert
  bool ok = true;
  static int visit(PyObject* o, void* arg) {
    PyTypeObject* t = Py_TYPE(o);
    if (t == &PyUnicode_Type || t == &PyFloat_Type || t == &PyLong_Type) return 0;  // most values
    auto* r = static_cast<Referents*>(arg);
    if (o == r->cls) return 0;
    if (t == &PyDict_Type) {  // the instance dict, or a table among the values
      Py_ssize_t pos = 0;
      PyObject *key, *value;
      while (PyDict_Next(o, &pos, &key, &value))
        if (!PyUnicode_CheckExact(key) || (r->values && !inert(value))) return r->fail();
      return 0;
    }
    // A dict of a subclass may be the instance dict (assigned to __dict__),
    // whose keys the lookups compare with.
    if (PyDict_Check(o)) return r->fail();
    return !r->values || inert(o) ? 0 : r->fail();
  }
  int fail() {
    ok = false;
    return 1;
  }
};

// A record of the module's own intact classes whose attributes are read
// without running Python code (no instance dict with a key other than an
// exact str) and, where `values`, whose values are inert.
bool quiet_record(PyObject* obj, const Natives& nat, bool values) {
  if (nat.kind(obj) < 0) return false;
  traverseproc traverse = Py_TYPE(obj)->tp_traverse;
  if (!traverse) return false;
  Referents r{reinterpret_cast<PyObject*>(Py_TYPE(obj)), values};
  traverse(obj, Referents::visit, &r);
  return r.ok;
}

// An exact dict whose keys are exact strs or ints: a lookup of either runs
// no Python code.
bool plainly_keyed(PyObject* table) {
  if (!PyDict_CheckExact(table)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(table, &pos, &key, &value))
    if (!PyUnicode_CheckExact(key) && !PyLong_CheckExact(key)) return false;
  return true;
}

// Whether the split, the merge and the jump linking of `cmdq` for drive
// channel `ch` may start as one run: what divide_cmd decides before them
// (its steps are the module's own, tags are unobservable, the classes are
// as built) holds while no Python code runs, and every read they make
// besides the commands' is proved quiet here: the instance's tables (plain
// instance attributes, exact dicts of plain keys), the channel's
// definitions and delays, the configuration (exact numbers) and the
// collector (off).  The run looks at each command as it reaches it
// (quiet_record: the module's own records, inert values), where its data is
// at hand.  Runs no Python code itself: the tables are read only once their
// keys are known to be plain.
bool quiet_split(py::handle self, py::handle ch, py::handle cmdq, Natives& nat) {
  if (velk::collection_may_start() || !quiet_config() || !PyList_CheckExact(cmdq.ptr())) return false;
  // The configuration the steps compute with (overheads, capture steps):
  // exact numbers, whose arithmetic runs no Python code.
  PackConfig cfg;
  cfg.load();
  if (!cfg.rate_ok || !cfg.zero_ok || !cfg.capture_ok) return false;
  if (!PyLong_CheckExact(ch.ptr()) && !PyUnicode_CheckExact(ch.ptr())) return false;
  static PyObject* const uuid = PyImport_ImportModule("uuid");
  if (!uuid || !velk::str_keyed(PyModule_GetDict(uuid))) return false;
  if (Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr) return false;
  py::object own = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  if (!velk::str_keyed(own.ptr())) return false;
  auto table_of = [&](PyObject* name) -> PyObject* {
    if (!velk::plain_attribute(self, name)) return nullptr;
    PyObject* t = PyDict_GetItemWithError(own.ptr(), name);
    return t && plainly_keyed(t) ? t : nullptr;
  };
  auto entry = [](PyObject* table, PyObject* key) -> PyObject* {
    return table ? PyDict_GetItemWithError(table, key) : nullptr;
  };
  PyObject* d2p = table_of(VELK_STR("drive2probe"));
  PyObject* probe = entry(d2p, ch.ptr());
  if (!probe || (!PyLong_CheckExact(probe) && !PyUnicode_CheckExact(probe))) return false;
  PyObject* frames = entry(table_of(VELK_STR("frame_symbol")), ch.ptr());
  PyObject* envelopes = entry(table_of(VELK_STR("envelop_symbol")), ch.ptr());
  PyObject* da = entry(table_of(VELK_STR("da_delay")), ch.ptr());
  PyObject* ad = entry(table_of(VELK_STR("ad_delay")), probe);
  PyObject* counts = entry(table_of(VELK_STR("capture_count")), probe);
  PyObject* points = entry(table_of(VELK_STR("capture_points")), probe);
  if (!frames || !envelopes || !da || !ad || !counts || !points || PyErr_Occurred()) {
    PyErr_Clear();
    return false;
  }
  if (!PyList_CheckExact(counts) || !PyList_CheckExact(points) || !quiet_holder(da) || !quiet_holder(ad))
    return false;
  for (PyObject* defs : {frames, envelopes}) {
    if (!velk::str_keyed(defs)) return false;
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (PyDict_Next(defs, &pos, &key, &value))
      if (!quiet_record(value, nat, false)) return false;
  }
  return true;
}

// divide_cmd's body.  `copies`: cmdq is the rest list of the module's own
// extraction in this load, every command of it copied natively from exact
// str keys and inert values, none reachable by caller code since (see
// set_chnl_cmdq): the run as one need not look at each again.
py::object divide_run(py::handle self, py::handle ch, py::handle cmdq, bool copies) {
  velk::Nesting level(" in divide_cmd");
  Tags tags(self);
  // The steps run as one only while nothing can run Python code in them
  // (proved first, since the two other questions read tables too); any
  // other list takes them one by one, through the instance.
  Natives nat;
  if (quiet_split(self, ch, cmdq, nat) && tags.unobservable() && own_steps(self))
    return divide_native(self, ch, cmdq, tags, copies);
  auto linked = velk::unpack(velk::call_method(self, VELK_STR("_link_wave"), {ch, cmdq}), 4);
  return after_split(self, linked[0], linked[1], linked[2]);
}

py::object divide_cmd(Args& a) { return divide_run(a.self(), a[1], a[2], false); }

// ---------------------------------------------------------------------------
// Memory images

void check_words(std::size_t total) {
  if (total % 4) velk::raise(PyExc_ValueError, "buffer size must be a multiple of element size");
}

// The envelope image of a group: copies of its drive channels' memories,
// stacked in row order.
py::object envelope_image(py::handle self, py::handle chans) {
  py::module_ np = py::reinterpret_borrow<py::module_>(numpy());
  std::vector<py::object> rows;
  each(chans, [&](py::object ch) { rows.push_back(get_item(table(self, VELK_STR("envelop_cache")), ch)); });
  if (rows.empty()) {  // the memories' length, as any group's rows have it
    py::object memories = table(self, VELK_STR("envelop_cache"));
    py::object values = steal(PyObject_GetIter(velk::call_method(memories, VELK_STR("values")).ptr()));
    py::object first = py::reinterpret_steal<py::object>(PyIter_Next(values.ptr()));
    if (!first && PyErr_Occurred()) velk::throw_error();
    py::object length;
    if (first) {
      Py_ssize_t n = PyObject_Size(first.ptr());
      if (n < 0) velk::throw_error();
      length = index_obj(n);
    } else {
      length = steal(PyNumber_FloorDivide(CONFIG("envelope_cache").ptr(), py::int_(2).ptr()));
    }
    return np.attr("zeros")(py::make_tuple(0, length), py::arg("dtype") = np.attr("int16"));
  }
  // The rows are opened and copied with nothing in between that can run
  // Python code (which could resize a row in place); the image is made
  // through the array library's C interface for that reason.
  std::vector<std::unique_ptr<Int16Array>> views;
  bool fast = true;
  for (auto& r : rows) {
    views.push_back(std::make_unique<Int16Array>(r));
    fast = fast && views.back()->ok() && views.back()->size() == views.front()->size();
  }
  if (!fast) {
    views.clear();
    py::list copies;
    for (auto& r : rows) copies.append(velk::call_method(r, VELK_STR("copy")));
    return np.attr("stack")(copies);
  }
  const py::ssize_t length = views.front()->size();
  py::array_t<std::int16_t> image({static_cast<py::ssize_t>(rows.size()), length});
  std::int16_t* out = image.mutable_data();
  for (std::size_t r = 0; r < views.size(); ++r)
    std::memcpy(out + r * length, views[r]->bytes(), static_cast<std::size_t>(length) * 2);
  return std::move(image);
}

// Whether reading the next drive queue of a group -- the next channel of
// `chans`, an exact list, and drive_cmdq[ch] -- runs no Python code: the
// instance's attributes are plain, its dict holds exact str keys only, and
// drive_cmdq is an exact dict of exact str or int keys.
bool quiet_queue_reads(py::handle self, py::handle chans) {
  if (!PyList_CheckExact(chans.ptr()) || Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr ||
      !velk::plain_attribute(self, VELK_STR("drive_cmdq")))
    return false;
  for (Py_ssize_t i = 0, n = PyList_GET_SIZE(chans.ptr()); i < n; ++i) {
    PyObject* ch = PyList_GET_ITEM(chans.ptr(), i);
    if (!PyLong_CheckExact(ch) && !PyUnicode_CheckExact(ch)) return false;
  }
  py::object own = steal(PyObject_GenericGetDict(self.ptr(), nullptr));
  if (!velk::str_keyed(own.ptr())) return false;
  PyObject* queues = PyDict_GetItemWithError(own.ptr(), VELK_STR("drive_cmdq"));
  if (!queues) PyErr_Clear();
  return queues && plainly_keyed(queues);
}

// The drive image of a group: one row per drive channel, its packed drive
// queue from word 0 and zeros after it.  The channels are walked as a for
// loop walks them: one appended while the group is packed has no row (the
// array library's IndexError), rows of channels removed meanwhile stay 0.
py::object drive_image(py::handle self, py::handle probe, py::handle chans, Natives& nat, PackConfig& cfg) {
  constexpr std::size_t kRowBytes = kDriveRowWords * 4;
  Py_ssize_t rows = PyObject_Size(chans.ptr());
  if (rows < 0) velk::throw_error();
  // Made through the array library's C interface: no caller code ever holds
  // the image, so the rows it is written through stay where they are while
  // the packing runs Python code.
  py::array_t<std::uint32_t> image({static_cast<py::ssize_t>(rows), static_cast<py::ssize_t>(kDriveRowWords)});
  Py_buffer view;
  if (PyObject_GetBuffer(image.ptr(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) < 0) velk::throw_error();
  try {
    Py_ssize_t r = 0;
    // Between two queues of the group the guards and the configuration are
    // asked again only when the reads in between may run Python code (they
    // are proved quiet again after any queue that ran some), or when letting
    // go of the queue ran some (`ran`; so taken before the first queue).
    bool quiet = quiet_queue_reads(self, chans), ran = true;
    each(chans, [&](py::object ch) {
      py::object queue = get_item(table(self, VELK_STR("drive_cmdq")), ch);
      const bool quiet_since = quiet && !ran;
      if (r >= rows) {  // the queue is packed, then has no row to go to
        ImageSink sink;
        write_queue(queue, nat, cfg, sink, quiet_since);
        check_words(sink.total());
        velk::raise(PyExc_IndexError, "index " + std::to_string(r) + " is out of bounds for axis 0 with size " +
                                          std::to_string(rows));
      }
      auto* row = static_cast<std::uint8_t*>(view.buf) + static_cast<std::size_t>(r++) * kRowBytes;
      ImageSink sink(row, kRowBytes);
      cfg.ran = false;
      write_queue(queue, nat, cfg, sink, quiet_since);
      check_words(sink.total());
      if (sink.total() > kRowBytes) row_error(probe, ch, queue);
      std::memset(row + sink.total(), 0, kRowBytes - sink.total());
      // When its packing took the queue out of the table, this is its last
      // reference: its commands' finalizers run here.
      ran = velk::release(queue);
      if (cfg.ran || ran) quiet = quiet_queue_reads(self, chans);
    });
    std::memset(static_cast<std::uint8_t*>(view.buf) + static_cast<std::size_t>(r) * kRowBytes, 0,
                static_cast<std::size_t>(rows - r) * kRowBytes);
  } catch (...) {
    PyBuffer_Release(&view);
    throw;
  }
  PyBuffer_Release(&view);
  return image;
}

py::object assemble(Args& a) {
  velk::Nesting level(" in assemble");  // a command's bytes() may assemble again
  py::handle self = a.self();
  // The first reading of a queued record makes its instance dict, which the
  // record keeps: as in a load, nothing the collector could free.
  velk::CollectorPause pause;
  Natives nat;
  PackConfig cfg;
  py::dict envelope_images, drive_images, probe_images;
  each_item(table(self, VELK_STR("ch_map")), [&](py::object probe, py::object chans) {
    set_item(drive_images, probe, drive_image(self, probe, chans, nat, cfg));
    set_item(envelope_images, probe, envelope_image(self, chans));
  });
  py::module_ np = py::reinterpret_borrow<py::module_>(numpy());
  py::object frombuffer = np.attr("frombuffer"), int32 = np.attr("int32");
  each_item(table(self, VELK_STR("probe_cmdq")), [&](py::object probe, py::object queue) {
    ImageSink sink;
    write_queue(queue, nat, cfg, sink);
    check_words(sink.total());
    set_item(probe_images, probe, frombuffer(sink.take(), py::arg("dtype") = int32));
  });
  return tuple_of({envelope_images, drive_images, probe_images});
}

// ---------------------------------------------------------------------------
// Capture queries

// for period in capture_points[probe]: for w in period: visit(w)
template <class Visit>
void each_width(py::handle self, py::handle probe, Visit&& visit) {
  each(get_item(table(self, VELK_STR("capture_points")), probe), [&](py::object period) { each(period, visit); });
}

py::object trigger_count(Args& a) {
  Py_ssize_t n = PyObject_Size(get_item(table(a.self(), VELK_STR("capture_count")), a[1]).ptr());
  if (n < 0) velk::throw_error();
  return index_obj(n - 1);
}

// total = 0; for each value: total = total + value
struct Sum {
  py::object total = py::int_(0);
  void operator()(py::object v) { total = steal(PyNumber_Add(total.ptr(), v.ptr())); }
};

py::object probe_count(Args& a) {
  Sum sum;
  each(get_item(table(a.self(), VELK_STR("capture_count")), a[1]), sum);
  return sum.total;
}

py::object probe_points(Args& a) {
  Sum sum;
  each_width(a.self(), a[1], sum);
  return sum.total;
}

py::object longest_points(Args& a) {
  py::object best;
  each_width(a.self(), a[1], [&](py::object w) {
    if (best) {
      int gt = PyObject_RichCompareBool(w.ptr(), best.ptr(), Py_GT);
      if (gt < 0) velk::throw_error();
      if (!gt) return;
    }
    best = std::move(w);
  });
  return best ? best : py::object(py::int_(0));
}

py::object probe_list(Args& a) {
  py::list out;
  py::object zero = py::int_(0);
  each_width(a.self(), a[1], [&](py::object w) {
    int ne = PyObject_RichCompareBool(w.ptr(), zero.ptr(), Py_NE);
    if (ne < 0) velk::throw_error();
    if (ne) append(out, w);
  });
  return out;
}

}  // namespace

constexpr char kSetChnlCmdqDoc[] =
    "Loads the command list of drive channel ch_id; returns None.\n"
    "\n"
    "cmdq is a list of device commands, normally InsChannel.compile()'s: the\n"
    "QInsFrame and QInsEnvelop definitions first, then the program.  The\n"
    "envelopes go into the channel's envelope memory (each QInsEnvelop of cmdq\n"
    "gets its envelop_slice), the frames are numbered in list order, and copies\n"
    "of the other commands are linked into the channel's drive queue and its\n"
    "probe channel's probe queue: captures move to the probe side, trigger\n"
    "delays follow each trigger wait, jumps are linked by tag.  The capture\n"
    "statistics of the probe channel restart with this load.  Raises\n"
    "AssemblyError for an unknown drive channel (\"OUT channel <ch> does not\n"
    "exist\") or a frame or envelope tag the list does not define; a load that\n"
    "fails leaves the channel's previous load in place.";

constexpr char kSetDriveDelayDoc[] =
    "Sets the drive-side trigger delay of drive channel ch_id to delay seconds;\n"
    "returns None.\n"
    "\n"
    "The delay holder (a QNumber in da_delay) keeps its identity: the delay\n"
    "play that a load put after each trigger wait packs the new value at the\n"
    "next assemble().  A load inserts that play only while the delay is not 0.\n"
    "KeyError for an unknown channel.";

constexpr char kSetProbeDelayDoc[] =
    "Sets the probe-side trigger delay of probe channel ch_id to delay seconds;\n"
    "returns None.\n"
    "\n"
    "The value is taken when a drive channel of the group is loaded, so it\n"
    "takes effect with the next load.  KeyError for an unknown channel.";

constexpr char kAssembleDoc[] =
    "Builds the memory images: (envelope images, drive images, probe images).\n"
    "\n"
    "Each is a dict keyed by probe channel, of new numpy arrays: the envelope\n"
    "image (int16, one row of envelope memory per drive channel of the group,\n"
    "in ch_map order), the drive image (uint32, one row of 81920 words per\n"
    "drive channel: its packed drive queue, 32 bytes per command, then zeros)\n"
    "and the probe image (int32, the group's packed probe queue, 16 bytes per\n"
    "probe word).  Commands are packed at each call, so delays set since the\n"
    "load are seen.  Changes nothing; packing errors propagate (AssemblyError,\n"
    "ValueError for a drive queue of more than 10240 commands).";

constexpr char kProbeListDoc[] =
    "The capture widths (seconds) of probe channel probe_ch's last load, period\n"
    "by period, leaving out widths of 0; a new list.  KeyError for an unknown\n"
    "probe channel.";

constexpr char kTriggerCountDoc[] =
    "The number of trigger waits in the last load of a drive channel of probe\n"
    "channel probe_ch (-1 before any load).  KeyError for an unknown probe\n"
    "channel.";

constexpr char kProbeCountDoc[] =
    "The number of captures in the last load of a drive channel of probe\n"
    "channel probe_ch (0 when none).  KeyError for an unknown probe channel.";

constexpr char kProbePointsDoc[] =
    "The total capture time in seconds of the last load of a drive channel of\n"
    "probe channel probe_ch: the sum of its capture widths, each a whole number\n"
    "of probe steps (0 when none).  KeyError for an unknown probe channel.";

constexpr char kLongestPointsDoc[] =
    "The longest capture width in seconds of the last load of a drive channel\n"
    "of probe channel probe_ch (0 when none).  KeyError for an unknown probe\n"
    "channel.";

void add_assembler_class(std::vector<ClassDef>& out) {
  out.push_back({"Assembler",
                 {"GenTagMixin"},
                 {
                     velk::method("__init__", "self, ch_map=None", assembler_init),
                     velk::method("set_chnl_cmdq", "self, ch_id, cmdq", set_chnl_cmdq, kSetChnlCmdqDoc),
                     velk::method("set_drive_delay", "self, ch_id, delay", set_drive_delay, kSetDriveDelayDoc),
                     velk::method("set_probe_delay", "self, ch_id, delay", set_probe_delay, kSetProbeDelayDoc),
                     velk::method("extract_envelop", "self, ch_id, cmdq", extract_envelop),
                     velk::staticmethod("extract_frame", "cmdq", extract_frame),
                     velk::method("divide_cmd", "self, ch_id, cmdq", divide_cmd),
                     velk::method("_link_wave", "self, drive_ch, cmdq", link_wave),
                     velk::method("_optimize_drive_q", "self, queue, symbol", optimize_drive_q),
                     velk::method("_optimize_probe_q", "self, queue", optimize_probe_q),
                     velk::method("_link_jump", "self, drive_queue, probe_queue, drive_symbol, probe_symbol",
                                  link_jump),
                     velk::method("_clear_drive_cache", "self, drive_ch", clear_drive_cache),
                     velk::method("assemble", "self", assemble, kAssembleDoc),
                     velk::method("probe_list", "self, probe_ch", probe_list, kProbeListDoc),
                     velk::method("trigger_count", "self, probe_ch", trigger_count, kTriggerCountDoc),
                     velk::method("probe_count", "self, probe_ch", probe_count, kProbeCountDoc),
                     velk::method("probe_points", "self, probe_ch", probe_points, kProbePointsDoc),
                     velk::method("longest_points", "self, probe_ch", longest_points, kLongestPointsDoc),
                 }});
  out.back().doc =
      "The command assembler: links channel programs into the instrument's memory\n"
      "images.\n"
      "\n"
      "Assembler(ch_map=None): ch_map maps each probe channel to the list of its\n"
      "drive channels; None gives {1: [3, 4, 5, 6, 7, 8], 2: [11, 12, 13, 14, 15,\n"
      "16]}.  Load each drive channel's command list with set_chnl_cmdq(ch_id,\n"
      "cmdq), set trigger delays in seconds with set_drive_delay and\n"
      "set_probe_delay, and take the envelope, drive-command and probe-command\n"
      "memory images from assemble().  trigger_count, probe_count, probe_points,\n"
      "longest_points and probe_list report the captures of each probe channel's\n"
      "last load.  Each drive channel has an envelope memory of\n"
      "global_config[\"envelope_cache\"] bytes, sized at construction.";
}

}  // namespace cadrel
