// Internal interface of velkdriver.compiler.cadrel: the device-command
// records, their word packing, the envelope conversion and the command
// assembler, and the handles their bodies share.
#pragma once

#include <velk/constants.hpp>
#include <velk/core.hpp>
#include <velk/guard.hpp>
#include <velk/module.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace cadrel {

using velk::Args;
using velk::ClassDef;
using velk::Member;
// The instrument's numbers and the compile-parameter defaults.
namespace instrument = velk::instrument;

// ---------------------------------------------------------------------------
// Module state

// What the module built: its module object and classes.
velk::Registry& registry();
// A class of the module as built at load (not the module attribute, which a
// caller may rebind).
#define CADREL_CLASS(name) VELK_CLASS(::cadrel::registry(), name)
// A module-level name as it is bound now (borrowed).
inline PyObject* module_global(PyObject* name) { return registry().global(name); }
// global_config[key], looked up at the moment of use (the table held while
// it is searched).
#define CONFIG(key) ::cadrel::registry().config(VELK_STR(key))
// Whether the lookups of exact str keys in the module's namespace and in
// global_config (an exact dict then) run no Python code: both hold exact
// str keys only (velk::str_keyed).  Walks both tables.
bool quiet_config();

// _align_envelope_step(nbytes) as the module binds it now: its own function
// (nbytes rounded up to a multiple of global_config["envelope_step"]) is
// computed natively.
py::object align_envelope(py::handle nbytes);
// With quiet_config(): whether align_envelope of an exact int runs no
// Python code (the module's own function, an exact int step).
bool quiet_alignment();

PyObject* numpy();
PyObject* struct_error();  // struct.error: the packer's error
[[noreturn]] void assembly_error(const std::string& message);
// type(obj).__name__, as the messages name a record's class.
std::string class_name(py::handle obj);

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

// The instance attributes of the records, by id: the packing rules name
// them so, and the native reader keeps each record's values in an array
// indexed by id.
enum Attr : int {
  aTag, aEnvelop, aEnvelopSlice, aFreq, aFrameIdx, aType, aFrame, aType2head, aReg, aValue, aPhase,
  aWidth, aAmp, aAttachFreq, aAttachPhase, aTarget, aInsIdx, aMask, aProbeDelay, aChFlag, aDelay,
  kAttrCount
};
// The attribute's name, interned.
PyObject* attr_name(Attr a);

// What the module's own classes allow during one operation.  A class counts
// as native while it is unmodified (its guard is intact); only instances of
// exactly that class are handled natively.
class Natives {
 public:
  Natives();
  // The kind of obj when it can be handled natively, else -1.
  int kind(PyObject* obj) const {
    int k = lookup(Py_TYPE(obj));
    return k >= 0 && intact(static_cast<Kind>(k)) ? k : -1;
  }
  bool intact(Kind k) const {
    if (!(checked_ >> k & 1)) check(k);
    return intact_[k];
  }
  // Python code ran: a class, the module's names, copy.copy, the copy
  // dispatch tables or the collector's switch may have changed, so each is
  // checked again when next asked.
  void revalidate() {
    checked_ = 0;
    bound_checked_ = 0;
    copy_checked_ = 0;
  }

  // cls(**fields) for the record class bound under the kind's name in the
  // module, built natively when that is the module's own, intact class.
  py::object make(Kind k, std::initializer_list<py::handle> fields) const;
  // The same after Python code may have run, the fields included: the
  // guards are asked again first.
  py::object make_fresh(Kind k, std::initializer_list<py::handle> fields) {
    revalidate();
    return make(k, fields);
  }
  // copy.copy(obj), natively for the module's own records.  Revalidates
  // after a copy through the protocol.  `plain`, when given, is cleared
  // unless the copy was made natively (a fresh record of the same class
  // holding the same entries, all with exact str keys).
  py::object copy(py::handle obj, bool* plain = nullptr);

 private:
  int lookup(PyTypeObject* t) const;  // the kind whose class t is, else -1
  void check(Kind k) const;
  mutable bool intact_[kKindCount];
  mutable std::uint32_t checked_ = 0;  // bit k: intact_[k] is current
  bool copy_native(Kind k);  // copy.copy of kind k's class is the native copy
  bool bound(Kind k) const;  // the module name still names the class
  mutable bool bound_[kKindCount];
  mutable std::uint32_t bound_checked_ = 0;  // bit k: bound_[k] is current
  bool copy_native_[kKindCount];
  std::uint32_t copy_checked_ = 0;  // bit k: copy_native_[k] is current
};

