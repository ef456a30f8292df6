// Module assembly and the per-module registry (see velk/module.hpp).
#include <velk/module.hpp>

namespace velk {

namespace {

// Created on first use and never deleted; it maps a module's name to the registry that assembled
// it. assemble() adds the entry only as its last step.
std::unordered_map<std::string, const Registry*>& all_registries() {
  static auto* m = new std::unordered_map<std::string, const Registry*>();
  return *m;
}

// Raises SystemError with the module name in front, for example "mod: 'x' is defined twice".
[[noreturn]] void refuse(const std::string& module, const std::string& what) {
  raise(PyExc_SystemError, module + ": " + what);
}

}  // namespace

// Binds the imported module under `as_name` and returns true. Only an ImportError, including
// subclasses such as ModuleNotFoundError, is cleared and gives false; any other import error
// propagates.
bool import_optional(ModuleBuilder& b, const char* module, const char* as_name) {
  PyObject* m = PyImport_ImportModule(module);
  if (m) {
    b.set(as_name, py::reinterpret_steal<py::object>(m));
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_error();
  PyErr_Clear();
  return false;
}

// Copies each name listed in the source's __all__ onto the builder's module. The lookup raises if
// the source has no __all__.
py::module_ import_star(ModuleBuilder& b, const char* module) {
  py::module_ source = py::module_::import(module);
  for (py::handle name : py::iter(source.attr("__all__"))) b.module().attr(name) = source.attr(name);
  return source;
}

// Returns null until a module of that name has finished assemble(), since the entry is written
// only after everything else succeeded.
const Registry* find_registry(const char* module_name) {
  auto& m = all_registries();
  auto it = m.find(module_name);
  return it == m.end() ? nullptr : it->second;
}

// All checks run before the module is touched: each name is defined once across classes, functions
// and values; the order lists only defined names, each once; every definition has a place; every
// export exists. module_ stays null while a refusal is possible, so such a refusal does not trip
// the reload guard above.
void Registry::assemble(ModuleBuilder& b, const ModuleDef& def) {
  const std::string& mod = b.module_name();
  // A load that raised after its registry was filled cannot be repeated.
  if (module_) raise(PyExc_ImportError, mod + " cannot be loaded again after its first load failed");
  // Every definition by name, and every name of the order placed once.
  enum Kind { kClass, kFunction, kValue };
  // `index` points into the vector its kind names; `placed` records that the order already listed
  // the name.
  struct Entry { Kind kind; size_t index; bool placed; };
  std::unordered_map<std::string, Entry> defs;
  auto define = [&](const char* name, Kind k, size_t i) {
    if (!defs.emplace(name, Entry{k, i, false}).second)
      refuse(mod, std::string("'") + name + "' is defined twice");
  };
  for (size_t i = 0; i < def.classes.size(); ++i) define(def.classes[i].name, kClass, i);
  for (size_t i = 0; i < def.functions.size(); ++i) define(def.functions[i].name, kFunction, i);
  for (size_t i = 0; i < def.values.size(); ++i) define(def.values[i].name, kValue, i);
  // Example: order {"A", "A"}. The first "A" sets placed, so the second hits the "twice in the
  // definition order" refusal.
  for (const char* n : def.order) {
    auto it = defs.find(n);
    if (it == defs.end())
      refuse(mod, std::string("'") + n + "' is in the definition order but has no definition");
    if (it->second.placed) refuse(mod, std::string("'") + n + "' is twice in the definition order");
    it->second.placed = true;
  }
  // defs[] cannot insert here: define() already added every class, function and value name.
  for (auto& d : def.classes)
    if (!defs[d.name].placed)
      refuse(mod, std::string("class '") + d.name + "' has a table but no place in the definition order");
  for (auto& f : def.functions)
    if (!defs[f.name].placed)
      refuse(mod, std::string("function '") + f.name + "' has no place in the definition order");
  for (auto& v : def.values)
    if (!defs[v.name].placed)
      refuse(mod, std::string("value '") + v.name + "' has no place in the definition order");
  py::module_& m = b.module();
  // hasattr lets exports name attributes bound before assembly, such as those copied by
  // import_star().
  for (const char* n : def.exports)
    if (!defs.count(n) && !py::hasattr(m, n))
      refuse(mod, std::string("__all__ names '") + n + "', which the module does not define");

  // From here on a failure leaves module_ set, so calling assemble() again raises ImportError
  // instead of rebuilding.
  module_ = m.ptr();
  name_ = mod;
  if (def.doc) m.attr("__doc__") = py::str(def.doc);
  if (def.has_exports) {
    py::list exports;
    for (const char* n : def.exports) exports.append(py::str(n));
    m.attr("__all__") = exports;
  }
  // Items are created in the listed order. Each class pointer keeps the reference released from
  // add_class and is also marked as built by this registry in own_.
  for (const char* n : def.order) {
    const Entry& e = defs[n];
    switch (e.kind) {
      case kClass:
        classes_[n] = b.add_class(def.classes[e.index]).release().ptr();
        own_.insert(classes_[n]);
        break;
      case kFunction: {
        const FunctionDef& f = def.functions[e.index];
        b.add_function(f.name, f.sig, f.body, f.doc, f.row);
        break;
      }
      case kValue:
        b.set(n, def.values[e.index].make(b));
        break;
    }
  }
  // finish runs before the snapshots, so whatever it changes in class dicts counts as the built
  // state.
  if (def.finish) def.finish(b);
  // Every class on each built class's MRO is snapshotted, bases from other modules included;
  // record() skips static types.
  for (auto& c : classes_) {
    PyTypeObject* t = reinterpret_cast<PyTypeObject*>(c.second);
    PyObject* mro = t->tp_mro;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) record(PyTuple_GET_ITEM(mro, i));
  }
  all_registries()[mod] = this;
}

// Holds strong references to the class and to every key and value of its dict, so unchanged() can
// compare by identity. A class already recorded keeps its first snapshot.
void Registry::record(PyObject* cls) {
  if (snapshots_.count(cls)) return;
  PyTypeObject* t = reinterpret_cast<PyTypeObject*>(cls);
  // Built-in static types cannot be changed from Python.
  if (!PyType_HasFeature(t, Py_TPFLAGS_HEAPTYPE)) return;
  PyObject* dict = t->tp_dict;  // heap types own theirs; unchanged() reads the same dict
  Snapshot s{Py_NewRef(cls), PyDict_GET_SIZE(dict), {}};
  Py_ssize_t pos = 0;
  PyObject *key, *value;
  while (PyDict_Next(dict, &pos, &key, &value)) s.items.emplace_back(Py_NewRef(key), Py_NewRef(value));
  snapshots_.emplace(cls, std::move(s));
}

// A class without a snapshot counts as unchanged only when it is a static type. Otherwise the
// sizes must match and each key must still map to the identical object. Example: snapshot size 10,
// dict now 11 holding an empty __slotnames__ list, so size becomes 10 and the items are compared.
bool Registry::unchanged(PyObject* cls) const {
  auto it = snapshots_.find(cls);
  if (it == snapshots_.end())
    return !PyType_HasFeature(reinterpret_cast<PyTypeObject*>(cls), Py_TPFLAGS_HEAPTYPE);
  const Snapshot& s = it->second;
  PyObject* dict = reinterpret_cast<PyTypeObject*>(cls)->tp_dict;  // heap types own theirs
  Py_ssize_t size = PyDict_GET_SIZE(dict);
  if (size == s.size + 1) {
    // copy.copy() and pickling cache the class's slot names in its dict; an
    // empty list there (no slots) changes nothing about the instances.
    PyObject* names = PyDict_GetItemWithError(dict, VELK_STR("__slotnames__"));
    if (!names && PyErr_Occurred()) throw_error();
    if (names && PyList_CheckExact(names) && PyList_GET_SIZE(names) == 0) --size;
  }
  if (size != s.size) return false;
  for (auto& kv : s.items) {
    PyObject* now = PyDict_GetItemWithError(dict, kv.first);
    if (now != kv.second) {
      if (!now && PyErr_Occurred()) throw_error();
      return false;
    }
  }
  return true;
}

// True only for a class this registry created whose every MRO entry still matches its snapshot.
bool Registry::as_built(PyTypeObject* t) const {
  if (!own_.count(reinterpret_cast<PyObject*>(t))) return false;
  PyObject* mro = t->tp_mro;
  for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i)
    if (!unchanged(PyTuple_GET_ITEM(mro, i))) return false;
  return true;
}

