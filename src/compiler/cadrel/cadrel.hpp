// Internal interface of velkdriver.compiler.cadrel: the device-command
// records, their word packing, the envelope conversion and the command
// assembler, and the handles their bodies share.
#pragma once

#include <velk/core.hpp>
#include <velk/guard.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cadrel {

using velk::Args;
using velk::ClassDef;
using velk::Member;

// ---------------------------------------------------------------------------
// Module state

PyObject* module();
// A class of the module as built at load (not the module attribute, which a
// caller may rebind).
PyObject* lookup_class(const char* name);
#define CADREL_CLASS(name)                                         \
  ([]() -> PyObject* {                                             \
    static PyObject* const c_ = ::cadrel::lookup_class(name);      \
    return c_;                                                     \
  }())
// A module-level name as it is bound now (borrowed).
PyObject* module_global(PyObject* name);
// global_config[key], looked up at the moment of use.
py::object config(PyObject* key);
#define CONFIG(key) ::cadrel::config(VELK_STR(key))

// _align_envelope_step(nbytes): nbytes rounded up to a multiple of
// global_config["envelope_step"].
py::object align_envelope(py::handle nbytes);

PyObject* numpy();
PyObject* struct_error();  // struct.error: the packer's error
[[noreturn]] void assembly_error(const std::string& message);

// Class tables, appended in any order; the module builds them in its own.
void add_record_classes(std::vector<ClassDef>& out);
void add_assembler_class(std::vector<ClassDef>& out);
// Runs once every class exists.
void init_natives();

// ---------------------------------------------------------------------------
// Records handled natively

enum Kind : int {
  kVELKCommand, kProbeCommand, kEnvelop, kFrame, kResetF, kMov, kWaitTrig, kIncPhase,
  kPlayZero, kPlayWave, kWait, kJump, kJumpWithReg, kJumpWithJudge, kEnd, kCapture,
  kPTrigDelay, kPWaitTrig, kPJump, kQNumber, kKindCount
};

// The instance attributes of a kind, in the order its construction sets
// them: the record fields, then what __post_init__ adds.
const std::vector<PyObject*>& kind_attrs(Kind k);

// What the module's own classes allow at the start of one operation.  A
// class counts as native while it is unmodified (its guard is intact); only
// instances of exactly that class are handled natively, and only when their
// instance dict holds exactly the kind's attributes.
class Natives {
 public:
  Natives();
  // The kind of obj when it can be handled natively, else -1.
  int kind(PyObject* obj) const {
    PyTypeObject* t = Py_TYPE(obj);
    if (t == last_type_) return last_kind_;
    return lookup(t);
  }
  bool intact(Kind k) const { return intact_[k]; }

  // cls(**fields) for the record class bound under the kind's name in the
  // module, built natively when that is the module's own, intact class.
  py::object make(Kind k, std::initializer_list<py::handle> fields) const;
  // copy.copy(obj), natively for the module's own records.
  py::object copy(py::handle obj) const;

 private:
  int lookup(PyTypeObject* t) const;
  bool intact_[kKindCount];
  bool bound_[kKindCount];  // the module name still names the class
  bool copy_native_[kKindCount];
  py::object copy_fn_;
  mutable PyTypeObject* last_type_ = nullptr;
  mutable int last_kind_ = -1;
};

// Reads the instance dict of obj into vals (borrowed), in the order of
// `names`, when it holds exactly those keys; false otherwise.
bool read_attrs(PyObject* obj, const std::vector<PyObject*>& names, PyObject** vals);

// __post_init__ bodies, shared by the Python-level method and the native
// construction.
void post_init(Kind k, PyObject* self);

// ---------------------------------------------------------------------------
// Words

constexpr std::size_t kDriveWordSize = 32;
constexpr std::size_t kProbeWordSize = 16;

// Python-level packers of the two word formats (struct semantics: integer
// or __index__ values within the field's unsigned range, else struct.error).
py::bytes drive_word_bytes(py::handle items);  // a list of nine items
py::bytes probe_word_bytes(py::handle items);  // a list of eight items, stored reversed

// Frequency and phase words as numpy uint32 scalars, reduced modulo 2**32.
py::object frequency_word(py::handle freq);
py::object phase_word(py::handle phase);

// Python-level bodies of the record kinds (the protocol path).
py::list pack_items(Kind k, py::handle self);  // _pack_cmd() of a drive or probe kind
py::object play_overhead(py::handle self);
py::object zero_overhead(py::handle self);
py::object capture_length(py::handle self);
py::bytes capture_bytes(py::handle self);

// The configuration the native packers read, sampled once per assemble and
// again after any call into Python code.
struct PackConfig {
  void load();
  bool stale = true;
  bool rate_ok = false, step_ok = false, zero_ok = false, capture_ok = false;
  double outs_rate = 0, envelope_step = 0, zero_step = 0, capture_step = 0, max_capture = 0;
};

// Packs a native record (Natives::kind) into out: the number of bytes
// written (32 for drive kinds; 16 or 48 for probe kinds and captures), or 0
// when the record needs the protocol path (any value outside the common
// case, including every value the packer rejects).  Writes nothing else.
std::size_t pack_native(int kind, PyObject* cmd, const PackConfig& cfg, const Natives& nat,
                        std::uint8_t* out);

// ---------------------------------------------------------------------------
// Envelopes

// The working samples of a QInsEnvelop: its array, or its waveform sampled at
// OUTSrate; AssemblyError for anything else.
py::object envelope_samples(py::handle cmd);
// The samples scaled by envelope_quant and converted to envelope_dtype,
// clipped to the range of an integer dtype, as bytes.
py::bytes envelope_bytes(py::handle samples);

// A native view of envelope samples: open() succeeds when the samples are a
// C-contiguous numpy array of real numbers and the configuration converts to
// int16, so that convert() gives exactly what envelope_bytes would.
class EnvelopeView {
 public:
  EnvelopeView() = default;
  EnvelopeView(const EnvelopeView&) = delete;
  EnvelopeView& operator=(const EnvelopeView&) = delete;
  ~EnvelopeView();
  bool open(py::handle samples);
  Py_ssize_t count() const { return n_; }
  void convert(std::int16_t* out) const;

 private:
  Py_buffer view_{};
  bool held_ = false;
  char format_ = 0;
  double quant_ = 0;
  Py_ssize_t n_ = 0;
};

}  // namespace cadrel
