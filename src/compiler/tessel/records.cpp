// The device-command records the interface makes and copies, made and
// copied natively while the result is provably what the class call and
// copy.copy would give; fresh tags.
#include "tessel.hpp"

#include <velk/portable.hpp>

#include <cstdint>

namespace tessel {

using velk::getattr;
using velk::steal;

namespace {

std::vector<const Record*>& all_records() {
  static auto* v = new std::vector<const Record*>();
  return *v;
}

PyObject* g_empty = nullptr;          // ()
PyObject* g_copy_module = nullptr;
PyObject* g_copyreg_module = nullptr;
PyObject* g_original_copy = nullptr;  // copy.copy as it was at load

// The record classes by type, for the copies: an open-addressed table.
struct RecordTable {
  static constexpr std::size_t kSlots = 64;
  static std::size_t slot(const PyTypeObject* t) {
    auto p = reinterpret_cast<std::uintptr_t>(t);
    return ((p >> 4) ^ (p >> 10)) % kSlots;
  }
  const PyTypeObject* types[kSlots] = {};
  int index[kSlots] = {};
};
RecordTable& record_table() {
  static RecordTable table;
  return table;
}

// Names whose lookup on a record class decides what cls(**fields) does.
const char* const kMakeProtocol[] = {"__new__", "__init__", "__post_init__", "__setattr__"};

}  // namespace

struct Record::State {
  PyObject* cls = nullptr;        // the class as built
  PyObject* name = nullptr;       // interned
  std::vector<PyObject*> fields;  // interned, in declaration order
  PyObject* kwnames = nullptr;    // the fields as a keyword-name tuple
  PyObject* post_init = nullptr;  // what __post_init__ resolved to at load, or null
  std::unique_ptr<velk::ClassGuard> make_guard, copy_guard;
};

Record::Record(const char* name, std::initializer_list<const char*> fields)
    : name_(name), fields_(fields) {
  all_records().push_back(this);
}

const Record kWait("QInsWait", {"tag"});
const Record kWaitTrig("QInsWaitTrig", {"tag"});
const Record kEnd("QInsEnd", {"tag"});
const Record kPlaceholder("QInsPlaceholder", {"tag"});
const Record kFrame("QInsFrame", {"tag", "freq"});
const Record kEnvelop("QInsEnvelop", {"tag", "envelop"});
const Record kPlayWave("QInsPlayWave", {"tag", "frame", "envelop", "amp", "attach_freq", "attach_phase"});
const Record kPlayZero("QInsPlayZero", {"tag", "width"});
const Record kCapture("QInsCapture", {"tag", "width", "probe_delay"});
const Record kIncPhase("QInsIncPhase", {"tag", "phase", "frame"});
const Record kResetF("QInsResetF", {"tag", "type", "frame"});
const Record kMov("QInsMov", {"tag", "reg", "value", "type"});
const Record kJump("QInsJump", {"tag", "target"});
const Record kJumpWithReg("QInsJumpWithReg", {"tag", "reg", "value", "target"});
const Record kJumpWithJudge("QInsJumpWithJudge", {"tag", "value", "mask", "target"});

void init_records() {
  g_empty = PyTuple_New(0);
  if (!g_empty) velk::throw_error();
  g_copy_module = py::module_::import("copy").release().ptr();
  g_copyreg_module = py::module_::import("copyreg").release().ptr();
  g_original_copy = getattr(g_copy_module, VELK_STR("copy")).release().ptr();
  py::object fields_of = py::module_::import("dataclasses").attr("fields");
  for (const Record* r : all_records()) {
    auto* s = new Record::State();  // lives as long as the process
    s->name = velk::intern(r->name_);
    s->cls = Py_NewRef(registry().global(s->name));  // as bound at load: the class as built
    std::string declared, made;
    for (py::handle f : py::iter(velk::call(fields_of, {s->cls}))) {
      declared += (declared.empty() ? "" : ", ") + py::str(getattr(f, VELK_STR("name"))).cast<std::string>();
    }
    PyObject* kw = PyTuple_New(static_cast<Py_ssize_t>(r->fields_.size()));
    if (!kw) velk::throw_error();
    for (std::size_t i = 0; i < r->fields_.size(); ++i) {
      made += (made.empty() ? "" : ", ") + std::string(r->fields_[i]);
      s->fields.push_back(velk::intern(r->fields_[i]));
      PyTuple_SET_ITEM(kw, i, Py_NewRef(s->fields.back()));
    }
    if (declared != made)
      velk::raise(PyExc_SystemError, std::string("tessel makes ") + r->name_ + " with the fields (" + made +
                                         "), but the record declares (" + declared + ")");
    s->kwnames = kw;
    auto* t = reinterpret_cast<PyTypeObject*>(s->cls);
    s->post_init = velk::type_lookup(t, VELK_STR("__post_init__"));
    Py_XINCREF(s->post_init);
    s->make_guard = std::make_unique<velk::ClassGuard>(py::handle(s->cls), std::initializer_list<const char*>{});
    for (const char* n : kMakeProtocol) s->make_guard->watch(n);
    for (const char* n : r->fields_) s->make_guard->watch(n);  // a descriptor would take the assignment
    s->copy_guard = std::make_unique<velk::ClassGuard>(py::handle(s->cls), std::initializer_list<const char*>{});
    velk::watch_copy_protocol(*s->copy_guard);
    r->state_ = s;
  }
  RecordTable& table = record_table();
  const auto& all = all_records();
  if (2 * all.size() > RecordTable::kSlots) velk::raise(PyExc_SystemError, "tessel: too many record kinds");
  for (std::size_t k = 0; k < all.size(); ++k) {
    auto* t = reinterpret_cast<PyTypeObject*>(all[k]->state_->cls);
    std::size_t i = RecordTable::slot(t);
    while (table.types[i] && table.types[i] != t) i = (i + 1) % RecordTable::kSlots;
    table.types[i] = t;
    table.index[i] = static_cast<int>(k);
  }
}

py::object Record::make(std::initializer_list<py::handle> values) const {
  const State& s = *state_;
  // Held: the lookup may run code (a key of the module's dict that compares
  // through its own __eq__), and so may the call, which could rebind the name.
  py::object bound = global_now(s.name);
  if (bound.ptr() == s.cls && Py_IS_TYPE(bound.ptr(), &PyType_Type) && s.make_guard->intact()) {
    // What the dataclass __init__ does: each field assigned in declaration
    // order, then __post_init__.  No collection runs while the object is
    // made, so the class checked above is the class it is made by.
    auto* t = reinterpret_cast<PyTypeObject*>(s.cls);
    py::object obj;
    {
      velk::NoCollection quiet;
      obj = steal(t->tp_new(t, g_empty, nullptr));
      std::size_t i = 0;
      for (py::handle v : values)
        if (PyObject_GenericSetAttr(obj.ptr(), s.fields[i++], v.ptr()) < 0) velk::throw_error();
    }
    if (s.post_init) velk::call(s.post_init, {obj});
    return obj;
  }
  PyObject* stack[8];
  std::size_t n = 0;
  for (py::handle v : values) stack[n++] = v.ptr();
  return steal(PyObject_Vectorcall(bound.ptr(), stack, 0, s.kwnames));
}

// ---------------------------------------------------------------------------
// Copies

// What copy.copy(x) reads before it copies: its own tables (_copy_dispatch,
// and dispatch_table, the copyreg table as the copy module bound it) and
// copy.copy itself, read last, so that code a read runs (a key of the
// module's dict that compares through its own __eq__) is seen by the reads
// after it.
void Copier::check() {
  checked_ = true;
  plain_ = false;
  verdict_.assign(all_records().size(), -1);
  copy_dispatch_ = velk::getattr_optional(g_copy_module, VELK_STR("_copy_dispatch"));
  dispatch_table_ = velk::getattr_optional(g_copy_module, VELK_STR("dispatch_table"));
  plain_ = getattr(g_copy_module, VELK_STR("copy")).ptr() == g_original_copy;
}

// copy.copy of a plain instance: cls.__new__(cls), then the instance dict's
// entries, in order, unless the class or the copy tables say otherwise.  The
// guard, which runs no code, is asked last.
bool Copier::native(const Record& r) {
  PyObject* cls = r.state_->cls;
  return plain_ && Py_IS_TYPE(cls, &PyType_Type) &&
         velk::copies_plainly(cls, copy_dispatch_.ptr(), dispatch_table_.ptr()) && r.state_->copy_guard->intact();
}

int Copier::record_of(PyTypeObject* t) {
  const RecordTable& table = record_table();
  for (std::size_t i = RecordTable::slot(t);; i = (i + 1) % RecordTable::kSlots) {
    if (table.types[i] == t) return table.index[i];
    if (!table.types[i]) return -1;
  }
}

bool Copier::quiet_member(PyObject* obj, PyObject* base, bool& answer) {
  PyTypeObject* t = Py_TYPE(obj);
  for (std::size_t i = 0; i < members_; ++i)
    if (member_[i].type == t) {
      answer = member_[i].answer;
      return true;
    }
  if (!Py_IS_TYPE(base, &PyType_Type) || t->tp_getattro != PyObject_GenericGetAttr || !velk::isinstance_by_type(t))
    return false;
  answer = PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(base)) != 0;
  if (members_ < kMembers) member_[members_++] = {reinterpret_cast<PyTypeObject*>(Py_NewRef(reinterpret_cast<PyObject*>(t))), answer};
  return true;
}

