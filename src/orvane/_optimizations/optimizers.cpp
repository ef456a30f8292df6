// The IR optimizers.  Each walks its IR list natively, asking family
// membership through velk::Families (exactly isinstance(), answered once per
// type per call for all the families a walk tests) and reading and writing every IR
// attribute through the attribute protocol, so subclasses, properties and
// virtual members behave as the written algorithms say.  The family bases
// and IRNop are the module's names as bound when the call begins.
#include "optimizations.hpp"

#include <velk/family.hpp>
#include <velk/portable.hpp>
#include <velk/signals.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace opt {
namespace {

using velk::Args;
using velk::ClassDef;
using velk::steal;

using velk::borrow;

// A module-level name as bound now, held: looking up the next name may run
// code (a key of another type in the module dict, compared through its own
// __eq__) that rebinds this one.
py::object global(PyObject* name) { return borrow(registry().global(name)); }

// list[i] with the interpreter's bounds check: user code run by an earlier
// step may have shortened the list.
py::object list_item(PyObject* list, Py_ssize_t i) {
  if (i < 0 || i >= PyList_GET_SIZE(list)) velk::raise(PyExc_IndexError, "list index out of range");
  return borrow(PyList_GET_ITEM(list, i));
}

// How many items ahead of the one it reads a walk over a list asks for.
constexpr Py_ssize_t kAhead = 8;

// Starts loading the header of list[i], which the walk reads a few steps
// later: a walk over a long list otherwise waits for each IR in turn.
void prefetch_item(PyObject* list, Py_ssize_t i) {
  if (i < PyList_GET_SIZE(list)) velk::prefetch_for_write(PyList_GET_ITEM(list, i));
}

// One optimizer walk: the family answers it keeps, and every step that may
// run Python code, which the answers must hear of (a class registered with
// an IR family base by that code is a member from then on).
class Walk {
 public:
  explicit Walk(std::initializer_list<py::handle> bases)
      : kinds_(bases, velk::TokenCheck::kAfterCode) {}

  unsigned of(py::handle ir) { return kinds_.of(ir); }
  // of(ir), counted as a step that may have run Python code unless the
  // answers kept for ir's type give it without running any.
  unsigned of_counted(py::handle ir) {
    std::uint32_t bits;
    if (kinds_.kept(ir.ptr(), bits)) return bits;
    bits = kinds_.of(ir);
    ran();
    return bits;
  }
  // Counts the steps that may have run Python code.
  std::uint64_t epoch() const { return epoch_; }

  // The steps that may run Python code.
  py::object get(py::handle obj, PyObject* name) {
    py::object v = velk::getattr(obj, name);
    ran();
    return v;
  }
  void set(py::handle obj, PyObject* name, py::handle value) {
    velk::setattr(obj, name, value);
    ran();
  }
  py::object make(py::handle cls) {
    py::object v = velk::call(cls);
    ran();
    return v;
  }
  py::object took(PyObject* result) {
    ran();
    return steal(result);
  }
  void ran() {
    kinds_.code_ran();
    ++epoch_;
  }
  // Drops a reference the walk held.  When it was the last one, the object's
  // finalizer and weakref callbacks ran: a step that may have run Python code.
  void release(py::object& o) {
    if (velk::release(o)) ran();
  }
  // slot = value, the value it held released as above.
  void replace(py::object& slot, py::object value) {
    if (velk::replace(slot, std::move(value))) ran();
  }
  // One step of a walk: Ctrl-C is answered every few thousand.
  void step() {
    if (signals_.step()) ran();
  }
  // A step of a scan whose answers the walk keeps past it: the handlers a
  // signal check runs reach the family answers (the ABC cache token is
  // asked again), not the epoch, so a long scan is not undone by its own
  // checks.
  void scan_step() {
    if (signals_.step()) kinds_.code_ran();
  }