// Returns a borrowed pointer owned by classes_; an unknown name raises SystemError.
PyObject* Registry::cls(const char* name) const {
  auto it = classes_.find(name);
  if (it == classes_.end()) raise(PyExc_SystemError, name_ + " has no class " + name);
  return it->second;
}

// Returns a borrowed reference from the module dict; a missing name raises NameError the way the
// interpreter words it.
PyObject* Registry::global(PyObject* name) const {
  PyObject* d = PyModule_GetDict(module_);
  PyObject* v = PyDict_GetItemWithError(d, name);
  if (!v) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_error();
  }
  return v;
}

// An exact dict is read directly, with KeyError when absent; any other mapping goes through its
// own __getitem__.
py::object Registry::config(PyObject* key) const {
  // Held while it is looked in: a key's __eq__ may rebind global_config.
  py::object table = borrow(global(VELK_STR("global_config")));
  if (PyDict_CheckExact(table.ptr())) {
    PyObject* v = PyDict_GetItemWithError(table.ptr(), key);
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (!PyErr_Occurred()) PyErr_SetObject(PyExc_KeyError, key);
    throw_error();
  }
  return steal(PyObject_GetItem(table.ptr(), key));
}

// The first call runs init and keeps a copy of the module dict; once is filled only after init
// succeeds. Later calls for another module object copy those names instead of running init again.
// C++ exceptions become the current Python error and -1.
int exec_module(PyObject* pm, void (*init)(py::module_&), ModuleOnce& once) noexcept {
  try {
    if (once.module) {
      // Loaded before: the names the first load bound, except what the
      // import system sets for this module object.
      PyObject* dict = PyModule_GetDict(pm);
      PyObject *key, *value;
      Py_ssize_t pos = 0;
      while (PyDict_Next(once.names, &pos, &key, &value)) {
        int own = 0;
        // These names are skipped so the new module object keeps the values the import system gave
        // it.
        for (const char* n : {"__name__", "__loader__", "__package__", "__spec__", "__file__", "__cached__"})
          if (PyUnicode_CompareWithASCIIString(key, n) == 0) own = 1;
        if (!own && PyDict_SetItem(dict, key, value) < 0) throw_error();
      }
      return 0;
    }
    auto m = py::reinterpret_borrow<py::module_>(pm);
    init(m);
    // The copy is taken after init, so it holds every name init bound, and once keeps it alive.
    PyObject* names = PyDict_Copy(PyModule_GetDict(pm));
    if (!names) throw_error();
    once.names = names;
    once.module = Py_NewRef(pm);
    return 0;
  } catch (...) {
    set_error_from_exception();
    return -1;
  }
}

}  // namespace velk
