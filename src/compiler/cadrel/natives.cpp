// The module's own records on the native paths: which classes are still as
// built, reading an instance's attributes in one sweep of its dict, and
// constructing and shallow-copying records without the call protocol.
#include "cadrel.hpp"

#include <velk/portable.hpp>

#include <array>
#include <iterator>
#include <string>
#include <memory>

namespace cadrel {
namespace {

struct KindDef {
  const char* cls;
  std::size_t n_fields;      // leading attrs that are constructor fields
  std::vector<Attr> attrs;   // fields, then what __post_init__ adds
};

// Indexed by Attr.
const char* const kAttrNames[kAttrCount] = {
    "tag",   "envelop", "envelop_slice", "freq",        "frame_idx",    "type",   "frame",
    "type2head", "reg", "value",         "phase",       "width",        "amp",    "attach_freq",
    "attach_phase", "target", "ins_idx", "mask",        "probe_delay",  "ch_flag", "delay",
};

// Indexed by Kind.
const KindDef kKinds[kKindCount] = {
    {"VELKCommand", 1, {aTag}},
    {"_ProbeCommand", 1, {aTag}},
    {"QInsEnvelop", 2, {aTag, aEnvelop, aEnvelopSlice}},
    {"QInsFrame", 2, {aTag, aFreq, aFrameIdx}},
    {"QInsResetF", 3, {aTag, aType, aFrame, aFrameIdx, aType2head}},
    {"QInsMov", 4, {aTag, aReg, aValue, aType, aType2head}},
    {"QInsWaitTrig", 1, {aTag}},
    {"QInsIncPhase", 3, {aTag, aPhase, aFrame, aFrameIdx}},
    {"QInsPlayZero", 2, {aTag, aWidth}},
    {"QInsPlayWave", 6, {aTag, aFrame, aEnvelop, aAmp, aAttachFreq, aAttachPhase, aFrameIdx, aEnvelopSlice}},
    {"QInsWait", 1, {aTag}},
    {"QInsJump", 2, {aTag, aTarget, aInsIdx}},
    {"QInsJumpWithReg", 4, {aTag, aReg, aValue, aTarget, aInsIdx}},
    {"QInsJumpWithJudge", 4, {aTag, aValue, aMask, aTarget, aInsIdx}},
    {"QInsEnd", 1, {aTag}},
    {"QInsCapture", 3, {aTag, aWidth, aProbeDelay, aChFlag}},
    {"_QInsPTrigDelay", 2, {aTag, aDelay, aChFlag}},
    {"_QInsPWaitTrig", 1, {aTag}},
    {"_QInsPJump", 2, {aTag, aTarget, aInsIdx}},
    {"QNumber", 0, {aValue}},
};

// Every name whose lookup on the class the native paths rely on, besides the
// kind's own attributes (which a class-level descriptor could shadow).
const char* const kProtocol[] = {
    "__init__",  "__new__",       "__post_init__", "__bytes__",    "_check_attr",
    "_pack_cmd", "list2bytes",    "frequency_normalization32",     "phase_normalization32",
    "overhead",  "__len__",       "__float__",     "__copy__",     "__reduce_ex__",
    "__reduce__", "__getstate__", "__setstate__",  "__getattribute__", "__getattr__",
    "__setattr__", "__class__", "__dict__",
};

// The attributes the load reads from any record through the attribute
// protocol (resolving references, overheads, jump targets): a class
// attribute of one of these names added to a kind that has no such field
// would run on that read, so every kind's guard watches them too.
const char* const kLoadReads[] = {"tag",    "frame",    "frame_idx", "envelop", "envelop_slice",
                                  "target", "ins_idx", "width"};

// The kinds' classes by address: a small open-addressed table, so that the
// kind of a record costs one or two probes.
constexpr std::size_t kTypeSlots = 64;
std::size_t type_slot(const void* t) { return (reinterpret_cast<std::uintptr_t>(t) >> 4) % kTypeSlots; }

// A kind's attributes as read_record matches them: names and ids in
// construction order.
struct Layout {
  Py_ssize_t n = 0;
  PyObject* names[8] = {};
  Attr ids[8] = {};
};
Layout layouts[kKindCount];

struct State {
  std::array<PyObject*, kAttrCount> attr_names{};
  std::array<std::vector<PyObject*>, kKindCount> attrs;
  std::array<PyTypeObject*, kTypeSlots> type_keys{};
  std::array<std::int8_t, kTypeSlots> type_kinds{};
  std::array<std::unique_ptr<velk::ClassGuard>, kKindCount> guards;
  std::array<PyObject*, kKindCount> classes{};
  std::array<PyObject*, kKindCount> names{};
  std::array<PyObject*, kKindCount> kwnames{};  // the fields, as keyword names
  PyObject* copy_module = nullptr;
  PyObject* copy_fn = nullptr;        // copy.copy as it was at load
  PyObject* copy_dispatch = nullptr;  // copy._copy_dispatch
  PyObject* copyreg_table = nullptr;  // copyreg.dispatch_table
  PyObject* empty = nullptr;
};
State* g = nullptr;

PyObject* cls_of(Kind k) { return g->classes[k]; }

}  // namespace

PyObject* attr_name(Attr a) { return g->attr_names[a]; }

void init_natives() {
  g = new State();  // lives as long as the process
  for (int a = 0; a < kAttrCount; ++a) g->attr_names[a] = velk::intern(kAttrNames[a]);
  for (int k = 0; k < kKindCount; ++k) {
    const KindDef& d = kKinds[k];
    if (d.attrs.size() > std::size(layouts[k].names))
      velk::raise(PyExc_SystemError, std::string(d.cls) + " has more attributes than a layout holds");
    for (Attr a : d.attrs) {
      Layout& l = layouts[k];
      l.names[l.n] = g->attr_names[a];
      l.ids[l.n++] = a;
      g->attrs[k].push_back(g->attr_names[a]);
    }
    g->names[k] = velk::intern(d.cls);
    g->classes[k] = registry().cls(d.cls);
    auto* type = reinterpret_cast<PyTypeObject*>(g->classes[k]);
    std::size_t slot = type_slot(type);
    while (g->type_keys[slot]) slot = (slot + 1) % kTypeSlots;
    g->type_keys[slot] = type;
    g->type_kinds[slot] = static_cast<std::int8_t>(k);
    auto guard = std::make_unique<velk::ClassGuard>(py::handle(cls_of(static_cast<Kind>(k))),
                                                    std::initializer_list<const char*>{});
    for (const char* n : kProtocol) guard->watch(n);
    velk::watch_copy_protocol(*guard);
    for (Attr a : d.attrs) guard->watch(kAttrNames[a]);
    for (const char* n : kLoadReads) guard->watch(n);
    g->guards[k] = std::move(guard);
    PyObject* kw = PyTuple_New(static_cast<Py_ssize_t>(d.n_fields));
    if (!kw) velk::throw_error();
    for (std::size_t i = 0; i < d.n_fields; ++i)
      PyTuple_SET_ITEM(kw, i, Py_NewRef(g->attrs[k][i]));
    g->kwnames[k] = kw;
  }
  py::module_ copy_mod = py::module_::import("copy");
  g->copy_module = copy_mod.inc_ref().ptr();
  g->copy_fn = py::object(copy_mod.attr("copy")).release().ptr();
  PyObject* dispatch = PyObject_GetAttrString(copy_mod.ptr(), "_copy_dispatch");
  if (!dispatch) PyErr_Clear();
  g->copy_dispatch = dispatch;
  g->copyreg_table = py::object(py::module_::import("copyreg").attr("dispatch_table")).release().ptr();
  g->empty = PyTuple_New(0);
}

Natives::Natives() = default;

bool Natives::bound(Kind k) const {
  if (!(bound_checked_ >> k & 1)) {
    // A lookup in the module's namespace, which a key of another type with
    // the same hash as the name would answer through its own __eq__: only
    // compared by identity, so nothing read is kept across it.
    PyObject* globals = PyModule_GetDict(registry().module());
    PyObject* now = PyDict_GetItemWithError(globals, g->names[k]);
    if (!now && PyErr_Occurred()) velk::throw_error();
    bound_[k] = now == cls_of(k);
    bound_checked_ |= std::uint32_t{1} << k;
  }
  return bound_[k];
}

namespace {

// A table whose lookup of a class runs no Python code: every key is a class
// whose metaclass is type itself (compared by identity).
bool class_keyed(PyObject* table) {
  if (!table) return true;
  if (!PyDict_CheckExact(table)) return false;
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(table, &pos, &key, &value))
    if (Py_TYPE(key) != &PyType_Type) return false;
  return true;
}

}  // namespace

