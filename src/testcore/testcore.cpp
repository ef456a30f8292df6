// velkdriver._testcore: drives the core's mechanisms from tests.  Nothing of
// the toolchain uses it; it exists so that module assembly, annotations,
// table rows, the iterator type, family membership, the registries and
// console output are tested on their own, apart from any module's rules; and
// so that the portable helpers' fallbacks are checked on every build.
#include "testcore.hpp"

#include <velk/family.hpp>
#include <velk/guard.hpp>
#include <velk/iterator.hpp>
#include <velk/module.hpp>

#include <deque>
#include <string>
#include <vector>

namespace {

using velk::Args;

velk::Registry& registry() {
  static velk::Registry r;
  return r;
}

// assemble(name, classes, order, exports): a fresh module object (or the
// module passed as `name`) built from
// trivial class tables [(class name, [base names])] with the given order and
// export list, or the error the core refuses it with.
py::object assemble(Args& a) {
  py::object module = PyModule_Check(a[0].ptr()) ? py::reinterpret_borrow<py::object>(a[0])
                                                 : py::module_::import("types").attr("ModuleType")(a[0]);
  // The names must outlive the tables: keep them in process-lived storage
  // (a deque never moves what it holds, so each c_str() stays valid).
  static auto* texts = new std::deque<std::string>();
  auto keep = [&](py::handle s) {
    texts->push_back(py::str(s));
    return texts->back().c_str();
  };
  velk::ModuleDef def;
  for (py::handle item : a[1]) {
    py::tuple t = py::reinterpret_borrow<py::tuple>(item);
    velk::ClassDef c{keep(t[0]), {}, {}};
    for (py::handle base : t[1]) c.bases.push_back(keep(base));
    def.classes.push_back(c);
  }
  for (py::handle n : a[2]) def.order.push_back(keep(n));
  for (py::handle n : a[3]) def.exports.push_back(keep(n));
  velk::ModuleBuilder b(py::reinterpret_borrow<py::module_>(module));
  auto* r = new velk::Registry();  // a registry lives as long as the process
  r->assemble(b, def);
  return module;
}

// Rows: one body serving every method of a table, each reading its own row.
struct Greeting {
  const char* text;
  long times;
};
const Greeting kGreetings[] = {{"hello", 1}, {"hi", 3}};

py::object greet(Args& a) {
  const Greeting& g = a.row<Greeting>();
  std::string out;
  for (long i = 0; i < g.times; ++i) out += g.text;
  return py::str(out);
}

// countdown(n): yields n, n-1, ..., 1 and returns "done".  A value sent in
// (not None) restarts the count from it; a ValueError thrown in is handled by
// yielding -1; any other exception ends the iteration.
class Countdown : public velk::Coroutine {
 public:
  explicit Countdown(long n) : n_(n) {}
  bool resume(py::handle sent, py::object& out) override {
    if (!sent.is_none()) {
      py::object i = velk::steal(PyNumber_Index(sent.ptr()));
      n_ = PyLong_AsLong(i.ptr());
      if (n_ == -1 && PyErr_Occurred()) velk::throw_error();
    }
    if (n_ <= 0) {
      out = py::str("done");
      return false;
    }
    out = py::int_(n_--);
    return true;
  }
  bool thrown(py::handle exc, py::object& out) override {
    if (PyErr_GivenExceptionMatches(exc.ptr(), PyExc_ValueError)) {
      out = py::int_(-1);
      return true;
    }
    return velk::Coroutine::thrown(exc, out);
  }