void Copier::forget_members() {
  std::size_t n = members_;
  members_ = 0;
  for (std::size_t i = 0; i < n; ++i) Py_DECREF(reinterpret_cast<PyObject*>(member_[i].type));
}

py::object Copier::copy(py::handle obj) {
  if (!checked_) check();
  // Record types are never freed, so a type met last that was none is
  // never mistaken for one.
  PyTypeObject* t = Py_TYPE(obj.ptr());
  if (t != last_type_) {
    last_type_ = t;
    last_record_ = record_of(t);
  }
  if (last_record_ >= 0 && plain_) {
    signed char& v = verdict_[static_cast<std::size_t>(last_record_)];
    if (v < 0) v = native(*all_records()[static_cast<std::size_t>(last_record_)]) ? 1 : 0;
    if (v == 1) {
      py::object dup = velk::copy_plain(obj.ptr());
      // The copy allocates: a collection that starts there may run
      // finalizers, so what was checked is checked again.
      if (velk::collection_may_start()) stale();
      if (dup) return dup;
    }
  }
  // copy.copy(obj): the name read at the call, as the statement reads it.
  py::object fn = getattr(g_copy_module, VELK_STR("copy"));
  stale();  // the read may have run code, and the call does
  return velk::call(fn, {obj});
}

// ---------------------------------------------------------------------------
// Tags

py::object global_now(PyObject* name) { return py::reinterpret_borrow<py::object>(registry().global(name)); }

py::object fresh_tag(py::handle owner) {
  static PyObject* const own = velk::type_lookup(
      reinterpret_cast<PyTypeObject*>(COMMAND_CLASS("GenTagMixin")), VELK_STR("generate_tag"));
  PyTypeObject* t = Py_TYPE(owner.ptr());
  if (velk::resolves_natively(t, VELK_STR("generate_tag"), own))
    return velk::generate_tag();  // a data descriptor: the instance dict cannot shadow it
  return getattr(owner, VELK_STR("generate_tag"));
}

}  // namespace tessel