bool Natives::copy_native(Kind k) {
  if (!(copy_checked_ >> k & 1)) {
    // copy.copy as bound now and the two dispatch tables are read only when
    // reading them runs no Python code (which could patch what was asked
    // before it); else the copy takes the protocol.  A copy made while the
    // collector may run takes it too: the finalizers of a collection that
    // its allocations start could change what this verdict, kept for the
    // copies after it, was drawn from.
    bool quiet = velk::str_keyed(PyModule_GetDict(g->copy_module)) && class_keyed(g->copy_dispatch) &&
                 class_keyed(g->copyreg_table) && !velk::collection_may_start();
    copy_native_[k] = quiet && velk::getattr(g->copy_module, VELK_STR("copy")).ptr() == g->copy_fn && intact(k) &&
                      velk::copies_plainly(cls_of(k), g->copy_dispatch, g->copyreg_table);
    copy_checked_ |= std::uint32_t{1} << k;
  }
  return copy_native_[k];
}

void Natives::check(Kind k) const {
  intact_[k] = g->guards[k]->intact();
  checked_ |= std::uint32_t{1} << k;
}

int Natives::lookup(PyTypeObject* t) const {
  for (std::size_t slot = type_slot(t);; slot = (slot + 1) % kTypeSlots) {
    if (g->type_keys[slot] == t) return g->type_kinds[slot];
    if (!g->type_keys[slot]) return -1;
  }
}

