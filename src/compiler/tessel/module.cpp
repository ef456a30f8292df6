// velkdriver.compiler.tessel: the wave programming interface.  Its body binds
// the imported names, the optional waveforms package and every public name of
// the command module, then its classes in the module's class order.  It has no
// export list of its own: everything public in it can be imported.
#include "tessel.hpp"

namespace tessel {

velk::Registry& registry() {
  static velk::Registry r;
  return r;
}

const velk::Registry& commands() {
  static const velk::Registry* const r = [] {
    const velk::Registry* found = velk::find_registry("velkdriver.compiler.cadrel");
    if (!found) velk::raise(PyExc_SystemError, "tessel: the command module is not loaded");
    return found;
  }();
  return *r;
}

namespace {

const char* const kClassOrder[] = {
    "QInsPlaceholder", "Wave", "Frame", "Envelope", "Signal",
    "InstructionQ", "InsChannel", "InsIF", "InsElse", "InsLoop",
};

}  // namespace
}  // namespace tessel

VELK_MODULE(tessel, m) {
  using namespace tessel;
  velk::ModuleBuilder b(m);

  // The module's imported names, as its body binds them.
  m.attr("copy") = py::module_::import("copy");
  m.attr("IntEnum") = py::module_::import("enum").attr("IntEnum");
  py::module_ typing = py::module_::import("typing");
  for (const char* n : {"List", "Union"}) m.attr(n) = typing.attr(n);
  m.attr("np") = py::module_::import("numpy");

  // The optional waveforms package: only an import error is tolerated.
  m.attr("HAS_WAVEFORM") = py::bool_(velk::import_optional(b, "waveforms", "wf"));

  // from velkdriver.compiler.cadrel import *
  velk::import_star(b, "velkdriver.compiler.cadrel");
  commands();

  velk::ModuleDef def;
  def.doc =
      "The wave programming interface: record channel programs and compile them\n"
      "to device commands.\n"
      "\n"
      "  ch = InsChannel(freqs=[100e6])\n"
      "  pulse = ch.evlp_gaussian(40e-9)\n"
      "  ch.wait_for_trigger()\n"
      "  ch.play_wave(ch.f_set[0] * pulse, amp=0.5)\n"
      "  ch.capture(1e-6)\n"
      "  asm = Assembler()\n"
      "  asm.set_chnl_cmdq(3, ch.compile())\n"
      "  envelope_images, drive_images, probe_images = asm.assemble()\n"
      "\n"
      "InsChannel is the program of one drive channel: its frames (Frame) and\n"
      "envelopes (Envelope) multiply into the Signal that play_wave plays, and\n"
      "ins_if, ins_else and ins_loop open bodies.  Values are seconds, hertz,\n"
      "radians and linear amplitudes.  The module also carries every public name\n"
      "of velkdriver.compiler.cadrel (Assembler, the QIns commands).  Start with\n"
      "InsChannel.";
  add_handle_classes(def.classes);
  add_queue_class(def.classes);
  add_body_classes(def.classes);
  def.order.assign(std::begin(kClassOrder), std::end(kClassOrder));
  def.has_exports = false;
  def.finish = [](velk::ModuleBuilder&) { init_records(); };
  registry().assemble(b, def);
}
