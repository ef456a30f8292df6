// The pass driver.  IRPass.run takes a kernel's instruction list through the
// stages the kernel lists in `pass_params`, in four phases -- rules, checkers,
// optimizers, translator -- and hands the checkers' error records to the
// kernel in one call.  It knows a stage only by the one method it calls on
// it, reads `pass_params` and `compile_params` anew where a later step must
// see what an earlier stage changed, and catches nothing: whatever a stage or
// the kernel raises ends the pass and reaches the caller.
#include "trevin.hpp"

#include <velk/guard.hpp>

#include <string>
#include <utility>

namespace trevin {
namespace {

using velk::Args;
using velk::getattr;
using velk::steal;

using velk::borrow;

// The stages of one phase: every class of `classes` (any iterable, read
// once) called with no arguments, all of them before the first one runs.
std::vector<py::object> make_stages(py::handle classes) {
  std::vector<py::object> stages;
  py::object it = steal(PyObject_GetIter(classes.ptr()));
  while (PyObject* cls = PyIter_Next(it.ptr())) {
    py::object owned = steal(cls);
    stages.push_back(steal(PyObject_CallNoArgs(cls)));
  }
  if (PyErr_Occurred()) velk::throw_error();
  return stages;
}

// kernel.pass_params[key], the attribute read anew.
py::object phase_stages(py::handle kernel, PyObject* key) {
  py::object params = getattr(kernel, VELK_STR("pass_params"));
  return steal(PyObject_GetItem(params.ptr(), key));
}

[[noreturn]] void multiple_values(py::handle key) {
  PyErr_Format(PyExc_TypeError, "function() got multiple values for keyword argument '%S'", key.ptr());
  velk::throw_error();
}

// What `**kernel.compile_params, kernel=kernel` passes: a new dict with the
// compile parameters as they are now, and the kernel added.  The messages
// are the ones this call has always given, without a function name.
//
// A dict that iterates as a dict is copied into the empty dict as the
// interpreter copies it there (its own merge, which a key's __eq__ cannot
// make refuse: into an empty dict nothing clashes).  Any other mapping is
// read as ** reads one: its keys() once, then each key checked against the
// keywords so far (a key equal to an earlier one is refused) and read from
// the mapping, each step of which may run the mapping's or the key's code.
py::dict stage_keywords(py::handle kernel) {
  py::object params = getattr(kernel, VELK_STR("compile_params"));
  PyObject* p = params.ptr();
  py::dict keywords;
  if (PyDict_Check(p) && Py_TYPE(p)->tp_iter == PyDict_Type.tp_iter) {
    if (PyDict_Merge(keywords.ptr(), p, 1) < 0) velk::throw_error();
  } else {
    py::object keys_fn = velk::getattr_optional(params, VELK_STR("keys"));
    if (!keys_fn)
      velk::raise(PyExc_TypeError, std::string("argument after ** must be a mapping, not ") + Py_TYPE(p)->tp_name);
    py::object listed = velk::call(keys_fn);
    PyObject* it = PyObject_GetIter(listed.ptr());
    if (!it) {
      if (PyErr_ExceptionMatches(PyExc_TypeError))
        PyErr_Format(PyExc_TypeError, "%.200s.keys() returned a non-iterable (type %.200s)",
                     Py_TYPE(p)->tp_name, Py_TYPE(listed.ptr())->tp_name);
      velk::throw_error();
    }
    py::object keys = steal(PySequence_List(steal(it).ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.ptr()); ++i) {
      py::object key = velk::borrow(PyList_GET_ITEM(keys.ptr(), i));
      int clash = PyDict_Contains(keywords.ptr(), key.ptr());
      if (clash < 0) velk::throw_error();
      if (clash) multiple_values(key);
      py::object value = steal(PyObject_GetItem(p, key.ptr()));
      if (PyDict_SetItem(keywords.ptr(), key.ptr(), value.ptr()) < 0) velk::throw_error();
    }
  }
  int clash = PyDict_Contains(keywords.ptr(), VELK_STR("kernel"));
  if (clash < 0) velk::throw_error();
  if (clash) multiple_values(VELK_STR("kernel"));
  if (PyDict_SetItem(keywords.ptr(), VELK_STR("kernel"), kernel.ptr()) < 0) velk::throw_error();
  return keywords;
}

// stage.method(ir_list, **compile_params, kernel=kernel): the rule and
// translator call.  The method is looked up before the keywords are built.
py::object call_with_keywords(py::handle stage, PyObject* method, py::handle ir_list,
                              py::handle kernel) {
  py::object fn = getattr(stage, method);
  py::dict keywords = stage_keywords(kernel);
  py::object args = steal(PyTuple_Pack(1, ir_list.ptr()));
  return steal(PyObject_Call(fn.ptr(), args.ptr(), keywords.ptr()));
}

[[noreturn]] void too_many_values() {
  velk::raise(PyExc_ValueError, "too many values to unpack (expected 2)");
}

[[noreturn]] void need_more_values(Py_ssize_t n) {
  velk::raise(PyExc_ValueError, "need more than " + std::to_string(n) + " value" +
                                    (n == 1 ? "" : "s") + " to unpack");
}

// A checker's result unpacked into exactly two values: the list passed on
// and its error records.  A tuple or list is measured; anything else is
// iterated, and a third item is asked for to prove there is none.
std::pair<py::object, py::object> unpack_pair(py::handle result) {
  PyObject* r = result.ptr();
  if (PyTuple_CheckExact(r) || PyList_CheckExact(r)) {
    Py_ssize_t n = PySequence_Fast_GET_SIZE(r);
    if (n > 2) too_many_values();
    if (n < 2) need_more_values(n);
    PyObject** items = PySequence_Fast_ITEMS(r);
    return {borrow(items[0]), borrow(items[1])};
  }
  py::object it = steal(PyObject_GetIter(r));
  py::object values[2];
  for (int i = 0; i < 2; ++i) {
    PyObject* v = PyIter_Next(it.ptr());
    if (!v) {
      if (PyErr_Occurred()) velk::throw_error();
      need_more_values(i);
    }
    values[i] = steal(v);
  }
  if (PyObject* extra = PyIter_Next(it.ptr())) {
    Py_DECREF(extra);
    too_many_values();
  }
  if (PyErr_Occurred()) velk::throw_error();
  return {values[0], values[1]};
}

// errors.extend(records)
void extend(py::list& errors, py::handle records) {
  steal(PySequence_InPlaceConcat(errors.ptr(), records.ptr()));
}

py::object pass_init(Args& a) {
  velk::setattr(a.self(), VELK_STR("kernel"), a[1]);
  return py::none();
}

// Both entries bound the nesting of passes run from inside a stage (a
// stage that runs a pass of its own), whatever the recursion limit.
py::object pass_with_kernel(Args& a) {
  velk::Nesting level(" in IRPass.with_kernel");
  py::object instance = velk::call(a[0], {a[1]});
  return velk::call_method(instance, VELK_STR("run"));
}

py::object pass_run(Args& a) {
  velk::Nesting level(" in IRPass.run");
  py::object kernel = getattr(a.self(), VELK_STR("kernel"));
  // The working list: copy.copy of the kernel's list, through the module's
  // `copy` as bound now (held while its attribute is read: the read may run
  // code that rebinds the name).
  py::object copy = getattr(borrow(registry().global(VELK_STR("copy"))), VELK_STR("copy"));
  py::object ir_list = velk::call(copy, {getattr(kernel, VELK_STR("instruction_list"))});

  // Rules: each returns the list the next stage receives.
  py::object params = getattr(kernel, VELK_STR("pass_params"));
  py::object rules = velk::call_method(params, VELK_STR("get"), {VELK_STR("rules"), py::list()});
  params = py::object();
  for (auto& rule : make_stages(rules))
    ir_list = call_with_keywords(rule, VELK_STR("order_ins"), ir_list, kernel);

  // Checkers: each returns the list passed on and its records, all of which
  // the kernel receives in one call, also when there are none.
  py::list errors;
  for (auto& checker : make_stages(phase_stages(kernel, VELK_STR("checkers")))) {
    auto passed = unpack_pair(velk::call_method(checker, VELK_STR("check_ir"), {ir_list}));
    ir_list = std::move(passed.first);
    extend(errors, passed.second);
  }
  velk::call_method(kernel, VELK_STR("with_error"), {errors});

  for (auto& optimizer : make_stages(phase_stages(kernel, VELK_STR("optimizers"))))
    ir_list = velk::call_method(optimizer, VELK_STR("optimize_ir"), {ir_list});

  py::object translate = phase_stages(kernel, VELK_STR("translate"));
  py::object translator = steal(PyObject_CallNoArgs(translate.ptr()));
  return call_with_keywords(translator, VELK_STR("translate_ir"), ir_list, kernel);
}

}  // namespace

constexpr char kWithKernelDoc[] =
    "Runs a pass: cls(kernel).run(); the host's entry, ir_pass(kernel).\n"
    "\n"
    "kernel is the host's compile object (instruction_list, pass_params,\n"
    "compile_params, instr_target_map, with_error).  Returns the translator's\n"
    "result; see IRPass.run.";

constexpr char kRunDoc[] =
    "Runs one pass over self.kernel and returns the translator's result.\n"
    "\n"
    "In order: a shallow copy of kernel.instruction_list becomes the working\n"
    "list; each class of pass_params.get(\"rules\", []) is made and\n"
    "order_ins(ir_list, **compile_params, kernel=kernel) replaces the list;\n"
    "each class of pass_params[\"checkers\"] is made and check_ir(ir_list) gives\n"
    "(list, records); kernel.with_error(records) is called once with all\n"
    "records, even none; each class of pass_params[\"optimizers\"] is made and\n"
    "optimize_ir(ir_list) replaces the list; the class of\n"
    "pass_params[\"translate\"] is made and translate_ir(ir_list,\n"
    "**compile_params, kernel=kernel) is returned unchanged: (envelope,\n"
    "waveform, freqlist, demodulation, program) from NormalTranslator.  A\n"
    "missing key raises KeyError at its phase; whatever a stage raises ends the\n"
    "pass unchanged.";

void add_driver_classes(std::vector<velk::ClassDef>& out) {
  out.push_back({"IRPassBase", {}, {}});
  out.back().doc =
      "Base of the pass driver IRPass; it defines nothing of its own.";
  out.push_back({"IRPass", {"IRPassBase"}, {
      velk::method("__init__", "self, kernel: 'Kernel'", pass_init),
      velk::classmethod("with_kernel", "cls, kernel: 'Kernel' -> 'Tuple[T, str]'",
                        pass_with_kernel, kWithKernelDoc),
      velk::method("run", "self -> 'Tuple[T, str]'", pass_run, kRunDoc),
  }});
  out.back().doc =
      "The pass driver of the IR compile path.\n"
      "\n"
      "IRPass(kernel) keeps the host kernel; run() runs its stages over a copy of\n"
      "kernel.instruction_list: the rules, checkers, optimizers and translator\n"
      "that kernel.pass_params lists, in that order, and returns the translator's\n"
      "result.  ir_pass(kernel), the host's entry, is IRPass.with_kernel(kernel).";
}

}  // namespace trevin
