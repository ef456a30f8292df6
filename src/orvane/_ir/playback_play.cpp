// Playback instructions: envelope plays ("plyi", "plyic", continue) and DDR
// playback and preload ("plyiddr", "lodiddr").  Texts and costs are
// recomputed at every call from the attributes, the envelope's slice and the
// kernel's compile settings.
#include "playback.hpp"

namespace ir {
namespace pb {
namespace {

// ---------------------------------------------------------------------------
// Envelope plays

enum class Play { Imm, Cont, Fixed };  // plyi, plyi with length 0, plyic

// The three envelope plays: one table row each, read by the shared text and
// wait-time bodies.
struct PlayRow {
  // name is the Python class name the row creates.
  const char* name;
  // kind selects the branches of play_text and play_wait_time.
  Play kind;
  const char* doc;
};
// play_class keeps a pointer to each row, which stays valid because the table is static. The
// classes are created in the table's order.
constexpr PlayRow kPlays[] = {
    {"IRPlayImm", Play::Imm,
     "Plays an envelope (\"plyi\").\n"
     "\n"
     "The line is \"plyi <frame> <addr> <length> <amp> <bias> <freq> <phase>\".\n"
     "IRPlayImm(frame, envelope, amp, bias, freq, phase, **kwargs): frame is the\n"
     "frame number; envelope the IREnvelope played, whose envelope_slice gives\n"
     "start and stop in DA samples; amp a linear amplitude (1 = full scale),\n"
     "kept as int(amp * 32767); bias printed as given; freq in hertz, printed as\n"
     "round(freq * 2**32 / 8e9); phase in radians, printed as round(phase * 2048\n"
     "/ (2 * pi)).  addr is start // block and length (stop - start) // block,\n"
     "with block = round(da_srate * base_clock) DA samples per cycle from the\n"
     "kernel's compile parameters (defaults 8e9 per second and 4e-9 s, so 32).\n"
     "overhead 2 and wait_time length + 2 base-clock cycles; duration stop -\n"
     "start samples.  Text and wait_time raise AttributeError without a kernel."},
    {"IRPlayContinue", Play::Cont,
     "Continues an envelope play: \"plyi\" with a length field of 0.\n"
     "\n"
     "IRPlayContinue(frame, envelope, amp, bias, freq, phase, **kwargs): the\n"
     "arguments and the line of IRPlayImm, except that the length field is 0 and\n"
     "the frequency word is round(freq * 2**32 / da_srate).  overhead 2,\n"
     "wait_time (stop - start) // block + 2 base-clock cycles, duration stop -\n"
     "start samples.  Text and wait_time raise AttributeError without a kernel."},
    {"IRPlaycImm", Play::Fixed,
     "Plays an envelope in blocks of 32 samples (\"plyic\").\n"
     "\n"
     "IRPlaycImm(frame, envelope, amp, bias, freq, phase, **kwargs): the\n"
     "arguments and the line of IRPlayImm, with \"plyic\" and a fixed block of 32\n"
     "DA samples per cycle whatever the kernel's parameters: it needs no kernel.\n"
     "overhead 2, wait_time (stop - start) // 32 + 2 base-clock cycles, duration\n"
     "stop - start samples."},
};

py::object play_init(Args& a) {
  py::handle self = a.self();
  // chain_init_simulated runs the initialisers of the several bases before the attributes are set.
  chain_init_simulated(a);
  setattr(self, VELK_STR("frame"), a[1]);
  setattr(self, VELK_STR("freq"), a[5]);
  // amp is scaled and truncated toward zero by int(). With the scale 32767 from the class doc, 0.5
  // gives int(16383.5) = 16383 and -0.5 gives -16383.
  setattr(self, VELK_STR("amp"), velk::to_int(mul(a[3], VELK_INT(instrument::kPlayAmplitudeScale))));
  setattr(self, VELK_STR("bias"), a[4]);
  setattr(self, VELK_STR("envelope"), a[2]);
  setattr(self, VELK_STR("phase"), a[6]);
  // envelope_type is copied once, so the envelope must already have that attribute when the play
  // is constructed.
  setattr(self, VELK_STR("envelope_type"), getattr(a[2], VELK_STR("envelope_type")));
  return py::none();
}

// DA samples per base-clock cycle, from the kernel's settings.
struct Rate {
  Num srate, block;
};

Rate play_rate(py::handle self) {
  Rate r;
  r.srate = compile_num(self, VELK_STR("da_srate"), VELK_FLOAT(instrument::kDaRate));
  const Num clock = compile_num(self, VELK_STR("base_clock"), VELK_FLOAT(instrument::kBaseClock));
  // Example: the defaults 8e9 per second and 4e-9 s give round(32.0) = 32 DA samples per cycle,
  // converted to int.
  r.block = to_int(round_even(mul(r.srate, clock)));
  return r;
}

py::object envelope_slice(py::handle self) {
  // The slice is read through the envelope on each call, so a place assigned to the envelope after
  // construction is used.
  return getattr(getattr(self, VELK_STR("envelope")), VELK_STR("envelope_slice"));
}

// stop - start of the envelope's slice (stop read first).
Num slice_length(py::handle slice) {
  // stop is read before start, so this attribute order also holds for objects whose attributes run
  // code.
  py::object stop = getattr(slice, VELK_STR("stop"));
  return sub(Num::of(stop), Num::of(getattr(slice, VELK_STR("start"))));
}

py::object play_text(Args& a) {
  const Play kind = a.row<PlayRow>().kind;
  py::handle self = a.self();
  Rate rate;
  // Only the fixed play skips the kernel's settings, which is why IRPlaycImm renders without a
  // kernel.
  if (kind != Play::Fixed) rate = play_rate(self);
  py::object slice = envelope_slice(self);
  Num addr, cycles;
  if (kind == Play::Imm) {
    const Num start = Num::of(getattr(slice, VELK_STR("start")));
    const Num length = sub(Num::of(getattr(slice, VELK_STR("stop"))), start);
    // Example: slice(64, 1088) with a block of 32 gives addr 64 // 32 = 2 and length 1024 // 32 =
    // 32 cycles.
    addr = floordiv(start, rate.block);
    cycles = floordiv(length, rate.block);
  } else if (kind == Play::Fixed) {
    const Num start = Num::of(getattr(slice, VELK_STR("start")));
    // Only the fixed play converts the length to int before dividing.
    const Num length = to_int(sub(Num::of(getattr(slice, VELK_STR("stop"))), start));
    addr = floordiv(start, Num::integer(instrument::kBlock));
    cycles = floordiv(length, Num::integer(instrument::kBlock));
  } else {
    addr = floordiv(Num::of(getattr(slice, VELK_STR("start"))), rate.block);
    // The continue play keeps the start address but prints a length field of 0.
    cycles = Num::integer(0);
  }
  std::string out;
  out.reserve(64);
  out += kind == Play::Fixed ? "plyic " : "plyi ";
  velk::append_fstr(out, getattr(self, VELK_STR("frame")));
  out += ' ';
  append(out, addr);
  out += ' ';
  append(out, cycles);
  out += ' ';
  velk::append_fstr(out, getattr(self, VELK_STR("amp")));
  out += ' ';
  velk::append_fstr(out, getattr(self, VELK_STR("bias")));
  out += ' ';
  const Num freq = Num::of(getattr(self, VELK_STR("freq")));
  if (kind == Play::Cont) {
    // The continue play scales its frequency by the DA rate setting.
    append(out, scale_first_word(freq, Num::integer(instrument::kWordScale),
                                 truediv(rate.srate, Num::integer(instrument::kBlock))));
  } else {
    append(out, play_freq_word(freq));
  }
  out += ' ';
  // The phase word counts 2048 per turn, so a phase of pi gives 1024.
  append(out, play_phase_word(Num::of(getattr(self, VELK_STR("phase")))));
  return velk::to_str(out);
}

py::object play_wait_time(Args& a) {
  const Play kind = a.row<PlayRow>().kind;
  py::handle self = a.self();
  if (kind == Play::Fixed) {
    const Num length = to_int(slice_length(envelope_slice(self)));
    // The fixed play always uses a block of 32: slice(0, 1024) gives 1024 // 32 + 2 = 34 cycles.
    return add(floordiv(length, Num::integer(instrument::kBlock)), Num::integer(2)).object();
  }
  Rate rate = play_rate(self);
  // The other plays divide by the kernel's block, so the continue play's wait counts the full
  // length even though its text prints 0.
  return add(floordiv(slice_length(envelope_slice(self)), rate.block), Num::integer(2)).object();
}

// The duration is stop - start in DA samples, converted to int.
py::object play_duration(Args& a) { return to_int(slice_length(envelope_slice(a.self()))).object(); }

// with_row attaches the row to the text body and to wait_time, which both read kind through
// a.row<PlayRow>(). __init__ and duration are the same for all three play classes.
ClassDef play_class(const PlayRow& row) {
  return {row.name,
          {"FixIR", "SimulationIR"},
          {
              velk::method("__init__", "self, frame, envelope, amp, bias, freq, phase, **kwargs", play_init),
              velk::with_row(velk::method("_pack_cmd", "self", play_text), &row),
              velk::property("overhead", constant<2>),
              velk::with_row(velk::property("wait_time", play_wait_time), &row),
              velk::property("duration", play_duration),
          },
          nullptr,
          row.doc};
}

// ---------------------------------------------------------------------------
// DDR playback and preload

py::object ddr_play_init(Args& a) {
  py::handle self = a.self();
  // The DDR play starts at offset, with no delay, 2 bytes per sample, mode 0, FIFO 0 and no
  // preload.
  chain_init_simulated(a);
  setattr(self, VELK_STR("wave"), a[1]);
  setattr(self, VELK_STR("wave_delay"), VELK_INT(0));
  setattr(self, VELK_STR("b_width"), VELK_INT(2));
  setattr(self, VELK_STR("mode"), VELK_INT(0));
  setattr(self, VELK_STR("fifo_id"), VELK_INT(0));
  setattr(self, VELK_STR("pre_load"), py::handle(Py_False));
  return py::none();
}

py::object ddr_load_init(Args& a) {
  py::handle self = a.self();
  // The preload has a single base, so it calls the next __init__ directly.
  a.call_next(VELK_STR("__init__"));
  setattr(self, VELK_STR("wave"), a[1]);
  setattr(self, VELK_STR("b_width"), VELK_INT(2));
  setattr(self, VELK_STR("fifo_id"), VELK_INT(0));
  return py::none();
}

// The waveform in DDR blocks: the bytes of the last block (a full block when
// the length is a whole number of blocks) and the number of blocks.
struct Blocks {
  py::object offset, step, last, count;
};

Blocks ddr_blocks(py::handle self, bool count) {
  Blocks b;
  py::object wave = getattr(self, VELK_STR("wave"));
  b.step = getattr(wave, VELK_STR("step"));
  py::object size = getattr(getattr(wave, VELK_STR("waveform")), VELK_STR("size"));
  // Example: 40000 samples at 2 bytes are 80000 bytes. With step 32768, last is 80000 - 65536 =
  // 14464 and count is ceil(2.44) = 3.
  py::object nbytes = mul(size, getattr(self, VELK_STR("b_width")));
  b.last = rem(nbytes, b.step);
  // When the length is a whole number of blocks, last is a full block: 16384 samples give last
  // 32768 and count 1. An empty waveform gives last = step and count 0.
  if (equal(b.last, VELK_INT(0))) b.last = b.step;
  // count is computed only for the play line, because the preload line prints a fixed 1.
  if (count) b.count = ceil(Num::of(truediv(nbytes, b.step)));
  b.offset = getattr(wave, VELK_STR("offset"));
  return b;
}

// The delay operand's unit in whole nanoseconds: the clock period in ns over
// the DA samples per ns.  Settings that leave no whole unit are refused
// rather than divided by.
py::object ddr_delay_unit(py::handle self) {
  py::object da_srate = compile_param(self, VELK_STR("da_srate"), VELK_FLOAT(instrument::kDdrDaRate));
  // da_srate becomes whole samples per ns and base_clock whole ns. With the defaults 4e9 and
  // 3.2e-8 these are 4 and 32, giving a unit of round(32 / 4) = 8 ns.
  const Num srate = round_even(mul(Num::of(da_srate), Num::real(1e-9)));
  py::object base_clock = compile_param(self, VELK_STR("base_clock"), VELK_FLOAT(instrument::kTriggerDdrBaseClock));
  const Num clock = round_even(mul(Num::of(base_clock), Num::real(1e9)));
  auto settings = [&] {
    return " with da_srate=" + velk::fstr(da_srate) + " and base_clock=" + velk::fstr(base_clock);
  };
  // A rate under half a sample per ns rounds to 0 and would make the division impossible. It is
  // refused with both settings in the message.
  if (equal(srate, Num::integer(0)))
    velk::raise(assembly_error(), "The DDR delay unit is undefined: less than one DA sample per ns" +
                                      settings());
  const Num unit = round_even(truediv(clock, srate));
  // A clock much shorter than the sample spacing makes the unit round to 0, which would make the
  // later floordiv impossible, so it is refused too.
  if (equal(unit, Num::integer(0)))
    velk::raise(assembly_error(), "The DDR delay unit rounds to 0 ns" + settings());
  return unit.object();
}

void append_list(std::string& out, std::initializer_list<py::handle> values) {
  bool first = true;
  for (py::handle v : values) {
    if (!first) out += ", ";
    first = false;
    velk::append_fstr(out, v);
  }
}

py::object ddr_play_text(Args& a) {
  py::handle self = a.self();
  // The unit is checked first, so an invalid setting raises before any attribute of the waveform
  // is read.
  py::object unit = ddr_delay_unit(self);
  py::object seconds = getattr(self, VELK_STR("wave_delay"));
  // The delay in ns is floor-divided by the unit: wave_delay 1e-7 s gives 100 // 8 = 12.0, printed
  // as 12.
  py::object delay = velk::to_int(floordiv(mul(seconds, VELK_FLOAT(1e9)), unit));
  Blocks b = ddr_blocks(self, true);
  py::object pre_load = getattr(self, VELK_STR("pre_load"));
  py::object addr = b.offset, count = b.count;
  // Example: count 3 at offset 0 becomes addr 32768 and 2 blocks.
  if (truthy(pre_load)) {
    // The first block is already in the FIFO: start one block on.
    addr = add(b.offset, b.step);
    count = sub(b.count, VELK_INT(1));
  }
  std::string out = "plyiddr ";
  // pre_load is printed through to_int, so False prints 0 and True prints 1.
  append_list(out, {addr, b.last, count, delay, getattr(self, VELK_STR("mode")),
                    getattr(self, VELK_STR("fifo_id")), velk::to_int(pre_load)});
  return velk::to_str(out);
}

py::object ddr_play_wait_time(Args& a) {
  py::handle self = a.self();
  const Num srate = compile_num(self, VELK_STR("da_srate"), VELK_FLOAT(instrument::kDaRate));
  const Num clock = compile_num(self, VELK_STR("base_clock"), VELK_FLOAT(instrument::kTriggerDdrBaseClock));
  // With the defaults 8e9 per second and 3.2e-8 s, the block is 256, so 40000 samples wait 40000
  // // 256 = 156 cycles.
  const Num block = round_even(mul(srate, clock));
  py::object wave = getattr(self, VELK_STR("wave"));
  return floordiv(Num::of(getattr(getattr(wave, VELK_STR("waveform")), VELK_STR("size"))), block).object();
}

py::object ddr_play_samples(Args& a) {
  // The sample array itself is returned, with no copy made here. sim_data and duration both use
  // it.
  return getattr(getattr(a.self(), VELK_STR("wave")), VELK_STR("waveform"));
}

py::object ddr_play_duration(Args& a) { return getattr(ddr_play_samples(a), VELK_STR("size")); }

py::object ddr_load_text(Args& a) {
  py::handle self = a.self();
  Blocks b = ddr_blocks(self, false);
  std::string out = "lodiddr ";
  // The block count field is always 1, and FIFO fifo_id defaults to 0.
  append_list(out, {b.offset, b.last, VELK_INT(1), getattr(self, VELK_STR("fifo_id"))});
  return velk::to_str(out);
}

}  // namespace

void add_play_classes(std::vector<ClassDef>& out) {
  out.push_back({"IRLoadDDRImm",
                 {"OverlapIR"},
                 {
                     velk::method("__init__", "self, wave, **kwargs", ddr_load_init),
                     velk::method("_pack_cmd", "self", ddr_load_text),
                     velk::property("overhead", constant<2>),
                     velk::property("wait_time", constant<6>),
                 }});
  out.back().doc =
      "Preloads the first DDR block of a waveform (\"lodiddr\").\n"
      "\n"
      "The line is \"lodiddr <addr>, <last>, 1, <fifo>\".  IRLoadDDRImm(wave,\n"
      "**kwargs): wave is the IRArbWaveform; addr is its offset, last the bytes\n"
      "of its last block (a full block when the length is a whole number of\n"
      "blocks; b_width 2 bytes per sample), fifo the FIFO number fifo_id (0).  A\n"
      "following IRPlayDDRImm with pre_load set starts one block on.  An\n"
      "OverlapIR with overhead 2 and wait_time 6 base-clock cycles; needs no\n"
      "kernel.";
  out.push_back({"IRPlayDDRImm",
                 {"FixIR", "LoadDDRIR", "SimulationIR"},
                 {
                     velk::method("__init__", "self, wave, **kwargs", ddr_play_init),
                     velk::method("_pack_cmd", "self", ddr_play_text),
                     velk::property("overhead", constant<2>),
                     velk::property("wait_time", ddr_play_wait_time),
                     velk::property("duration", ddr_play_duration),
                     velk::method("sim_data", "self, *args, **kwargs", ddr_play_samples,
                         "The simulated output: the played waveform's sample array itself.\n"
                         "\n"
                         "Arguments are accepted and ignored."),
                 }});
  out.back().doc =
      "Plays an arbitrary waveform from DDR memory (\"plyiddr\").\n"
      "\n"
      "The line is \"plyiddr <addr>, <last>, <blocks>, <delay>, <mode>, <fifo>,\n"
      "<pre_load>\".  IRPlayDDRImm(wave, **kwargs): wave is the IRArbWaveform;\n"
      "addr its offset (one block further with pre_load), last the bytes of its\n"
      "last block, blocks the number of blocks of step bytes (one fewer with\n"
      "pre_load).  delay is wave_delay (seconds, 0 at first) in units of\n"
      "round(base_clock in ns / DA samples per ns) nanoseconds, 8 with the\n"
      "defaults; mode (0), fifo_id (0) and pre_load (False) are printed as set.\n"
      "wait_time is waveform.size // round(da_srate * base_clock) base-clock\n"
      "cycles (defaults 8e9 per second and 3.2e-8 s; the text takes da_srate 4e9\n"
      "by default); overhead 2; duration waveform.size samples, and sim_data()\n"
      "the waveform array itself.  Text and wait_time raise AttributeError\n"
      "without a kernel; the text raises AssemblyError when the delay unit rounds\n"
      "to 0.";
  // The three envelope plays are appended last, in the order of kPlays.
  for (const PlayRow& row : kPlays) out.push_back(play_class(row));
}

}  // namespace pb
}  // namespace ir
