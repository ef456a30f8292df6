// velkdriver.orvane._ir: the IR module.  Its body defines the imported names,
// the export list, the configuration table with its setter, and then every
// class in the module's class order.
#include "ir.hpp"

#include <velk/config.hpp>

namespace ir {
namespace {

// Both globals hold strong references that are never released. g_numpy is set while the module
// body runs, and g_sim_types is filled only once finish has run.
PyObject* g_numpy = nullptr;
// The array is indexed by Sim's enumerator value, not by flag value, so its slots must follow the
// enum's order: NORMAL at 0 through IGNORE at 5.
PyObject* g_sim_types[6] = {};

// Definition order of the module-level classes.  SimIRType lives inside
// SimulationIR and is no module-level name.
const char* const kClassOrder[] = {
    "AssemblyError", "GenTagMixin", "S10MAPPING", "COUNT_MAP", "IRBase", "PreIR", "UnfixIR",
    "FixIR", "LoadDDRIR", "OverlapIR", "HalfPreIR", "FakeIR", "SimulationIR", "ReconstitutionIR",
    "JumpImmIR", "IRFrame", "IRArbWaveform", "IREnvelope", "IRNop", "IRProt", "IRPth",
    "IRDemodule", "IRWaveform", "IRFreqlist", "IRWaitTrig", "IRJumpImmediate", "IRJumpImmTiming",
    "IRTimingPlaceholder", "IRJumpConditional", "IRJumpConditionalNeq", "IRJumpConditionalLt",
    "IRJumpConditionalGt", "IRJumpConditionalLte", "IRJumpConditionalGte", "IRJumpInside",
    "IRLoadDDRImm", "IRPlayDDRImm", "IRPlayImm", "IRPlayContinue", "IRPlaycImm", "IRCapture",
    "IRWait", "IRWaitPoints", "IRDelay", "IRFrameAdd", "IRFrameRst", "IRAdd", "IRMov",
    "IRMovReassign", "IROrv", "IRNlw", "IRJmov", "IRCtrdprotocol", "IRWaitDDR", "IRLoadEvent",
    "IRClearEvent", "IRJumpEvent", "IRNativeLoop", "IRLoop", "IRPlaceholder", "IRJumpImmNormal",
    "IRTriggerConfigure", "IRTrigger", "IRADDIM", "IRADD", "IRSHBase", "IRSHLI", "IRSHRI",
    "IRSHR", "IRSHL", "IRMatchHeader", "IRMatch", "IRCaseEndJump", "IRMov2Debug",
    "IRStartCount", "IRStopCount", "IRCtrd", "IRCrCheck", "IRCtrd8ch", "IRClrPulse",
    "IRRdRiEdge", "IRRdPulseCnt", "IRSlcPulseCntChnl", "IRSlcTrigSrc", "IRDbg",
};

// The export list, in its own order: orv_config and every module-level class
// except IRJumpImmTiming, IRSHBase, S10MAPPING and COUNT_MAP.
const char* const kExports[] = {
    "AssemblyError", "GenTagMixin", "IRBase", "PreIR", "orv_config", "UnfixIR", "IRFrameRst",
    "IRWaitTrig", "FixIR", "OverlapIR", "ReconstitutionIR", "IRFrame", "IREnvelope", "IRNop",
    "IRDelay", "IRDemodule", "IRWaveform", "IRFreqlist", "IRProt", "IRPth", "IRMov", "IRJmov",
    "IROrv", "IRNlw", "IRPlaceholder", "IRTimingPlaceholder", "IRPlaycImm", "IRJumpImmediate",
    "IRPlayImm", "IRPlayContinue", "IRCapture", "IRWait", "IRFrameAdd", "IRAdd", "FakeIR",
    "IRPlayDDRImm", "IRArbWaveform", "LoadDDRIR", "IRWaitDDR", "IRLoadDDRImm", "SimulationIR",
    "IRJumpInside", "IRLoadEvent", "IRJumpEvent", "IRClearEvent", "IRNativeLoop",
    "IRJumpImmNormal", "JumpImmIR", "IRWaitPoints", "IRLoop", "IRJumpConditional",
    "IRJumpConditionalNeq", "IRTriggerConfigure", "IRTrigger", "HalfPreIR", "IRADDIM", "IRADD",
    "IRSHLI", "IRSHRI", "IRSHL", "IRSHR", "IRMatchHeader", "IRMatch", "IRMovReassign",
    "IRMov2Debug", "IRStartCount", "IRStopCount", "IRCtrd", "IRCaseEndJump", "IRCrCheck",
    "IRCtrdprotocol", "IRCtrd8ch", "IRClrPulse", "IRRdRiEdge", "IRRdPulseCnt",
    "IRSlcPulseCntChnl", "IRSlcTrigSrc", "IRDbg", "IRJumpConditionalLt", "IRJumpConditionalGt",
    "IRJumpConditionalLte", "IRJumpConditionalGte",
};

}  // namespace

velk::Registry& registry() {
  // A function-local static exists before its first use, whichever part's IR_CLASS lookup reaches
  // it first.
  static velk::Registry r;
  return r;
}
PyObject* numpy() { return g_numpy; }

// The pointer returned is borrowed. Sim::WAIT reads slot 1, the WAIT member, whose flag value is
// 1. Sim::LOOP reads slot 3, whose flag value is 4.
PyObject* sim_type(Sim kind) { return g_sim_types[static_cast<int>(kind)]; }

}  // namespace ir

