// Building Python classes from C++ class tables.
#include <velk/core.hpp>

#include <cstring>
#include <memory>
#include <string>

namespace velk {

// Keeps the module and its __name__ as text; that text becomes the __module__ of every class and
// function built here and appears in the class-table error messages.
ModuleBuilder::ModuleBuilder(py::module_ module)
    : module_(std::move(module)), module_name_(py::str(module_.attr("__name__"))) {}

void ModuleBuilder::set(const char* name, py::handle value) { module_.attr(name) = value; }

// A bare name is read from the module being built, so a table can name only classes already added;
// a dotted name such as "pkg.mod.Cls" imports "pkg.mod" and reads its attribute "Cls".
py::object ModuleBuilder::resolve(const char* name) {
  const char* dot = std::strrchr(name, '.');
  if (!dot) {
    PyObject* obj = PyObject_GetAttrString(module_.ptr(), name);
    if (!obj) {
      PyErr_Clear();
      raise(PyExc_SystemError, "class table of " + module_name_ + " names '" + name +
                                   "' before it is defined");
    }
    return py::reinterpret_steal<py::object>(obj);
  }
  std::string modname(name, dot);
  py::module_ m = py::module_::import(modname.c_str());
  return m.attr(dot + 1);
}

// The rule a class statement uses: the winner starts as type, a base whose metaclass the winner
// already derives from changes nothing, a more derived metaclass replaces it, and an unrelated one
// is a conflict. With bases (A, B), A's metaclass M and B's type, M wins.
py::object calculate_metaclass(py::handle bases) {
  PyTypeObject* winner = &PyType_Type;
  for (py::handle b : bases) {
    PyTypeObject* t = Py_TYPE(b.ptr());
    if (PyType_IsSubtype(winner, t)) continue;
    if (PyType_IsSubtype(t, winner)) {
      winner = t;
      continue;
    }
    raise(PyExc_TypeError,
          "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass "
          "of the metaclasses of all its bases");
  }
  return py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(winner));
}

namespace {

// Signatures live as long as the process: the functions of a class table do.
const Signature* keep_signature(const char* text) {
  return new Signature(text);
}

}  // namespace

// Builds the class as a class statement would: resolve the bases, pick the metaclass, take the
// namespace from __prepare__ when the metaclass has one, fill it with the members, call the
// metaclass, then give each native function the new class as its owner.
py::object ModuleBuilder::make_class(const ClassDef& def) {
  py::tuple bases(def.bases.size());
  for (size_t i = 0; i < def.bases.size(); ++i) bases[i] = resolve(def.bases[i]);
  py::object meta = def.metaclass ? resolve(def.metaclass) : calculate_metaclass(bases);
  std::string qualname = def.qualname ? def.qualname : def.name;
  py::str py_name(def.name), py_qualname(qualname), py_module(module_name_);

  py::object ns;
  if (py::hasattr(meta, "__prepare__")) ns = meta.attr("__prepare__")(py_name, bases);
  else ns = py::dict();
  ns["__module__"] = py_module;
  ns["__qualname__"] = py_qualname;
  if (def.doc) ns["__doc__"] = py::str(def.doc);

  // Every function made for this class is kept so that its owner can be set once the class object
  // exists; call_next and Args::owner read it.
  std::vector<py::object> functions;
  auto make_fn = [&](const char* name, Body body, const char* sig, FnKind kind, bool abstract,
                     const char* doc, const void* row) {
    py::str fname(name);
    py::str fqual(qualname + "." + name);
    py::object f = Function::create(body, sig ? keep_signature(sig) : nullptr, kind, fname.ptr(),
                                    fqual.ptr(), py_module.ptr(), doc, row);
    // Marks the function the way abc.abstractmethod would, so an abc metaclass counts it among the
    // abstract methods.
    if (abstract) f.attr("__isabstractmethod__") = py::bool_(true);
    functions.push_back(f);
    return f;
  };

  py::object builtins = py::module_::import("builtins");
  for (const Member& m : def.members) {
    py::object value;
    switch (m.kind) {
      case Member::kMethod: {
        value = make_fn(m.name, m.body, m.sig, FnKind::Method, m.abstract, m.doc, m.row);
        // What a class statement does implicitly for these names.
        if (std::strcmp(m.name, "__new__") == 0) value = builtins.attr("staticmethod")(value);
        else if (std::strcmp(m.name, "__init_subclass__") == 0 ||
                 std::strcmp(m.name, "__class_getitem__") == 0)
          value = builtins.attr("classmethod")(value);
        break;
      }
      case Member::kClassMethod:
        value = builtins.attr("classmethod")(
            make_fn(m.name, m.body, m.sig, FnKind::ClassMethod, m.abstract, m.doc, m.row));
        break;
      case Member::kStaticMethod:
        value = builtins.attr("staticmethod")(
            make_fn(m.name, m.body, m.sig, FnKind::StaticMethod, m.abstract, m.doc, m.row));
        break;
      case Member::kProperty: {
        // The getter's signature is "self" alone, so it gets the single-argument vectorcall; the
        // setter takes "self, value".
        py::object getter = make_fn(m.name, m.body, "self", FnKind::Getter, m.abstract, nullptr, m.row);
        py::object setter = m.setter
                                ? make_fn(m.name, m.setter, "self, value", FnKind::Setter, false, nullptr, m.row)
                                : py::none();
        value = builtins.attr("property")(getter, setter, py::none(),
                                          m.doc ? py::object(py::str(m.doc)) : py::object(py::none()));
        break;
      }
      case Member::kValue:
        // A computed class attribute: the member's callback receives the builder, so it can
        // resolve other names or read the module.
        value = m.value(*this);
        break;
    }
    ns[m.name] = value;
  }

  py::object cls = meta(py_name, bases, ns);
  for (auto& f : functions) {
    auto* fn = reinterpret_cast<Function*>(f.ptr());
    // Replaces any owner set before and holds a reference to the class.
    Py_XSETREF(fn->owner, Py_NewRef(cls.ptr()));
  }
  // A finishing step may return a different object, which is what gets bound and returned.
  if (def.finish) cls = def.finish(*this, cls);
  return cls;
}

// A module-level function: its qualname is its plain name and its owner is the module, so its body
// finds module state through Args::owner().
py::object ModuleBuilder::add_function(const char* name, const char* sig, Body body,
                                       const char* doc, const void* row) {
  py::str fname(name), fmodule(module_name_);
  py::object f = Function::create(body, keep_signature(sig), FnKind::Method, fname.ptr(), fname.ptr(),
                                  fmodule.ptr(), doc, row);
  reinterpret_cast<Function*>(f.ptr())->owner = Py_NewRef(module_.ptr());
  module_.attr(name) = f;
  return f;
}

py::object ModuleBuilder::add_class(const ClassDef& def) {
  py::object cls = make_class(def);
  module_.attr(def.name) = cls;
  return cls;
}

}  // namespace velk
