// velkdriver.compiler.assembler: the module body.  It creates the error class,
// the metaclass with its registry and tables, and then, through the
// metaclass, the base class, the two line markers and the instruction
// classes, each registered as it is created.
#include "asm.hpp"

using namespace asmb;

// One registry for the whole process: the function-local static is built on the first call, and
// every later call returns that same object.
velk::Registry& asmb::registry() {
  static velk::Registry r;
  return r;
}

namespace {

// Factory for a class-level value: each call returns a new empty dict, and both abi_map and
// jump_symbol are built with it.
py::object new_dict(velk::ModuleBuilder&) { return py::dict(); }

// Releases the py::object's reference and returns the bare pointer, so the object stays alive
// after o goes out of scope; the receiver owns that one reference from then on.
PyObject* keep(py::object o) { return o.release().ptr(); }

// Register name to number: %A0-%A7 give 0-7, the eight named registers give 8-15 in list order,
// and %A8-%A15 give 16-23. These are the same numbers register_id in table.cpp gives; for i = 10
// the key is "%A10" and the value is 8 + 10 = 18.
py::dict register_table() {
  py::dict d;
  for (int i = 0; i < 8; ++i) d[py::str("%A" + std::to_string(i))] = i;
  const char* named[] = {"%S0", "%PCD", "%PDL", "%PAL", "%WS", "%WL", "%WP", "%WA"};
  for (int i = 0; i < 8; ++i) d[py::str(named[i])] = 8 + i;
  for (int i = 8; i < 16; ++i) d[py::str("%A" + std::to_string(i))] = 8 + i;
  return d;
}

// Event name to mask: !E0-!E15 give 1 << i, so "!E5" maps to 32. !DRED, !PLED and !EVTG give 1, 2
// and 4, the same bits as !E0-!E2, matching event_mask in table.cpp.
py::dict event_table() {
  py::dict d;
  for (int i = 0; i < 16; ++i) d[py::str("!E" + std::to_string(i))] = 1 << i;
  d["!DRED"] = 1;
  d["!PLED"] = 2;
  d["!EVTG"] = 4;
  return d;
}

}  // namespace