VELK_MODULE(_ir, m) {
  using namespace ir;
  velk::ModuleBuilder b(m);

  // The module's imported names, as its body binds them.
  py::module_ np = py::module_::import("numpy");
  // inc_ref gives g_numpy a reference of its own, so it outlives the local np.
  g_numpy = np.inc_ref().ptr();
  py::module_ math = py::module_::import("math");
  // These attributes mirror the imports of a Python module body, so code that reads the module's
  // globals (math, uuid, abc, ceil, the typing names, IntFlag, np) finds them.
  m.attr("math") = math;
  m.attr("uuid") = py::module_::import("uuid");
  m.attr("abc") = py::module_::import("abc");
  m.attr("ceil") = math.attr("ceil");
  py::module_ typing = py::module_::import("typing");
  for (const char* n : {"Tuple", "Union", "Dict", "List", "TYPE_CHECKING"}) m.attr(n) = typing.attr(n);
  m.attr("IntFlag") = py::module_::import("enum").attr("IntFlag");
  m.attr("np") = np;

  velk::ModuleDef def;
  def.doc =
      "The IR model of the IR compile path: one class per instrument instruction.\n"
      "\n"
      "A host kernel writes a program as a list of IRs, instances of IRBase\n"
      "subclasses built with kernel=<the kernel>: control instructions (registers\n"
      "and arithmetic, jumps, branches, loops, match/case, waits, delays,\n"
      "triggers, counters, events), playback and acquisition instructions\n"
      "(envelope and DDR plays, frames, captures, rotation and threshold) and\n"
      "data carriers (IREnvelope, IRWaveform, IRFreqlist, IRDemodule,\n"
      "IRArbWaveform).  str(ir) is an IR's line of assembly program text, and\n"
      "overhead and wait_time its costs in base-clock cycles; user values are\n"
      "seconds, hertz, radians and linear amplitudes.\n"
      "\n"
      "Start with IRBase and the family bases (PreIR, FixIR, OverlapIR, UnfixIR,\n"
      "SimulationIR, JumpImmIR, ...), which tell how the checkers, the translator\n"
      "and the simulator treat an instruction.  The pass driver,\n"
      "velkdriver.orvane._trevin.ir_pass, turns such a list into program text.\n"
      "global_config is the module's configuration table (envelope quantisation)\n"
      "and orv_config(name, value) sets one of its entries.";
  add_core_classes(def.classes);
  add_control_classes(def.classes);
  add_playback_classes(def.classes);
  // The class order comes from kClassOrder, whatever order the three parts appended their tables
  // in. The exports keep their own, separate order.
  def.order.assign(std::begin(kClassOrder), std::end(kClassOrder));
  def.exports.assign(std::begin(kExports), std::end(kExports));
  // finish reads SimIRType from the built SimulationIR, so it works only once the classes exist.
  // Its names follow Sim's order, because each member lands at its enumerator's index.
  def.finish = [](velk::ModuleBuilder&) {
    py::object kinds = py::reinterpret_borrow<py::object>(IR_CLASS("SimulationIR")).attr("SimIRType");
    const char* names[] = {"NORMAL", "WAIT", "BRANCH", "LOOP", "JUMP", "IGNORE"};
    // release() keeps one reference per member for the process's life, so the borrowed pointers
    // that sim_type hands out stay valid.
    for (int i = 0; i < 6; ++i) g_sim_types[i] = py::object(kinds.attr(names[i])).release().ptr();
  };

  // __all__ first, then the configuration table with its setter, then the
  // classes: the module body's order.
  m.attr("__all__") = py::list();
  py::dict config = velk::instrument_config();
  // The entry is added before add_config, so the configuration table the module exposes includes
  // it alongside the instrument defaults.
  config["IRWait_overhead"] = 5;  // kept for the host; nothing reads it
  velk::add_config(b, config);
  // The classes are assembled last, after __all__ and the configuration table.
  registry().assemble(b, def);
}