  // fn(index, item) for each item, as a for loop reads them: a list by index
  // up to its length at each step, anything else through its iterator.  As
  // the loop's variable, the item is held until the next one has been read
  // (its finalizer, if that drops the last reference, runs then).
  template <class F>
  void each(py::handle iterable, F&& fn) {
    PyObject* o = iterable.ptr();
    py::object x;
    if (PyList_CheckExact(o)) {
      for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
        step();
        prefetch_item(o, i + kAhead);
        replace(x, borrow(PyList_GET_ITEM(o, i)));
        fn(i, x);
      }
      release(x);
      return;
    }
    py::object it = took(PyObject_GetIter(o));
    for (Py_ssize_t i = 0;; ++i) {
      step();
      PyObject* item = PyIter_Next(it.ptr());
      ran();
      if (!item) break;
      replace(x, steal(item));
      fn(i, x);
    }
    release(x);
    if (PyErr_Occurred()) velk::throw_error();
  }

 private:
  velk::Families kinds_;
  velk::SignalCheck signals_;
  std::uint64_t epoch_ = 1;
};

void append(py::list& out, py::handle item) {
  if (PyList_Append(out.ptr(), item.ptr()) < 0) velk::throw_error();
}

// A list filled item by item and made at the end.  While it fills, the
// items are held by the builder, not by a list the garbage collector would
// traverse at every collection that the objects made meanwhile set off.
class ListBuilder {
 public:
  void reserve(Py_ssize_t n) { items_.reserve(static_cast<size_t>(n)); }
  void append(py::object item) { items_.push_back(std::move(item)); }
  // The list; making it may start a collection, which runs finalizers.
  py::object take(Walk& w) {
    py::object list = w.took(PyList_New(static_cast<Py_ssize_t>(items_.size())));
    for (size_t i = 0; i < items_.size(); ++i)
      PyList_SET_ITEM(list.ptr(), static_cast<Py_ssize_t>(i), items_[i].release().ptr());
    items_.clear();
    return list;
  }

 private:
  std::vector<py::object> items_;
};

// The `-> list` result check: a list or None.
py::object list_result(py::object result) {
  if (!result.is_none() && !PyList_CheckExact(result.ptr()))
    velk::raise(PyExc_TypeError,
                std::string("Expected list, got ") + Py_TYPE(result.ptr())->tp_name);
  return result;
}

void require_list(py::handle ir_list) { velk::require_type(ir_list, &PyList_Type, "ir_list"); }

// ---------------------------------------------------------------------------
// Constructors

py::object base_init(Args&) { return py::none(); }

py::object chain_init_enable(Args& a) {
  a.call_next(VELK_STR("__init__"));
  velk::setattr(a.self(), VELK_STR("enable"), py::bool_(false));
  return py::none();
}

// ---------------------------------------------------------------------------
// BaseOptimizer and JumpImmOptimizer

py::object base_optimize(Args& a) {
  require_list(a[1]);
  return py::none();
}

py::object jump_optimize(Args& a) {
  require_list(a[1]);
  py::object copy = velk::getattr(global(VELK_STR("copy")), VELK_STR("copy"));
  return list_result(velk::call(copy, {a[1]}));
}

// ---------------------------------------------------------------------------
// PlyiAmpOptimizer: round() of every IRPlayImm amplitude, at top level and one
// body down.

// `x[i].amp = round(x[i].amp)`: the play is fetched twice, as that statement
// does, so a list changed by a user's __round__ is read as it is then.
template <class Fetch>
void round_amp(Walk& w, Fetch fetch) {
  py::object amp = w.get(fetch(), VELK_STR("amp"));
  py::object rounded = velk::round_half_even(amp);
  w.ran();
  w.set(fetch(), VELK_STR("amp"), rounded);
}

py::object amp_optimize(Args& a) {
  py::handle ir_list = a[1];
  require_list(ir_list);
  enum { kPlay = 1, kOwner = 2 };
  Walk w{global(VELK_STR("IRPlayImm")), global(VELK_STR("UnfixIR"))};
  PyObject* l = ir_list.ptr();
  w.each(ir_list, [&](Py_ssize_t index, py::handle ir) {
    unsigned kind = w.of(ir);
    if (kind & kPlay) {
      round_amp(w, [&] { return list_item(l, index); });
    } else if (kind & kOwner) {
      py::object body = w.get(ir, VELK_STR("ir_sub"));
      w.each(body, [&](Py_ssize_t idx, py::handle sub) {
        if (!(w.of(sub) & kPlay)) return;
        py::object key = steal(PyLong_FromSsize_t(idx));
        round_amp(w, [&] {
          py::object body = w.get(ir, VELK_STR("ir_sub"));
          return w.took(PyObject_GetItem(body.ptr(), key.ptr()));
        });
      });
      w.release(body);
    }
  });
  return borrow(l);
}