PyObject* record_dict(PyObject* obj) {
  // A type that keeps the dict in a slot of the instance (a positive
  // tp_dictoffset) gives it straight from there once it exists: what
  // __dict__ gives, without the reference that would touch the dict
  // before the reader has asked for it.
  const Py_ssize_t offset = Py_TYPE(obj)->tp_dictoffset;
  if (offset > 0)
    if (PyObject* dict = *reinterpret_cast<PyObject**>(reinterpret_cast<char*>(obj) + offset)) return dict;
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (!dict) {
    PyErr_Clear();
    return nullptr;
  }
  Py_DECREF(dict);  // the record keeps it
  return dict;
}

bool read_record(PyObject* dict, Kind k, PyObject** vals, std::uint32_t ask) {
  const Layout& l = layouts[k];
  if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) != l.n) return false;
  // n distinct keys, each one of the n names, are exactly the names.  They
  // come in construction order unless an attribute was deleted and set again.
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  for (Py_ssize_t i = 0; i < l.n; ++i) {
    if (!PyDict_Next(dict, &pos, &key, &value)) return false;  // (the size is n: never)
    Py_ssize_t j = i;
    if (l.names[j] != key) {
      for (j = 0; j < l.n && l.names[j] != key; ++j) {
      }
      if (j == l.n) return false;  // a key of another name (or an equal, non-interned one)
    }
    vals[l.ids[j]] = value;
    if (ask >> l.ids[j] & 1) velk::prefetch(value);
  }
  return true;
}

py::object Natives::make(Kind k, std::initializer_list<py::handle> fields) const {
  const std::vector<PyObject*>& attrs = g->attrs[k];
  if (bound(k) && intact(k)) {
    PyObject* cls = cls_of(k);
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    py::object obj = velk::steal(type->tp_new(type, g->empty, nullptr));
    std::size_t i = 0;
    for (auto f : fields) velk::setattr(obj, attrs[i++], f);
    post_init(k, obj.ptr());
    return obj;
  }
  PyObject* stack[8];
  std::size_t n = 0;
  for (auto f : fields) stack[n++] = f.ptr();
  py::object cls = velk::borrow(module_global(g->names[k]));  // held: the call may rebind the name
  return velk::steal(PyObject_Vectorcall(cls.ptr(), stack, 0, g->kwnames[k]));
}

bool inert(PyObject* v) {
  PyTypeObject* t = Py_TYPE(v);
  if (t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type || v == Py_None ||
      t == &PyDict_Type)
    return true;
  if (t != &PySlice_Type) return false;
  auto* s = reinterpret_cast<PySliceObject*>(v);
  for (PyObject* part : {s->start, s->stop, s->step})
    if (part != Py_None && !PyLong_CheckExact(part)) return false;
  return true;
}

py::object Natives::copy(py::handle obj, bool* plain) {
  int k = kind(obj.ptr());
  if (k >= 0 && copy_native(static_cast<Kind>(k))) {
    if (py::object dup = velk::copy_plain(obj.ptr())) return dup;
  }
  if (plain) *plain = false;
  py::object dup = velk::call(velk::getattr(g->copy_module, VELK_STR("copy")), {obj});
  revalidate();  // the copy ran Python code
  return dup;
}

}  // namespace cadrel
