// The translator's list helpers: unfolding an IR list into program order
// (bodies after their owners, waits dropped, jump-target placeholders folded
// into the IR that follows them) and the delay/no-op time after an IR.
//
// These are the translator's own rules; the checker module has functions of
// the same names that follow other rules.
#include "translate.hpp"

namespace tr {

using velk::getattr;
using velk::setattr;
using velk::steal;

namespace {

using velk::is_instance;

// ---------------------------------------------------------------------------
// count_nops, ir_calculate_time
//
// Neither is on a hot path: they follow the interpreter's arithmetic and
// indexing for whatever they are given.

constexpr long kNopScan = 100;  // positions count_nops looks at

py::object count_nops(py::handle start_index, py::handle ir_list) {
  velk::Nesting level(" in count_nops");
  py::object nop = global(VELK_STR("IRNop")), delay = global(VELK_STR("IRDelay"));
  py::object nop_count = py::int_(1);
  for (long i = 0; i < kNopScan; ++i) {
    py::object step = py::int_(i);
    py::object next_index = steal(PyNumber_Add(steal(PyNumber_Add(start_index.ptr(), step.ptr())).ptr(),
                                               VELK_INT(1).ptr()));
    py::object size = steal(PyLong_FromSsize_t(PyObject_Size(ir_list.ptr())));
    if (PyErr_Occurred()) velk::throw_error();
    int past = PyObject_RichCompareBool(next_index.ptr(), size.ptr(), Py_GE);
    if (past < 0) velk::throw_error();
    if (past) return nop_count;
    py::object ir = steal(PyObject_GetItem(ir_list.ptr(), next_index.ptr()));
    if (is_instance(ir, nop)) nop_count = steal(PyNumber_Add(nop_count.ptr(), VELK_INT(1).ptr()));
    if (is_instance(ir, delay)) {
      py::object wait = getattr(ir, VELK_STR("wait_time"));
      py::object sum = steal(PyNumber_Add(wait.ptr(), VELK_INT(5).ptr()));
      return steal(PyNumber_Add(sum.ptr(), nop_count.ptr()));
    }
  }
  return nop_count;
}

py::object count_nops_body(Args& a) { return count_nops(a[0], a[1]); }

// An `int` parameter: an int as it is, another number through int().
py::object int_argument(py::handle value, const char* name) {
  if (PyLong_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (PyNumber_Check(value.ptr())) return velk::to_int(value);
  velk::argument_type_error(name, "int", value);
}

py::object ir_calculate_time(Args& a) {
  velk::Nesting level(" in ir_calculate_time");
  py::object index = int_argument(a[0], "index");
  velk::require_type(a[1], &PyList_Type, "ir_list");
  py::handle ir_list = a[1];
  py::object last = steal(PyLong_FromSsize_t(PyList_GET_SIZE(ir_list.ptr()) - 1));
  int past = PyObject_RichCompareBool(index.ptr(), last.ptr(), Py_GE);
  if (past < 0) velk::throw_error();
  if (past) velk::raise(PyExc_IndexError, "Index out of bounds");

  py::object fix = global(VELK_STR("FixIR")), pre = global(VELK_STR("PreIR")),
             nop = global(VELK_STR("IRNop")), unfix = global(VELK_STR("UnfixIR")),
             overlap = global(VELK_STR("OverlapIR")), delay = global(VELK_STR("IRDelay"));
  // count_nops as the module binds it when it is called: natively while it
  // is the module's own function.
  auto nops = [&]() -> py::object {
    py::object count_fn = global(VELK_STR("count_nops"));
    if (velk::Function::runs(count_fn.ptr(), count_nops_body)) return count_nops(index, ir_list);
    return velk::call(count_fn, {index, ir_list});
  };
  py::object current = steal(PyObject_GetItem(ir_list.ptr(), index.ptr()));
  // The delay after a timed instruction or a body owner, else the no-ops
  // (and a delay) that follow.
  auto delay_or_nops = [&]() -> py::object {
    py::object next_index = steal(PyNumber_Add(index.ptr(), VELK_INT(1).ptr()));
    py::object next = steal(PyObject_GetItem(ir_list.ptr(), next_index.ptr()));
    if (is_instance(next, delay)) return getattr(next, VELK_STR("wait_time"));
    return nops();
  };
  if (is_instance(current, fix)) return delay_or_nops();
  if (is_instance(current, pre) && !is_instance(current, nop)) return nops();
  if (is_instance(current, unfix)) return delay_or_nops();
  if (is_instance(current, overlap)) return nops();
  return py::int_(0);
}

}  // namespace

// ---------------------------------------------------------------------------
// unfold_ir

py::list unfold(PyObject* ir_list) {
  velk::Nesting level(" in unfold_ir");
  // The steps below that may run Python code: the reads of bodies and tags,
  // a body's iterator, a list made (its collection may run finalizers), and
  // each membership test's isinstance().
  velk::CodeSteps steps;
  velk::Family unfix(global(VELK_STR("UnfixIR")), steps), jump(global(VELK_STR("JumpImmIR")), steps),
      nop(global(VELK_STR("IRNop")), steps), delay(global(VELK_STR("IRDelay")), steps),
      wait(global(VELK_STR("IRWait")), steps), placeholder(global(VELK_STR("IRPlaceholder")), steps);
  // The padding of a body owner: the no-ops and delays right after it.
  auto pads = [&](PyObject* ir) {
    return (nop.contains(ir) || delay.contains(ir)) && !unfix.contains(ir) && !jump.contains(ir);
  };
  // Membership may run user code (__instancecheck__, a __class__ property),
  // which may change any list: every list below is read at its length of
  // the moment, each item held while it is looked at.
  auto item = [](PyObject* list, Py_ssize_t i) { return velk::borrow(PyList_GET_ITEM(list, i)); };

  // Program order: each body owner, its padding, its body (one level, waits
  // left out); everything else in place, waits left out.  Every IR comes
  // once, also when the stretch after an owner holds more than padding.
  py::list order;
  auto append = [&](py::handle ir) {
    if (PyList_Append(order.ptr(), ir.ptr()) < 0) velk::throw_error();
  };
  Py_ssize_t i = 0;
  while (i < PyList_GET_SIZE(ir_list)) {
    py::object ir = item(ir_list, i++);
    if (!unfix.contains(ir)) {
      if (!wait.contains(ir)) append(ir);
      continue;
    }
    append(ir);
    if (i >= PyList_GET_SIZE(ir_list)) velk::raise(PyExc_IndexError, "Index out of bounds");
    while (i < PyList_GET_SIZE(ir_list)) {
      py::object next = item(ir_list, i);
      if (!pads(next.ptr())) break;
      append(next);
      ++i;
    }
    {
      py::object body = getattr(ir, VELK_STR("ir_sub"));
      steps.code_ran();
      bool listed = PyList_CheckExact(body.ptr());
      for_each(body, [&](py::handle sub) {
        if (!listed) steps.code_ran();  // the body's iterator gave it
        if (!wait.contains(sub)) append(sub);
      });
    }
    // Releasing the body may free what only it held (a body made by a
    // property, the waits left out of it), whose finalizers may run code.
    steps.code_ran();
  }

  // A placeholder must have an IR after it to take its tag.  Refused before
  // any tag moves.
  Py_ssize_t n = PyList_GET_SIZE(order.ptr());
  if (n) {
    py::object last = item(order.ptr(), n - 1);
    if (placeholder.contains(last)) {
      py::object name = getattr(py::type::handle_of(last), VELK_STR("__name__"));
      velk::raise(IR_CLASS("AssemblyError"),
                  velk::to_str(velk::fstr(name) + " " + velk::fstr(getattr(last, VELK_STR("tag"))) +
                               " ends the program: no instruction follows it to take its tag"));
    }
  }

  // Placeholder folding.  The last placeholder of a run hands its tag to the
  // IR after the run and leaves; the others stay as blank lines with their
  // own tags, so every placeholder's tag maps to that IR's address.
  py::list out;
  steps.code_ran();
  for (Py_ssize_t j = 0; j < PyList_GET_SIZE(order.ptr()); ++j) {
    py::object ir = item(order.ptr(), j);
    if (placeholder.contains(ir) && j + 1 < PyList_GET_SIZE(order.ptr())) {
      py::object next = item(order.ptr(), j + 1);
      if (!placeholder.contains(next)) {
        setattr(next, VELK_STR("tag"), getattr(ir, VELK_STR("tag")));
        steps.code_ran();
        continue;
      }
    }
    if (PyList_Append(out.ptr(), ir.ptr()) < 0) velk::throw_error();
  }
  return out;
}

py::object unfold_ir_body(Args& a) {
  velk::require_type(a[0], &PyList_Type, "ir_list");
  return unfold(a[0].ptr());
}

void add_list_functions(std::vector<FunctionDef>& out) {
  out.push_back({"count_nops", "start_index, ir_list -> int", count_nops_body,
                 "Cycles of the no-ops and the delay among the 100 IRs after start_index."});
  out.push_back({"ir_calculate_time", "index: int, ir_list: list -> int", ir_calculate_time,
                 "Base-clock cycles of delay and no-op time after the IR at index."});
  out.push_back({"unfold_ir", "ir_list: list -> list", unfold_ir_body,
                 "The IRs of ir_list in program order: bodies after their owners and their "
                 "padding, waits left out, placeholders folded into the IR after them."});
}

}  // namespace tr
