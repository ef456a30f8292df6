// velkdriver.orvane._simulator: the timing simulator.  Its body binds numpy
// and the three IR classes it uses, then defines the slice renderer and the
// five classes.  It has no __all__ and no module-level state.
#include "simulator.hpp"

#include <velk/guard.hpp>
#include <velk/portable.hpp>

namespace sim {

velk::Registry& registry() {
  static velk::Registry r;
  return r;
}

py::object global(PyObject* name) { return borrow(registry().global(name)); }

py::object trigger_int(py::handle value, const char* name) {
  if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
  if (!PyNumber_Check(value.ptr())) velk::argument_type_error(name, "int", value);
  return velk::to_int(value);
}

// The method is ours when obj.name() would run `body`: the generic lookup
// finds our native method along the class's MRO and the instance dict has no
// entry of that name (a method is not a data descriptor, so an instance
// attribute comes first).  The dict lookup is the one the interpreter makes:
// done once, its answer used whatever code it ran (the method found before
// it is the one the interpreter binds).  Anything else (a custom
// __getattribute__, an override) is resolved through the protocol.
bool runs_own(py::handle obj, PyObject* name, velk::Body body, py::object& bound) {
  return velk::own_method(obj, name, {body}, bound) != nullptr;
}

void append(py::handle list, py::handle value) {
  if (PyList_CheckExact(list.ptr())) {
    if (PyList_Append(list.ptr(), value.ptr()) < 0) velk::throw_error();
  } else {
    velk::call_method(list, VELK_STR("append"), {value});
  }
}

bool compare(PyObject* a, PyObject* b, int op) {
  long long x, y;
  if (small_int(a, x) && small_int(b, y)) {
    switch (op) {
      case Py_LT: return x < y;
      case Py_LE: return x <= y;
      case Py_GT: return x > y;
      case Py_GE: return x >= y;
      case Py_EQ: return x == y;
      default: return x != y;
    }
  }
  int r = PyObject_RichCompareBool(a, b, op);
  if (r < 0) velk::throw_error();
  return r != 0;
}

}  // namespace sim

VELK_MODULE(_simulator, m) {
  using namespace sim;
  velk::ModuleBuilder b(m);

  // The imported names, as the module body binds them.  The host kernel's
  // class is named in annotations only and never loaded.
  m.attr("np") = py::module_::import("numpy");
  py::module_ ir = py::module_::import("velkdriver.orvane._ir");
  for (const char* n : {"SimulationIR", "JumpImmIR", "IRWaitPoints"}) m.attr(n) = ir.attr(n);

  velk::ModuleDef def;
  def.doc =
      "The timing simulator: replays a kernel's IR program and serves its output\n"
      "timeline as sample arrays.\n"
      "\n"
      "  sim = WaveTimingSimulator(kernel)\n"
      "  sim.analyze()\n"
      "  timeline = sim.play_with_trig(period, num)\n"
      "  samples = timeline[start:stop]\n"
      "\n"
      "The simulated core (FakeVELKCCore) replays the top-level SimulationIR of\n"
      "kernel.instruction_list: it waits for triggers, repeats counted loops,\n"
      "follows jumps and outputs the other actions' samples (sim_data()).  Times\n"
      "are samples of the output timeline (the unit of duration).  Start with\n"
      "WaveTimingSimulator.";
  add_core_classes(def.classes);
  add_timeline_classes(def.classes, def.functions);
  add_front_classes(def.classes);
  def.order = {"_rebuild_slice_str", "FakeVELKCCore", "WaveTimingWrapper", "SimulatorMeta",
               "BaseSimulator", "WaveTimingSimulator"};
  def.has_exports = false;
  registry().assemble(b, def);
}