 private:
  long n_;
};

py::object countdown(Args& a) {
  return velk::make_iterator(std::make_unique<Countdown>(py::cast<long>(a[0])), "countdown");
}

// members(items, base): [isinstance(item, base) for item in items], one walk.
py::object members(Args& a) {
  velk::Family fam(a[1]);
  py::list out;
  for (py::handle item : a[0]) out.append(py::bool_(fam.contains(item)));
  return out;
}

// member_bits(items, bases): [bit mask of isinstance(item, base) per base], one walk.
py::object member_bits(Args& a) {
  std::vector<py::handle> bases;
  for (py::handle b : a[1]) bases.push_back(b);
  if (bases.size() != 3) velk::raise(PyExc_ValueError, "member_bits() takes three bases");
  velk::Families fam{bases[0], bases[1], bases[2]};
  py::list out;
  for (py::handle item : a[0]) out.append(py::int_(fam.of(item)));
  return out;
}

py::object say(Args& a) {
  velk::print({a[0], a[1]});
  return py::none();
}

// same_body(f, g): both are native functions running the same C++ body.
py::object same_body(Args& a) {
  const velk::Function* f = velk::Function::from(a[0].ptr());
  return py::bool_(f && velk::Function::runs(a[1].ptr(), f->body));
}

py::object is_native(Args& a) { return py::bool_(velk::Function::from(a[0].ptr()) != nullptr); }

// as_built(module name, cls): the module's registry's verdict on cls.
// unpack(value, n): the n items, as `a, b, ... = value` gives them.
py::object unpack(Args& a) {
  const long n = PyLong_AsLong(a[1].ptr());
  if (n < 0) velk::raise(PyExc_ValueError, "n >= 0");
  py::list out;
  for (py::object& item : velk::unpack(a[0], static_cast<std::size_t>(n))) out.append(item);
  return std::move(out);
}

py::object as_built(Args& a) {
  std::string name = py::str(a[0]);
  py::module_::import(name.c_str());
  const velk::Registry* r = velk::find_registry(name.c_str());
  if (!r) velk::raise(PyExc_LookupError, "no registry for " + name);
  if (!PyType_Check(a[1].ptr())) velk::raise(PyExc_TypeError, "as_built() needs a class");
  return py::bool_(r->as_built(reinterpret_cast<PyTypeObject*>(a[1].ptr())));
}

// copy_plain(obj): the core's plain copy, or None where it asks for the
// protocol.
py::object copy_plain(Args& a) {
  py::object dup = velk::copy_plain(a[0].ptr());
  return dup ? dup : py::none();
}

// own_body(obj, name, f): whether obj.name() would run f's body, as the
// core's native-method test answers it.
py::object own_body(Args& a) {
  const velk::Function* f = velk::Function::from(a[2].ptr());
  if (!f) velk::raise(PyExc_TypeError, "own_body() needs a native function");
  return py::bool_(velk::own_method(a[0], a[1].ptr()) == f->body);
}

// Chain.up(self): super().up(), the core's cooperative call.
py::object chain_up(Args& a) { return a.call_next(VELK_STR("up")); }

py::object annotated_run(Args& a) { return py::reinterpret_borrow<py::object>(a[1]); }

// The arguments as bound: every named parameter in order, then *args and
// **kwargs, for the binding tests to compare with a Python function's.
py::object echo_bound(Args& a) {
  const auto n = static_cast<Py_ssize_t>(a.function().sig->params.size());
  py::tuple out(n + 2);
  for (Py_ssize_t i = 0; i < n; ++i) out[i] = a[i];
  out[n] = a.varargs();
  out[n + 1] = a.kwargs();
  return std::move(out);
}

}  // namespace

VELK_MODULE(_testcore, m) {
  velk::ModuleBuilder b(m);
  velk::ModuleDef def;
  def.functions = {
      {"assemble", "name, classes, order, exports", assemble},
      {"countdown", "n", countdown},
      {"members", "items, base", members},
      {"member_bits", "items, bases", member_bits},
      {"say", "first, second", say},
      {"same_body", "f, g", same_body},
      {"is_native", "f", is_native},
      {"as_built", "module_name, cls", as_built},
      {"unpack", "value, n", unpack},
      {"copy_plain", "obj", copy_plain},
      {"own_body", "obj, name, f", own_body},
  };
  def.classes.push_back(
      {"Annotated",
       {},
       {
           velk::method("run", "self, ir_list: list, kernel: 'Kernel' = None, *args: int, "
                               "flag: Dict[str, Tuple[int, int]] = {'a': (1, 2)}, **kwargs: Any "
                               "-> Tuple[list, list]",
                        annotated_run),
           velk::method("plain", "self, x", annotated_run),
           velk::with_row(velk::method("hello", "self", greet), &kGreetings[0]),
           velk::with_row(velk::method("hi", "self", greet), &kGreetings[1]),
       }});
  def.classes.push_back({"Binder",
                         {},
                         {
                             velk::method("only_self", "self", echo_bound),
                             velk::method("defaults", "self, a, b=2", echo_bound),
                             velk::method("forwarding", "self, a, b=2, **kwargs", echo_bound),
                             velk::method("collecting", "self, *args, **kwargs", echo_bound),
                             velk::method("marked", "self, a, /, b, *, c, d=4", echo_bound),
                             velk::method("keywords", "self, **kwargs", echo_bound),
                             velk::property("getter", echo_bound),
                         }});
  def.classes.push_back({"Chain", {}, {velk::method("up", "self", chain_up)}});
  def.order = {"assemble", "countdown", "members", "member_bits", "say", "same_body", "is_native", "as_built",
               "unpack", "copy_plain", "own_body", "Annotated", "Binder", "Chain"};
  testcore::add_portable_functions(def);
  testcore::add_error_functions(def);
  def.exports = {"Annotated"};
  registry().assemble(b, def);
}
