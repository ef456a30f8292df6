// velkdriver.orvane._translate: the translators of the IR path.  The module
// body binds numpy, copy and the IR classes it names, then defines the
// word-count table, the list helpers and the two translator classes.
#include "translate.hpp"

namespace tr {
namespace {

const velk::Registry* g_ir = nullptr;

// The IR classes the module binds, in the order its body imports them.
const char* const kImported[] = {
    "FixIR", "IRWait", "IRDelay", "IREnvelope", "IRTimingPlaceholder", "IRFreqlist",
    "IRPlaceholder", "JumpImmIR", "IRFrame", "UnfixIR", "PreIR", "IRDemodule", "OverlapIR",
    "IRArbWaveform", "IRTriggerConfigure", "IRWaveform", "IRNop", "FakeIR", "IRPlayImm",
};

// Words of an IR's line by class: the two-word instructions, and the classes
// whose line is always empty or blank (no word).  Every other class: 1.
const char* const kTwoWords[] = {
    "IRTriggerConfigure", "IRPlayImm", "IRPlayContinue", "IRPlaycImm", "IRFrame",
    "IRFrameAdd", "IRProt", "IRPth", "IRPlayDDRImm", "IRLoadDDRImm",
};
const char* const kNoWord[] = {
    "IRWait", "IRWaitPoints", "IRAdd", "IRPlaceholder", "IRTimingPlaceholder",
    "IREnvelope", "IRFreqlist", "IRDemodule", "IRArbWaveform",
};

py::object word_table(velk::ModuleBuilder&) {
  py::dict table;
  for (const char* n : kTwoWords) table[py::handle(ir_registry().cls(n))] = 2;
  for (const char* n : kNoWord) table[py::handle(ir_registry().cls(n))] = 0;
  return table;
}

}  // namespace

velk::Registry& registry() {
  static velk::Registry r;
  return r;
}

const velk::Registry& ir_registry() { return *g_ir; }

}  // namespace tr

VELK_MODULE(_translate, m) {
  using namespace tr;
  velk::ModuleBuilder b(m);

  m.attr("np") = py::module_::import("numpy");
  m.attr("copy") = py::module_::import("copy");
  py::module_ ir = py::module_::import("velkdriver.orvane._ir");
  g_ir = velk::find_registry("velkdriver.orvane._ir");
  if (!g_ir) velk::raise(PyExc_ImportError, "velkdriver.orvane._ir was not assembled");
  for (const char* n : kImported) m.attr(n) = ir.attr(n);

  velk::ModuleDef def;
  def.doc =
      "The translators: the last stage of an IR compile, from IR list to program\n"
      "text.\n"
      "\n"
      "NormalTranslator.translate_ir returns (envelope, waveform, freqlist,\n"
      "demodulation, program) and PlayDDRTranslator.translate_ir, for DDR\n"
      "playback, (waveform names, program); program is the assembly program text\n"
      "that velkdriver.compiler.assembler's Abi.compile turns into machine words.\n"
      "The pass driver (velkdriver.orvane._trevin) makes the class a kernel names\n"
      "under \"translate\".  Start with NormalTranslator.  unfold_ir (the flat\n"
      "program order), ir_calculate_time and count_nops are module-level helpers\n"
      "outside __all__.";
  def.values.push_back({"MULTI_WORD", word_table});
  add_list_functions(def.functions);
  def.classes.push_back(normal_translator_def());
  def.classes.push_back(ddr_translator_def());
  def.order = {"MULTI_WORD", "count_nops", "ir_calculate_time", "unfold_ir", "NormalTranslator",
               "PlayDDRTranslator"};
  def.exports = {"NormalTranslator", "PlayDDRTranslator"};
  registry().assemble(b, def);
}
