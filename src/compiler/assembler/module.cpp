// velkdriver.compiler.assembler: the module body.  It creates the error class,
// the metaclass with its registry and tables, and then, through the
// metaclass, the base class, the two line markers and the instruction
// classes, each registered as it is created.
#include "asm.hpp"

using namespace asmb;

velk::Registry& asmb::registry() {
  static velk::Registry r;
  return r;
}

namespace {

py::object new_dict(velk::ModuleBuilder&) { return py::dict(); }

PyObject* keep(py::object o) { return o.release().ptr(); }

py::dict register_table() {
  py::dict d;
  for (int i = 0; i < 8; ++i) d[py::str("%A" + std::to_string(i))] = i;
  const char* named[] = {"%S0", "%PCD", "%PDL", "%PAL", "%WS", "%WL", "%WP", "%WA"};
  for (int i = 0; i < 8; ++i) d[py::str(named[i])] = 8 + i;
  for (int i = 8; i < 16; ++i) d[py::str("%A" + std::to_string(i))] = 8 + i;
  return d;
}

py::dict event_table() {
  py::dict d;
  for (int i = 0; i < 16; ++i) d[py::str("!E" + std::to_string(i))] = 1 << i;
  d["!DRED"] = 1;
  d["!PLED"] = 2;
  d["!EVTG"] = 4;
  return d;
}

}  // namespace

VELK_MODULE(assembler, m) {
  velk::ModuleBuilder b(m);
  py::module_ st = py::module_::import("struct");
  py::module_ inspect = py::module_::import("inspect");
  m.attr("struct") = st;
  m.attr("inspect") = inspect;
  m.attr("array") = py::module_::import("array");
  m.attr("Dict") = py::module_::import("typing").attr("Dict");
  g.struct_pack = keep(st.attr("pack"));
  g.struct_error = keep(st.attr("error"));
  g.signature = keep(inspect.attr("signature"));
  g.type_new = keep(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)).attr("__new__"));
  g.reg_table = keep(register_table());
  g.event_table = keep(event_table());

  velk::ModuleDef def;
  def.has_exports = false;  // the module has no __all__
  def.classes.push_back({"AsmSyntaxError", {"builtins.SyntaxError"}, {}});
  def.classes.push_back({"Abi", {"builtins.type"}, {
      velk::value("abi_map", new_dict),
      velk::value("comment_tag", [](velk::ModuleBuilder&) { return py::str("#"); }),
      velk::value("section_tag", [](velk::ModuleBuilder&) { return py::str("."); }),
      velk::value("jump_symbol", new_dict),
      velk::value("header_instructions", [](velk::ModuleBuilder&) {
        py::list l;
        for (const char* line : {"caps 1 %PCD", "caps 2 %PDL", "caps 4 %PAL"}) l.append(py::str(line));
        return l;
      }),
      velk::method("__new__", "cls, name, bases, namespace: dict", abi_new),
      velk::classmethod("add_header", "cls, program", abi_add_header),
      velk::classmethod("compile", "cls, program", abi_compile),
      velk::classmethod("parse", "cls, raw_line: str, line_num=0", abi_parse),
  }});
  // The base class, the two line markers and the instruction classes are
  // created through Abi, in the instruction table's order.
  add_classes(def.classes);
  def.order = {"AsmSyntaxError", "Abi"};
  add_class_names(def.order);
  def.finish = [](velk::ModuleBuilder& b) {
    PyObject* parse = velk::type_lookup(reinterpret_cast<PyTypeObject*>(ASM_CLASS("Abi")), VELK_STR("parse"));
    g.parse = Py_NewRef(parse);
    finish_specs(b.module());
  };
  registry().assemble(b, def);
}