// The instance dict of obj, one of the module's own records, as __dict__
// gives it (made from the instance's inline attributes the first time, where
// the interpreter keeps them so): borrowed, since the record keeps it; null
// when there is none.
PyObject* record_dict(PyObject* obj);
// Reads dict, the instance dict of a record of kind k, into vals by
// attribute id (borrowed from the dict) when it holds exactly the kind's
// attributes (so no instance attribute shadows a method); false otherwise.
// Runs no Python code, so the values stay valid until Python code runs.
// `ask`: the attributes (bit a for attribute id a) whose values are asked
// for (a prefetch) as they are read.
bool read_record(PyObject* dict, Kind k, PyObject** vals, std::uint32_t ask = 0);

// Whether bool() and float() of v run no Python code: v is a QNumber of the
// module's own class whose conversions are the module's own bodies, whose
// instance dict holds exact str keys only and whose value is an exact int or
// float.  Runs none itself.
bool quiet_holder(PyObject* v);

// A value the load may hash, compare, convert or release without running
// Python code: an exact str, int, float or bool, None, a slice of exact ints
// or None, or an exact dict (a record's own table, which the load passes on
// untouched).
bool inert(PyObject* v);

// __post_init__ bodies, shared by the Python-level method and the native
// construction.
void post_init(Kind k, PyObject* self);

// ---------------------------------------------------------------------------
// Words

constexpr std::size_t kDriveWordSize = instrument::kDriveCommandBytes;
constexpr std::size_t kProbeWordSize = instrument::kProbeCommandBytes;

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

// The configuration the native packers read: sampled when first needed and
// again after any step that may have run Python code.  It is read only from
// tables whose lookups run none (quiet_config), so a load keeps every
// borrowed value read before it valid; otherwise nothing is ok and the
// records that read the configuration take the protocol.
struct PackConfig {
  void load();
  bool stale = true;
  bool ran = false;  // a record was packed through bytes() since the caller cleared this
  bool rate_ok = false, step_ok = false, zero_ok = false, capture_ok = false;
  double outs_rate = 0, envelope_step = 0, zero_step = 0, capture_step = 0, max_capture = 0;
};

// Packs a native record (Natives::kind) read into vals (read_record) into
// out, which has room for
// ImageSink::kMost bytes: the number of bytes written (32 for drive kinds;
// 16 or 48 for probe kinds and captures), or 0 when the record needs the
// protocol path (any value outside the common case, including every value
// the packer rejects; the room may then hold part of a word).  Calls no
// Python code.
std::size_t pack_native(int kind, PyObject* const* vals, const PackConfig& cfg, const Natives& nat,
                        std::uint8_t* out);

// ---------------------------------------------------------------------------
// Queue images

// Bytes of a queue's image gathered into a fixed area (a drive image row) or
// a growing buffer (a probe image, made a bytes object of its exact size at
// the end); the total counts what did not fit too.
class ImageSink {
 public:
  ImageSink(std::uint8_t* area, std::size_t capacity) : area_(area), capacity_(capacity) {}
  ImageSink() : growing_(true) {}
  ImageSink(const ImageSink&) = delete;
  ImageSink& operator=(const ImageSink&) = delete;
  ~ImageSink() { PyMem_Free(owned_); }
  // Room for one natively packed command (at most a delayed capture's three
  // words) at the current position, or a scratch area near the end of a
  // fixed area; commit() then takes the bytes written.
  static constexpr std::size_t kMost = 3 * kProbeWordSize;
  std::uint8_t* reserve();
  void commit(std::size_t n);
  // n bytes at the current position (a fixed area keeps what fits in it).
  void add(const std::uint8_t* p, std::size_t n);
  std::size_t total() const { return total_; }
  // The bytes gathered by a growing sink, as a bytes object of their size.
  py::object take();

 private:
  void grow(std::size_t size);  // a growing sink: room for `size` bytes in all

  std::uint8_t* area_ = nullptr;
  std::size_t capacity_ = 0, total_ = 0;
  bool growing_ = false;
  std::uint8_t* owned_ = nullptr;  // a growing sink's buffer (PyMem)
  std::uint8_t scratch_[kMost];
};

// Writes the byte image of a queue into sink: bytes(cmd) of every command,
// in queue order, packed natively for the module's own unmodified records
// (every call packs every record: nothing is kept between calls).
// `quiet_since`: nothing that could run Python code ran since the last queue
// written with nat and cfg (else the guards and the configuration are asked
// again first).
void write_queue(py::handle queue, Natives& nat, PackConfig& cfg, ImageSink& sink, bool quiet_since = false);

// ---------------------------------------------------------------------------
// Envelopes

// The working samples of a QInsEnvelop: its array, or its waveform sampled at
// OUTSrate; AssemblyError for anything else.
py::object envelope_samples(py::handle cmd);
// The samples scaled by envelope_quant and converted to envelope_dtype,
// clipped to the range of an integer dtype, as bytes (velk::Quantizer).
py::bytes envelope_bytes(py::handle samples);

}  // namespace cadrel