// ---------------------------------------------------------------------------
// PlayDDROptimizer: wait-for-trigger bodies lifted, each timed wait's width
// moved into the first DDR playback after it, waits and delays dropped.

// irr.wave_delay = ir.width; irr.mode = irr.mode | 2
void apply_wait(Walk& w, py::handle wait, py::handle play) {
  w.set(play, VELK_STR("wave_delay"), w.get(wait, VELK_STR("width")));
  py::object mode = w.get(play, VELK_STR("mode"));
  w.set(play, VELK_STR("mode"), w.took(PyNumber_Or(mode.ptr(), VELK_INT(2).ptr())));
}

py::object ddr_optimize(Args& a) {
  py::handle self = a.self(), ir_list = a[1];
  enum { kWaitTrig = 1, kWait = 2, kDelay = 4, kDDR = 8 };
  Walk w{global(VELK_STR("IRWaitTrig")), global(VELK_STR("IRWait")), global(VELK_STR("IRDelay")),
         global(VELK_STR("LoadDDRIR"))};

  // One level of wait-for-trigger bodies lifted out, all before the fold.
  py::list unfolded;
  w.each(ir_list, [&](Py_ssize_t, py::handle ir) {
    if (w.of(ir) & kWaitTrig) {
      py::object body = w.get(ir, VELK_STR("ir_sub"));
      w.each(body, [&](Py_ssize_t, py::handle sub) { append(unfolded, sub); });
      w.release(body);
    } else {
      append(unfolded, ir);
    }
  });

  // The fold.  Each wait searches forward from itself for the first DDR
  // playback (a wait that is one finds itself) and moves its width there at
  // once, as the written algorithm does.  No code can change the unfolded
  // list, so the stretch of a search that no step that may run Python code
  // interrupted (its end, back to the last such step within it) answers
  // every later search that starts within it, while no such step has come
  // since: waits with no DDR playback after them cost one pass, not one
  // search each.  The search's own signal checks leave the stretch kept
  // (a handler runs at a moment of the walk's choosing; what it registers
  // reaches the answers of later searches through the ABC cache token).
  // The kinds a search met are kept with its stretch, so the walk reaching
  // those items later asks nothing again.
  PyObject* l = unfolded.ptr();
  struct Found {
    Py_ssize_t from = 0, at = -1;  // at < 0: none kept
    std::uint64_t epoch = 0;
    bool covers(Py_ssize_t i, std::uint64_t now) const { return at >= 0 && epoch == now && from <= i && i <= at; }
  } kept;
  std::vector<unsigned char> met(static_cast<std::size_t>(PyList_GET_SIZE(l)));
  auto search = [&](Py_ssize_t from) -> Py_ssize_t {  // the size of the list: none
    if (kept.covers(from, w.epoch())) return kept.at;
    std::uint64_t epoch = w.epoch();
    Py_ssize_t q = from, quiet_from = from;  // the answers from quiet_from on came after the last such step
    for (; q < PyList_GET_SIZE(l); ++q) {
      w.scan_step();
      // Borrowed: the list is the walk's own, and holds its items to the end.
      const unsigned kind = w.of_counted(PyList_GET_ITEM(l, q));
      met[static_cast<std::size_t>(q)] = static_cast<unsigned char>(kind);
      if (w.epoch() != epoch) {  // x's own test ran code: a later one may answer apart
        epoch = w.epoch();
        quiet_from = q + 1;
      }
      if (kind & kDDR) break;
    }
    if (quiet_from <= q) kept = {quiet_from, q, epoch};
    return q;
  };
  py::list res;
  w.ran();  // making the lists may have run the collector
  // The walk's own signal checks, like the searches', leave a kept stretch
  // standing: a long list would otherwise be searched again from every few
  // thousandth wait.  The list is the walk's own, which no code can reach:
  // it holds its items to the end.
  for (Py_ssize_t index = 0; index < PyList_GET_SIZE(l); ++index) {
    w.scan_step();
    prefetch_item(l, index + kAhead);
    py::handle ir = PyList_GET_ITEM(l, index);  // the list holds it to the end
    unsigned kind = kept.covers(index, w.epoch()) && index < PyList_GET_SIZE(l) ? met[static_cast<std::size_t>(index)]
                                                                                : w.of_counted(ir);
    if (kind & kWait) {
      Py_ssize_t at = search(index);
      if (at < PyList_GET_SIZE(l)) apply_wait(w, ir, borrow(PyList_GET_ITEM(l, at)));
    } else if (kind & kDelay) {
      // dropped
    } else if (kind & kDDR) {
      w.set(self, VELK_STR("enable"), py::bool_(true));
      append(res, ir);
    } else {
      append(res, ir);
    }
  }
  if (velk::truthy(velk::getattr(self, VELK_STR("enable")))) return std::move(res);
  return list_result(borrow(ir_list.ptr()));
}

