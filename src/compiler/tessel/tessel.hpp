// Internal interface of velkdriver.compiler.tessel, the wave programming
// interface: the waveform handles, the recording queue and its channel and
// body classes, and what their bodies share (the device-command records they
// make and copy, fresh tags, the structure of a channel program).
#pragma once

#include <velk/core.hpp>
#include <velk/family.hpp>
#include <velk/guard.hpp>
#include <velk/module.hpp>

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

namespace tessel {

using velk::Args;
using velk::ClassDef;
using velk::Member;

// ---------------------------------------------------------------------------
// Module state

velk::Registry& registry();
// A class of this module as built (not the module attribute, which a caller
// may rebind).
#define TESSEL_CLASS(name) VELK_CLASS(::tessel::registry(), name)
// A module-level name as it is bound now, held: the code that runs while it
// is used (a call, a lookup on it) may rebind the name.
py::object global_now(PyObject* name);
#define TESSEL_GLOBAL(name) ::tessel::global_now(VELK_STR(name))

// The command module's registry (its records and their bases as built).
const velk::Registry& commands();
#define COMMAND_CLASS(name) VELK_CLASS(::tessel::commands(), name)

// Class tables, in any order; the module builds them in its own.
void add_handle_classes(std::vector<ClassDef>& out);
void add_queue_class(std::vector<ClassDef>& out);
void add_body_classes(std::vector<ClassDef>& out);
// Runs once every class exists.
void init_records();

// super(<class of the running body>, self).<name>(*args)
py::object call_super(Args& a, PyObject* name, std::initializer_list<py::handle> args);

// RuntimeError(message), the interface's refusal of a call.
[[noreturn]] void runtime_error(const char* message);

// An argument that must be a number, converted as int() converts it
// (TypeError "Argument '<argname>' has incorrect type ..." for anything else).
py::object int_argument(py::handle value, const char* argname);

// ---------------------------------------------------------------------------
// Device-command records

// One kind of device command that the interface makes or copies: the name it
// is bound under in this module and its fields, tag first, in the record's
// declaration order (checked against the class when the module loads).
class Record {
 public:
  Record(const char* name, std::initializer_list<const char*> fields);
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // <name>(**fields) with `values` in field order: the class bound under the
  // name now, called by keyword; built natively while that is the class as
  // built and unchanged (the same object the call would make).
  py::object make(std::initializer_list<py::handle> values) const;

  struct State;  // the class as built and what the native paths check

 private:
  friend void init_records();
  friend class Copier;
  const char* name_;
  std::vector<const char*> fields_;
  mutable State* state_ = nullptr;  // set once when the module loads
};

extern const Record kWait, kWaitTrig, kEnd, kPlaceholder, kFrame, kEnvelop, kPlayWave, kPlayZero,
    kCapture, kIncPhase, kResetF, kMov, kJump, kJumpWithReg, kJumpWithJudge;

// copy.copy for the commands of one walk over a recording.  The module's own
// records are copied natively while copy.copy, the copy registries, their
// class and their instance dict leave the protocol's result provably the
// same; everything else goes through copy.copy as bound now.
class Copier {
 public:
  Copier() = default;
  ~Copier() { forget_members(); }
  Copier(const Copier&) = delete;
  Copier& operator=(const Copier&) = delete;
  py::object copy(py::handle obj);
  // Python code may have run: what was checked is checked again when next
  // needed.
  void stale() {
    checked_ = false;
    forget_members();
  }
  // isinstance(obj, base) without running Python code, where that is
  // provable: base's metaclass is exactly type (whose instance check is
  // the MRO's) and obj's type keeps the generic attribute lookup and
  // object's __class__, so the interpreter consults nothing else.  False
  // when it is not; `answer` is then unset.  The answers for the first few
  // types are kept until stale().
  bool quiet_member(PyObject* obj, PyObject* base, bool& answer);

 private:
  void check();
  bool native(const Record& r);
  static int record_of(PyTypeObject* t);  // the index of its record kind, else -1

  bool checked_ = false;
  bool plain_ = false;  // copy.copy is the original function
  py::object copy_dispatch_, dispatch_table_;  // as bound at the last check
  std::vector<signed char> verdict_;  // per record: -1 unknown, 0 protocol, 1 native
  PyTypeObject* last_type_ = nullptr;
  int last_record_ = -1;
  void forget_members();
  static constexpr std::size_t kMembers = 8;
  struct Member {
    PyTypeObject* type;  // held
    bool answer;
  } member_[kMembers];
  std::size_t members_ = 0;
};

// A fresh tag for a command that `owner` makes: owner.generate_tag, drawn
// natively while that is the mixin's own property.
py::object fresh_tag(py::handle owner);

// ---------------------------------------------------------------------------
// Recording structure

// The channel a body belongs to: the object itself when its class is exactly
// InsChannel, else its `channel`.
py::object channel_of(py::handle obj);
// True for an object of the channel family that is not a channel itself.
bool is_body(py::handle obj);

// The loop-count check: a real number below 1 is refused.
void check_times(py::handle times);

// Bodies of compile.cpp: InstructionQ._compile (a recording flattened:
// copies of its commands in recording order, each nested body replaced by
// what its _compile() returns), compile and lookup, and the layouts of
// InsIF._compile and InsLoop._compile.
py::object plain_compile(Args& a);
py::object compile_channel(Args& a);
py::object lookup_channel(Args& a);
py::object if_compile(Args& a);
py::object loop_compile(Args& a);

}  // namespace tessel
