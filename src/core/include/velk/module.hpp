// velk/module.hpp — assembling a module from its tables, and the per-module
// registry of what it built.
//
// A module's init function binds its imported names (and, where its body has
// them, the configuration table and other names that come before its
// definitions), then hands the core one ModuleDef: the class tables, the
// module-level functions and values, the definition order and the export
// list.  The core checks the three lists against each other before it builds
// anything, so a table left out of the order, an order entry without a
// definition or an export that names nothing stops the import with a message
// naming it; then it binds `__all__`, builds every definition in order and
// fills the module's Registry.
//
//   velk::ModuleDef def;
//   add_core_classes(def.classes);              // tables, in any order
//   def.functions.push_back({"count_nops", "ir_list", count_nops});
//   def.order = {"AssemblyError", "GenTagMixin", "count_nops", ...};
//   def.exports = {"AssemblyError", "orv_config", ...};
//   registry().assemble(b, def);
//
// Bodies reach the module's classes as built (not the module attributes, which
// a caller may rebind) through the registry:
//
//   #define IR_CLASS(name) VELK_CLASS(::ir::registry(), name)
#pragma once

#include <velk/core.hpp>

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

// The module's entry point: PYBIND11_MODULE(name, m) as the binding library
// makes it, with two differences (velk::exec_module):
//  - an error raised while the module loads reaches the importer as it is,
//    the way an error in a module body does (the library's own entry wraps
//    it in ImportError("initialization failed"));
//  - the module is built once per process: importing it again (after its
//    entry in sys.modules was removed, or through importlib.reload) gives a
//    module holding the objects first built, as the interpreter does for an
//    extension module without per-module state.
#define VELK_MODULE(name, variable)                                          \
  PYBIND11_MODULE_PYINIT(name)                                               \
  static void velk_init_##name(::pybind11::module_&);                        \
  int pybind11_exec_##name(PyObject* pm) {                                   \
    static ::velk::ModuleOnce once;                                          \
    return ::velk::exec_module(pm, velk_init_##name, once);                  \
  }                                                                          \
  void velk_init_##name(::pybind11::module_& variable)

namespace velk {

// A module-level function with a native body.  Its owner is the module, so
// `a.owner()` is the module object; `row` is handed to the body as Args::row().
struct FunctionDef {
  const char* name = nullptr;
  const char* sig = nullptr;   // parameter text, annotations included
  Body body = nullptr;
  const char* doc = nullptr;
  const void* row = nullptr;
};

// A module-level name bound to any object (a table, a constant, an alias).
struct ValueDef {
  const char* name = nullptr;
  std::function<py::object(ModuleBuilder&)> make;
};

struct ModuleDef {
  std::vector<ClassDef> classes;       // in any order
  std::vector<FunctionDef> functions;  // in any order
  std::vector<ValueDef> values;        // in any order
  // Definition order: every class, function and value above exactly once.
  std::vector<const char*> order;
  // __all__, in its own order.  Each name must be bound once the module is
  // built: a definition above, or a name bound before assembly (orv_config).
  std::vector<const char*> exports;
  bool has_exports = true;             // false: the module has no __all__
  // The module's docstring, bound as __doc__ before its definitions, as a
  // module body's docstring is; null leaves __doc__ None.
  const char* doc = nullptr;
  // Runs once every definition is built, before the registry records the
  // classes as built (handles cached by the module's bodies, late class
  // attributes).
  std::function<void(ModuleBuilder&)> finish;
};

// What one module built: its module object and its classes as created.  One
// per module, living as long as the process.
// What exec_module keeps of a module between imports (strong references,
// for the process: the module's registry and native bodies read the first
// module's names).
struct ModuleOnce {
  PyObject* module = nullptr;  // the module first built
  PyObject* names = nullptr;   // its namespace as that load left it
};

VELK_API int exec_module(PyObject* pm, void (*init)(py::module_&), ModuleOnce& once) noexcept;

class VELK_API Registry {
 public:
  // Checks `def`, binds __all__ and builds every definition in order.  Raises
  // SystemError naming the first inconsistency, before anything is built.
  void assemble(ModuleBuilder& b, const ModuleDef& def);

  PyObject* module() const { return module_; }
  const std::string& name() const { return name_; }
  // A class of the module as built (borrowed; SystemError for an unknown name).
  PyObject* cls(const char* name) const;
  PyTypeObject* type(const char* name) const {
    return reinterpret_cast<PyTypeObject*>(cls(name));
  }
  // A module-level name as it is bound now (NameError when unbound).
  // Borrowed from the module's dict: hold it before anything that may run
  // Python code, which may rebind the name and release the object.
  PyObject* global(PyObject* name) const;
  // global_config[key] as the module binds it now (KeyError when absent).
  py::object config(PyObject* key) const;

  // True when `t` is one of this module's classes and neither it nor any
  // class of its MRO has changed since the module built it: no attribute of
  // theirs added, removed or rebound.  Then the behaviour of t's instances
  // (apart from what their own instance dicts hold) is the module's own, and
  // a hot path may compute it natively.  One dict probe per member of the
  // MRO's classes: callers ask once per type per walk.
  bool as_built(PyTypeObject* t) const;

 private:
  struct Snapshot {
    PyObject* cls;                                  // strong
    Py_ssize_t size;                                // len(cls.__dict__)
    std::vector<std::pair<PyObject*, PyObject*>> items;  // strong
  };
  void record(PyObject* cls);
  bool unchanged(PyObject* cls) const;

  PyObject* module_ = nullptr;
  std::string name_;
  std::unordered_map<std::string, PyObject*> classes_;
  std::unordered_set<PyObject*> own_;
  std::unordered_map<PyObject*, Snapshot> snapshots_;
};

// An optional dependency, as a module body imports it:
//   try: import <module> as <as_name> ... except ImportError: ...
// Binds the module under `as_name` and returns true; returns false when the
// import raises ImportError (or a subclass); any other error propagates.
VELK_API bool import_optional(ModuleBuilder& b, const char* module, const char* as_name);

// `from <module> import *` for a module with `__all__`: binds each name
// it lists, in its order, and returns the module.
VELK_API py::module_ import_star(ModuleBuilder& b, const char* module);

// The registry of a loaded module by its full name ("velkdriver.orvane._ir"),
// or null when that module has not been assembled in this process.  Import
// the module first.
VELK_API const Registry* find_registry(const char* module_name);

// A class of the module as built, looked up once per call site.  `registry`
// is an expression that needs no capture (a function call such as
// ::ir::registry()).
#define VELK_CLASS(registry, name)                          \
  ([]() -> PyObject* {                                      \
    static PyObject* const c_ = (registry).cls(name);       \
    return c_;                                              \
  }())

}  // namespace velk