// ---------------------------------------------------------------------------
// LoopOptimizer: four new IRNops between loop IRs that stand next to each
// other in one list, in every body at any depth.
//
// The written algorithm recurses into each body; the walk keeps its own
// stack of lists instead, so bodies nest as deep as the recursion limit
// allows a Python walk, whatever the C stack holds, and a body that holds
// its own owner ends in RecursionError.

class LoopWalk {
 public:
  LoopWalk()
      : w_{global(VELK_STR("IRLoop")), global(VELK_STR("IRNativeLoop")),
           global(VELK_STR("UnfixIR"))} {}

  // insert_nop_between_adjacent_loop(instr_list) for the top-level list.
  py::object run(py::handle top) {
    if (PyList_GET_SIZE(top.ptr()) == 0) return borrow(top.ptr());
    std::vector<Level> stack;
    stack.push_back({borrow(top.ptr()), py::object(), 0});
    for (;;) {
      // Bodies first, all of them before a list is rebuilt; a body is
      // finished before the next IR of its list is looked at.
      if (descend(stack)) continue;
      py::object done = pairs(stack.back().list.ptr());
      py::object owner = std::move(stack.back().owner);
      stack.pop_back();
      if (stack.empty()) return done;
      w_.set(owner, VELK_STR("ir_sub"), done);
    }
  }

 private:
  enum { kLoop = 1, kNativeLoop = 2, kOwner = 4 };

  // One list being worked on: its IRs from `next` on still have their
  // bodies to finish; its result becomes owner.ir_sub (none at the top).
  struct Level {
    py::object list;
    py::object owner;
    Py_ssize_t next;
  };

  // Finishes the bodies of the top level's IRs that need no level of their
  // own, up to the first that does, which it pushes: true.  False when
  // every body of the level is finished.
  bool descend(std::vector<Level>& stack) {
    PyObject* l = stack.back().list.ptr();
    while (stack.back().next < PyList_GET_SIZE(l)) {
      w_.step();
      py::object ir = borrow(PyList_GET_ITEM(l, stack.back().next++));
      if (!(w_.of(ir) & kOwner)) continue;
      // ir.ir_sub = insert_nop_between_adjacent_loop(ir.ir_sub)
      py::object body = w_.get(ir, VELK_STR("ir_sub"));
      PyObject* b = body.ptr();
      if (b != Py_None) {  // a body never given counts as empty
        velk::require_type(body, &PyList_Type, "instr_list");
        if (PyList_GET_SIZE(b) != 0) {
          velk::check_depth(stack.size(), " in LoopOptimizer");
          stack.push_back({std::move(body), std::move(ir), 0});
          return true;
        }
      }
      w_.set(ir, VELK_STR("ir_sub"), body);
    }
    return false;
  }

  // The new list of `l`'s pairs as the list is now; the IRNops put in are
  // never tested.  Each pair is read from the list at its step, as making
  // IRNops runs code that may change the list.
  py::object pairs(PyObject* l) {
    Py_ssize_t n = PyList_GET_SIZE(l);
    ListBuilder out;
    out.reserve(n);
    for (Py_ssize_t i = 0; i + 1 < n; ++i) {
      w_.step();
      prefetch_item(l, i + 1 + kAhead);
      py::object current = list_item(l, i), next = list_item(l, i + 1);
      bool separate = is_loop(current) && is_loop(next);
      out.append(std::move(current));
      if (separate)
        for (int k = 0; k < 4; ++k) out.append(w_.make(global(VELK_STR("IRNop"))));
      w_.release(next);  // code run by the tests may have taken it from the list
    }
    out.append(list_item(l, n - 1));
    return out.take(w_);
  }

