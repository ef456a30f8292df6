// The simulator front end: the metaclass, the simulator base, and the
// timing simulator that gathers a kernel's actions and hands trigger
// requests to its core.
#include "simulator.hpp"

#include <velk/family.hpp>

#include <memory>

namespace sim {
namespace {

using velk::getattr;
using velk::setattr;
using velk::steal;

py::object base_init(Args& a) {
  setattr(a.self(), VELK_STR("kernel"), a[1]);
  return py::none();
}

py::object nothing(Args&) { return py::none(); }

// super().__init__(kernel, **kwargs), then the simulator's own state.
py::object timing_init(Args& a) {
  py::handle self = a.self();
  py::object next = steal(PyObject_CallFunctionObjArgs(reinterpret_cast<PyObject*>(&PySuper_Type),
                                                       a.owner(), self.ptr(), nullptr));
  py::object init = getattr(next, VELK_STR("__init__"));
  py::tuple args = py::make_tuple(a[1]);
  py::dict kwargs = a.kwargs();
  steal(PyObject_Call(init.ptr(), args.ptr(), kwargs.ptr()));
  setattr(self, VELK_STR("actions"), py::list());
  setattr(self, VELK_STR("velkc"), velk::call(SIM_CLASS("FakeVELKCCore"), {self}));
  return py::none();
}

// Empties the actions in place (they are the core's sequence) and rewinds
// the core, which keeps that list.
py::object timing_reset(Args& a) {
  py::handle self = a.self();
  a.call_next(VELK_STR("reset"));
  py::object actions = getattr(self, VELK_STR("actions"));
  if (PyList_CheckExact(actions.ptr())) {
    if (PyList_SetSlice(actions.ptr(), 0, PyList_GET_SIZE(actions.ptr()), nullptr) < 0) velk::throw_error();
  } else {
    velk::call_method(actions, VELK_STR("clear"));
  }
  velk::call_method(getattr(self, VELK_STR("velkc")), VELK_STR("reset"));
  return py::none();
}

// Appends the top-level SimulationIR objects of the kernel's instruction list
// (bodies of IRs that own one are not visited) and resets the core with the
// actions list itself:
//   for ir in self.kernel.instruction_list:
//       if isinstance(ir, SimulationIR): self.actions.append(ir)
//   self.velkc.reset(self.actions)
// The global and self.actions are read where the statement reads them: the
// class check and the appends run the program's code, which may rebind them.
py::object timing_analyze(Args& a) {
  velk::Nesting level(" in WaveTimingSimulator.analyze");  // the program's code may analyze in turn
  py::handle self = a.self();
  py::object it = steal(PyObject_GetIter(getattr(getattr(self, VELK_STR("kernel")), VELK_STR("instruction_list")).ptr()));
  std::unique_ptr<velk::Family> simulated;
  for (unsigned long long n = 0;; ++n) {
    check_signals(n);
    PyObject* ir = PyIter_Next(it.ptr());
    if (!ir) break;
    py::object item = steal(ir);
    py::object base = global(VELK_STR("SimulationIR"));
    if (!simulated || simulated->base() != base.ptr()) simulated = std::make_unique<velk::Family>(base);
    base = py::object();
    if (simulated->contains(item)) append(getattr(self, VELK_STR("actions")), item);
  }
  if (PyErr_Occurred()) velk::throw_error();
  py::object core = getattr(self, VELK_STR("velkc"));
  py::object reset = getattr(core, VELK_STR("reset"));
  velk::call(reset, {getattr(self, VELK_STR("actions"))});
  return py::none();
}

py::object timing_play_with_trig(Args& a) {
  py::object period = trigger_int(a[1], "period");
  py::object num = trigger_int(a[2], "num");
  py::object core = getattr(a.self(), VELK_STR("velkc"));
  velk::call_method(core, VELK_STR("trig"), {period, num});
  py::object run = velk::call_method(core, VELK_STR("run"));
  return velk::call(SIM_CLASS("WaveTimingWrapper"), {run});
}

// Reserved: checks its arguments like play_with_trig and does nothing more.
py::object timing_capture_with_trig(Args& a) {
  trigger_int(a[1], "period");
  trigger_int(a[2], "num");
  return py::none();
}

}  // namespace

void add_front_classes(std::vector<ClassDef>& out) {
  out.push_back({"SimulatorMeta", {"builtins.type"}, {}});
  out.back().doc =
      "Metaclass of the simulators; it adds nothing to type.";
  ClassDef base{"BaseSimulator",
                {},
                {
                    velk::method("__init__", "self, kernel: 'Kernel', **kwargs", base_init),
                    velk::method("reset", "self", nothing),
                    velk::method("analyze", "self", nothing),
                }};
  base.metaclass = "SimulatorMeta";
  out.push_back(base);
  out.back().doc =
      "Base of the simulators: keeps the host kernel.\n"
      "\n"
      "BaseSimulator(kernel, **kwargs) stores kernel; other keywords are ignored.\n"
      "reset() and analyze() do nothing here.";
  out.push_back({"WaveTimingSimulator",
                 {"BaseSimulator"},
                 {
                     velk::method("__init__", "self, kernel: 'Kernel', **kwargs", timing_init),
                     velk::method("reset", "self", timing_reset,
                         "Empties actions and resets the core; analyze() must follow before the next\n"
                         "play_with_trig().  Returns None."),
                     velk::method("analyze", "self", timing_analyze,
                         "Collects the program's actions and hands them to the core.\n"
                         "\n"
                         "Appends every top-level SimulationIR of kernel.instruction_list (bodies\n"
                         "are not visited) to actions, then calls velkc.reset(actions).  actions is\n"
                         "not emptied first: call reset() before analysing again.  Returns None."),
                     velk::method("play_with_trig", "self, period: int, num: int -> WaveTimingWrapper",
                                  timing_play_with_trig,
                         "Requests num triggers period samples apart; returns the output timeline.\n"
                         "\n"
                         "period (samples of the output timeline) and num are integers; other\n"
                         "numbers are cut to int, anything else raises TypeError.  The core adds the\n"
                         "triggers from its trigger line's last time on (at 0, period, ... on an\n"
                         "empty line), and the returned WaveTimingWrapper runs it lazily: slicing it\n"
                         "simulates as far as needed, and the core's errors surface there."),
                     velk::method("capture_with_trig", "self, period: int, num: int",
                                  timing_capture_with_trig,
                         "Reserved: checks period and num as play_with_trig does, then returns None\n"
                         "without simulating."),
                 }});
  out.back().doc =
      "Timing simulator of a kernel's IR program: its output timeline under\n"
      "periodic triggers.\n"
      "\n"
      "WaveTimingSimulator(kernel, **kwargs): kernel is the host kernel, whose\n"
      "instruction_list analyze() reads; other keywords are ignored.  Use:\n"
      "analyze(), then play_with_trig(period, num), then slice the returned\n"
      "WaveTimingWrapper: wrapper[start:stop] is the output samples from time\n"
      "start to stop, in samples.  actions holds the program's top-level\n"
      "SimulationIR, velkc the simulated core (FakeVELKCCore).  reset() and\n"
      "analyze() again replay the program afresh.";
}

}  // namespace sim