// Module initialisation. The imports and lookups come first, so every g field holds its reference
// before any class is built. The class definitions are then gathered into def and built by the
// single assemble call at the end.
VELK_MODULE(assembler, m) {
  velk::ModuleBuilder b(m);
  py::module_ st = py::module_::import("struct");
  py::module_ inspect = py::module_::import("inspect");
  // struct, inspect, array and typing.Dict are also reachable as attributes of this module.
  m.attr("struct") = st;
  m.attr("inspect") = inspect;
  m.attr("array") = py::module_::import("array");
  m.attr("Dict") = py::module_::import("typing").attr("Dict");
  // Each reference kept here is released from its py::object by keep and stays held for the life
  // of the process.
  g.struct_pack = keep(st.attr("pack"));
  g.struct_error = keep(st.attr("error"));
  g.signature = keep(inspect.attr("signature"));
  // type.__new__, read from the builtin type object itself.
  g.type_new = keep(py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyType_Type)).attr("__new__"));
  g.reg_table = keep(register_table());
  g.event_table = keep(event_table());

  velk::ModuleDef def;
  def.has_exports = false;  // the module has no __all__
  def.doc =
      "The assembler: assembly program text to the instrument's machine words.\n"
      "\n"
      "Abi.compile(program) returns the machine word stream, 64-bit little-endian\n"
      "words, for the program text of the IR translator\n"
      "(velkdriver.orvane._translate) or text written by hand.  One line is one\n"
      "instruction (a mnemonic and its operands, separated by blanks or commas),\n"
      "a label (\".name\") or a comment (\"#...\").  Each mnemonic has its\n"
      "instruction class (NopAbi, MoviAbi, PlyiAbi, ...), built on BaseAbi and\n"
      "registered through the metaclass Abi; errors in the text raise\n"
      "AsmSyntaxError.  Start with Abi.compile; help(BaseAbi) says how to read\n"
      "an instruction class's docstring, such as help(AddiAbi).";
  // AsmSyntaxError derives from SyntaxError, so an except SyntaxError clause also catches it.
  def.classes.push_back({"AsmSyntaxError", {"builtins.SyntaxError"}, {}});
  def.classes.back().doc =
      "Error in assembly program text; the message begins \"in line <n>\".\n"
      "\n"
      "Line numbers count from 0 over the program with its three header lines in\n"
      "front, so the caller's first line is line 3.";
  // Abi derives from type, which makes it a metaclass. Its values become class attributes: two
  // dicts, the comment and label markers, and the header lines.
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
      velk::classmethod("add_header", "cls, program", abi_add_header,
                        "program with the header lines in front, joined by line ends."),
      velk::classmethod("compile", "cls, program", abi_compile,
                        "Assembles program, the whole assembly program text, into machine words.\n"
                        "\n"
                        "The three header lines (\"caps 1 %PCD\", \"caps 2 %PDL\", \"caps 4 %PAL\") go in\n"
                        "front.  Pass 1 gives each instruction line its word address and each label\n"
                        "(\".name\") the address of the next instruction; pass 2 packs every\n"
                        "instruction.  Returns bytes: the 64-bit little-endian words of every\n"
                        "instruction line in order, header first (24 bytes), nothing for comment\n"
                        "and label lines.  A program address \"$N\" (as the IR translator writes it)\n"
                        "means word N after the header.  Raises AsmSyntaxError for an unknown\n"
                        "mnemonic, a missing or malformed operand or a value that does not fit its\n"
                        "field.  jump_symbol is cleared first and then holds this program's labels\n"
                        "and \"$\" addresses (see Abi); a compile that raises leaves those it had\n"
                        "entered."),
      velk::classmethod("parse", "cls, raw_line: str, line_num=0", abi_parse,
                        "One line as an instruction object: CommentFlag, SectionFlag (a label) or\n"
                        "an instance of the mnemonic's class; AsmSyntaxError for an unknown\n"
                        "mnemonic."),
  }});
  def.classes.back().doc =
      "The assembler: metaclass of the instruction classes, and the translation\n"
      "of program text into machine words.\n"
      "\n"
      "Every class made with this metaclass is registered in abi_map under its\n"
      "lower-cased mnemonic; a mnemonic registered twice raises RuntimeError.\n"
      "Abi.compile(program) assembles a whole program; Abi.parse(line) reads one\n"
      "line.\n"
      "\n"
      "jump_symbol holds the labels and addresses of the program compiled last:\n"
      "each Abi.compile clears it first.  Its keys are each label, lower-cased\n"
      "with its \".\" (\".loop\"), and \"$<n>\" for the word address n at which each\n"
      "instruction or label line begins (none for the later words of a\n"
      "multi-word instruction); each maps to its word address.  Word addresses\n"
      "count from the first header word: the three header lines are words 0-2,\n"
      "so an operand \"$0\", as the IR translator writes the program's first\n"
      "word, looks up \"$3\" and assembles as 3.  For example, after\n"
      "Abi.compile(\".Loop\\nnop\\njali $0\") it is\n"
      "{'$0': 0, '$1': 1, '$2': 2, '$3': 3, '.loop': 3, '$4': 4}.";
  // The base class, the two line markers and the instruction classes are
  // created through Abi, in the instruction table's order.
  add_classes(def.classes);
  // Creation order: the error class first, then Abi, which every instruction class names as its
  // metaclass. add_class_names then appends each row's class name in table order.
  def.order = {"AsmSyntaxError", "Abi"};
  add_class_names(def.order);
  // Runs once the classes exist. It keeps a new reference to Abi.parse in g.parse, then lets
  // finish_specs read every instruction class back from the module.
  def.finish = [](velk::ModuleBuilder& b) {
    PyObject* parse = velk::type_lookup(reinterpret_cast<PyTypeObject*>(ASM_CLASS("Abi")), VELK_STR("parse"));
    g.parse = Py_NewRef(parse);
    finish_specs(b.module());
  };
  // Builds the module from def through the process-wide registry.
  registry().assemble(b, def);
}