  bool is_loop(py::handle ir) { return w_.of(ir) & (kLoop | kNativeLoop); }
  Walk w_;
};

py::object loop_optimize(Args& a) {
  require_list(a[1]);
  LoopWalk walk;
  return walk.run(a[1]);
}

}  // namespace

void add_optimizer_classes(std::vector<ClassDef>& out) {
  const char* checked = "self, ir_list: list -> list";
  auto optimizer = [&](const char* name, velk::Body init, const char* sig, velk::Body body,
                       const char* doc, const char* optimize_doc) {
    out.push_back({name, {"BaseOptimizer"}, {
        velk::method("__init__", "self", init),
        velk::method("optimize_ir", sig, body, optimize_doc),
    }, nullptr, doc});
  };
  out.push_back({"BaseOptimizer", {}, {
      velk::method("__init__", "self", base_init),
      velk::method("optimize_ir", checked, base_optimize,
                   "Checks that ir_list is exactly a list (else TypeError); returns None."),
  }});
  out.back().doc =
      "Base of the IR optimizers, the pass stages listed under \"optimizers\".\n"
      "\n"
      "The pass driver makes each optimizer class listed in the kernel's\n"
      "pass_params with no arguments and calls optimize_ir(ir_list); the list\n"
      "returned goes on to the next optimizer or to the translator.  Optimizers\n"
      "see neither the kernel nor the compile parameters, and change IRs in place\n"
      "where their class says so.";
  optimizer("JumpImmOptimizer", velk::chain_init, checked, jump_optimize,
            "Optimizer that hands on a copy of the list and changes nothing.",
            "Returns a shallow copy of ir_list (exactly a list, else TypeError).");
  optimizer("PlyiAmpOptimizer", velk::chain_init, checked, amp_optimize,
            "Optimizer that makes every envelope play's amplitude a whole number.\n"
            "\n"
            "Rounds amp of each IRPlayImm, in the top-level list and in the body of\n"
            "each top-level UnfixIR, with round() (halves to even), in place.",
            "Rounds amp of each IRPlayImm in place and returns ir_list itself.\n"
            "\n"
            "Covers the top-level list and the body of each top-level UnfixIR; ir_list\n"
            "must be exactly a list, else TypeError.");
  optimizer("PlayDDROptimizer", chain_init_enable, "self, ir_list, **kwargs -> list",
            ddr_optimize,
            "Optimizer for DDR programs: folds waits into the DDR playbacks.\n"
            "\n"
            "The bodies of the top-level IRWaitTrig take their place; each IRWait sets\n"
            "wave_delay of the first LoadDDRIR after it to its width (seconds) and ORs\n"
            "2 into its mode; IRWait and IRDelay leave the list.  enable becomes True\n"
            "once a DDR playback is met, and only then is the rewritten list returned.",
            "Folds the waits of ir_list into its DDR playbacks.\n"
            "\n"
            "ir_list is any iterable of IRs; keyword arguments are ignored.  Lifts the\n"
            "bodies of top-level IRWaitTrig into the list, moves each IRWait's width\n"
            "into wave_delay of the next LoadDDRIR (mode |= 2, in place) and drops\n"
            "IRWait and IRDelay.  Returns the new list once a DDR playback has been met\n"
            "(enable), else ir_list itself, unchanged, which must then be a list\n"
            "(TypeError otherwise).");
  optimizer("LoopOptimizer", chain_init_enable, checked, loop_optimize,
            "Optimizer that separates adjacent loops with four no-operations.\n"
            "\n"
            "Wherever an IRLoop or IRNativeLoop directly follows another in one list,\n"
            "four new IRNop() go between them: in the top-level list and in every\n"
            "UnfixIR body at any depth.  enable is False and unused.",
            "Separates adjacent loops with four new IRNop each; returns the new list.\n"
            "\n"
            "Bodies (ir_sub of each UnfixIR, at any depth) are replaced by their own\n"
            "new lists; an empty list is returned as it is.  ir_list must be exactly a\n"
            "list, else TypeError.");
}

}  // namespace opt
