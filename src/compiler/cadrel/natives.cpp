// The module's own records on the native paths: which classes are still as
// built, reading an instance's attributes in one sweep of its dict, and
// constructing and shallow-copying records without the call protocol.
#include "cadrel.hpp"

#include <array>
#include <memory>

namespace cadrel {
namespace {

struct KindDef {
  const char* cls;
  std::size_t n_fields;             // leading attrs that are constructor fields
  std::vector<const char*> attrs;   // fields, then what __post_init__ adds
};

// Indexed by Kind.
const KindDef kKinds[kKindCount] = {
    {"VELKCommand", 1, {"tag"}},
    {"_ProbeCommand", 1, {"tag"}},
    {"QInsEnvelop", 2, {"tag", "envelop", "envelop_slice"}},
    {"QInsFrame", 2, {"tag", "freq", "frame_idx"}},
    {"QInsResetF", 3, {"tag", "type", "frame", "frame_idx", "type2head"}},
    {"QInsMov", 4, {"tag", "reg", "value", "type", "type2head"}},
    {"QInsWaitTrig", 1, {"tag"}},
    {"QInsIncPhase", 3, {"tag", "phase", "frame", "frame_idx"}},
    {"QInsPlayZero", 2, {"tag", "width"}},
    {"QInsPlayWave", 6,
     {"tag", "frame", "envelop", "amp", "attach_freq", "attach_phase", "frame_idx", "envelop_slice"}},
    {"QInsWait", 1, {"tag"}},
    {"QInsJump", 2, {"tag", "target", "ins_idx"}},
    {"QInsJumpWithReg", 4, {"tag", "reg", "value", "target", "ins_idx"}},
    {"QInsJumpWithJudge", 4, {"tag", "value", "mask", "target", "ins_idx"}},
    {"QInsEnd", 1, {"tag"}},
    {"QInsCapture", 3, {"tag", "width", "probe_delay", "ch_flag"}},
    {"_QInsPTrigDelay", 2, {"tag", "delay", "ch_flag"}},
    {"_QInsPWaitTrig", 1, {"tag"}},
    {"_QInsPJump", 2, {"tag", "target", "ins_idx"}},
    {"QNumber", 0, {"value"}},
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

struct State {
  std::array<std::vector<PyObject*>, kKindCount> attrs;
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

bool in_table(PyObject* table, PyObject* key) {
  if (!table || !PyDict_Check(table)) return false;
  int r = PyDict_Contains(table, key);
  if (r < 0) velk::throw_error();
  return r != 0;
}

}  // namespace

PyTypeObject* kind_type(Kind k) { return reinterpret_cast<PyTypeObject*>(g->classes[k]); }

void init_natives() {
  g = new State();  // lives as long as the process
  for (int k = 0; k < kKindCount; ++k) {
    const KindDef& d = kKinds[k];
    for (const char* a : d.attrs) g->attrs[k].push_back(velk::intern(a));
    g->names[k] = velk::intern(d.cls);
    g->classes[k] = registry().cls(d.cls);
    auto guard = std::make_unique<velk::ClassGuard>(py::handle(cls_of(static_cast<Kind>(k))),
                                                    std::initializer_list<const char*>{});
    for (const char* n : kProtocol) guard->watch(n);
    for (const char* a : d.attrs) guard->watch(a);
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

Natives::Natives() {
  PyObject* globals = PyModule_GetDict(registry().module());
  for (int k = 0; k < kKindCount; ++k) {
    check(static_cast<Kind>(k));
    PyObject* bound = PyDict_GetItemWithError(globals, g->names[k]);
    if (!bound && PyErr_Occurred()) velk::throw_error();
    bound_[k] = bound == cls_of(static_cast<Kind>(k));
  }
}

bool Natives::copy_native(Kind k) {
  if (!(copy_checked_ >> k & 1)) {
    PyObject* cls = cls_of(k);
    py::object fn = velk::getattr(g->copy_module, VELK_STR("copy"));
    copy_native_[k] = intact(k) && fn.ptr() == g->copy_fn && !in_table(g->copy_dispatch, cls) &&
                      !in_table(g->copyreg_table, cls);
    copy_checked_ |= std::uint32_t{1} << k;
  }
  return copy_native_[k];
}

void Natives::check(Kind k) const {
  intact_[k] = g->guards[k]->intact();
  checked_ |= std::uint32_t{1} << k;
}

int Natives::lookup(PyTypeObject* t) const {
  int found = -1;
  for (int k = 0; k < kKindCount; ++k) {
    if (reinterpret_cast<PyObject*>(t) == cls_of(static_cast<Kind>(k))) {
      found = k;
      break;
    }
  }
  last_type_ = t;
  last_class_ = found;
  return found;
}

bool read_attrs(PyObject* obj, const std::vector<PyObject*>& names, PyObject** vals) {
  // The instance dict, as __dict__ gives it (made from the instance's inline
  // attributes the first time, where the interpreter keeps them so); the
  // instance keeps it, so the values read stay valid while no Python code
  // runs.
  PyObject* dict = PyObject_GenericGetDict(obj, nullptr);
  if (!dict) {
    PyErr_Clear();
    return false;
  }
  Py_DECREF(dict);
  const Py_ssize_t n = static_cast<Py_ssize_t>(names.size());
  if (!PyDict_CheckExact(dict) || PyDict_GET_SIZE(dict) != n) return false;
  Py_ssize_t pos = 0, i = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    Py_ssize_t j = i;
    if (j >= n || names[j] != key) {
      for (j = 0; j < n && names[j] != key; ++j) {
      }
      if (j == n) return false;  // a key of another name (or an equal, non-interned one)
    }
    vals[j] = value;
    ++i;
  }
  return true;
}

const std::vector<PyObject*>& kind_attrs(Kind k) { return g->attrs[k]; }

py::object Natives::make(Kind k, std::initializer_list<py::handle> fields) const {
  const std::vector<PyObject*>& attrs = g->attrs[k];
  if (bound_[k] && intact(k)) {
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
  PyObject* cls = module_global(g->names[k]);
  return velk::steal(PyObject_Vectorcall(cls, stack, 0, g->kwnames[k]));
}

py::object Natives::copy(py::handle obj) {
  int k = kind(obj.ptr());
  if (k >= 0 && copy_native(static_cast<Kind>(k))) {
    // copy.copy's result for these classes: a new instance whose attributes
    // are the same entries, set in the same order.  The source's attributes
    // are read as its __dict__ (what copy.copy reads too); the copy's own are
    // set through the generic setattr, so that it keeps them inline where
    // the interpreter does.
    py::object dict = velk::steal(PyObject_GenericGetDict(obj.ptr(), nullptr));
    bool names = PyDict_CheckExact(dict.ptr());
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    while (names && PyDict_Next(dict.ptr(), &pos, &key, &value)) names = PyUnicode_CheckExact(key);
    if (names) {  // attribute names only: setattr takes them as they are
      auto* type = Py_TYPE(obj.ptr());
      py::object dup = velk::steal(type->tp_new(type, g->empty, nullptr));
      pos = 0;
      while (PyDict_Next(dict.ptr(), &pos, &key, &value))
        if (PyObject_GenericSetAttr(dup.ptr(), key, value) < 0) velk::throw_error();
      return dup;
    }
  }
  py::object dup = velk::call(velk::getattr(g->copy_module, VELK_STR("copy")), {obj});
  revalidate();  // the copy ran Python code
  return dup;
}

}  // namespace cadrel
