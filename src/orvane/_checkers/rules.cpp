// The module-level functions: the record builder, the instruction-time helpers
// and the rule functions.  Each has a native implementation taking the walk;
// the Python-visible body starts a walk and calls it.  When one rule calls
// another it goes through the module-level name, so a rebound function is
// called as the module binds it; while the name still holds the module's own
// function the call stays native.
#include "checkers.hpp"
#include <velk/constants.hpp>

#include <cmath>
#include <cstring>
#include <tuple>

namespace checkers {

using velk::steal;

namespace {

py::object call_global(Walk& w, Name n, std::initializer_list<py::handle> args) {
  py::object f = py::reinterpret_borrow<py::object>(w.global(n));
  py::object r = velk::call(f, args);
  w.ran();
  return r;
}

// a, b = value
std::pair<py::object, py::object> unpack2(py::handle value) {
  std::vector<py::object> v = velk::unpack(value, 2);
  return {v[0], v[1]};
}

py::object index_object(Py_ssize_t i) { return steal(PyLong_FromSsize_t(i)); }

// The typed parameters `ir_list: list` and `error: list` of the rule
// functions, checked in that order.
void require_each_list(py::handle list, py::handle error) {
  velk::require_type(list, &PyList_Type, "ir_list");
  velk::require_type(error, &PyList_Type, "error");
}
inline void require_lists(py::handle list, py::handle error) {
  if (!PyList_CheckExact(list.ptr()) || !PyList_CheckExact(error.ptr())) require_each_list(list, error);
}

}  // namespace

// ---------------------------------------------------------------------------
// append_error

py::object append_error(Walk& w, Py_ssize_t index, py::handle list, py::handle error,
                        PyObject* msg, py::handle error_type, py::handle code) {
  require_lists(list, error);
  Py_ssize_t n = PyList_GET_SIZE(list.ptr());
  if (index >= n) return py::reinterpret_borrow<py::object>(error);
  py::object before = py::none(), after = py::none();
  if (index != 0) before = item(list, index - 1);
  if (index < n - 1) after = item(list, index + 1);
  py::object offending = item(list, index);
  py::object record = steal(PyList_New(6));
  w.ran();  // a new container may start a collection, which runs finalizers
  PyObject* parts[6] = {msg, before.ptr(), offending.ptr(), after.ptr(), error_type.ptr(), code.ptr()};
  for (int k = 0; k < 6; ++k) PyList_SET_ITEM(record.ptr(), k, Py_NewRef(parts[k]));
  if (PyList_Append(error.ptr(), record.ptr()) < 0) velk::throw_error();
  return py::reinterpret_borrow<py::object>(error);
}

namespace {

py::object append_error_body(Args& a) {
  Walk w;
  py::object index = int_param(a[0], "index");
  return append_error(w, position(index), a[1], a[2], a[3].ptr(), a[4], a[5]);
}

}  // namespace

py::object call_append_error(Walk& w, Py_ssize_t index, py::handle list, py::handle error,
                             PyObject* msg, Name error_type, py::handle code) {
  PyObject* cls = w.global(error_type);
  if (w.own(Name::append_error, append_error_body))
    return append_error(w, index, list, error, msg, cls, code ? code : py::handle(VELK_STR("0x1000")));
  if (code) return call_global(w, Name::append_error, {index_object(index), list, error, msg, cls, code});
  return call_global(w, Name::append_error, {index_object(index), list, error, msg, cls});
}

// ---------------------------------------------------------------------------
// count_nops, ir_calculate_time, check_wait_time

namespace {

py::object count_nops(Walk& w, py::handle start, py::handle list) {
  if (PyLong_CheckExact(start.ptr()) && PyList_CheckExact(list.ptr())) {
    Py_ssize_t s = PyNumber_AsSsize_t(start.ptr(), nullptr);
    if (s > -(PY_SSIZE_T_MAX / 2) && s < PY_SSIZE_T_MAX / 2) {
      long count = 1;
      for (Py_ssize_t i = 0; i < 100; ++i) {
        Py_ssize_t next = s + i + 1;
        if (next >= PyList_GET_SIZE(list.ptr())) break;
        if (!w.is(Name::IRNop, item(list, next))) break;
        ++count;
      }
      return velk::int_from(count);
    }
  }
  // Any other operands: the same steps through the interpreter's operators.
  w.ran();
  long count = 1;
  for (long i = 0; i < 100; ++i) {
    py::object next = steal(PyNumber_Add(start.ptr(), velk::int_from(i).ptr()));
    next = steal(PyNumber_Add(next.ptr(), VELK_INT(1).ptr()));
    Py_ssize_t n = PyObject_Length(list.ptr());
    if (n < 0) velk::throw_error();
    int stop = PyObject_RichCompareBool(next.ptr(), index_object(n).ptr(), Py_GE);
    if (stop < 0) velk::throw_error();
    if (stop) break;
    py::object x = steal(PyObject_GetItem(list.ptr(), next.ptr()));
    w.ran();
    if (!w.is(Name::IRNop, x)) break;
    ++count;
  }
  return velk::int_from(count);
}

py::object count_nops_body(Args& a) {
  Walk w;
  return count_nops(w, a[0], a[1]);
}

py::object call_count_nops(Walk& w, py::handle start, py::handle list) {
  if (w.own(Name::count_nops, count_nops_body)) return count_nops(w, start, list);
  return call_global(w, Name::count_nops, {start, list});
}

// Cycles that follow IR_list[index]: a following delay's time plus its 5
// cycles of issue for a timed IR, else the run of no-ops after it.
py::object ir_calculate_time(Walk& w, py::handle index_arg, py::handle list) {
  py::object index = int_param(index_arg, "index");
  velk::require_type(list, &PyList_Type, "IR_list");
  Py_ssize_t i = position(index);
  if (i >= PyList_GET_SIZE(list.ptr()) - 1) velk::raise(PyExc_IndexError, "Index out of bounds");
  py::object current = item(list, i);
  Held hold_current(w, current);  // the rule's code may take it from the list
  if (w.is(Name::FixIR, current)) {
    py::object next = item(list, i + 1);
    Held hold_next(w, next);
    if (w.is(Name::IRDelay, next)) {
      Num time = Num::of(w.cost(next, Cost::WaitTime));
      return time.plus(Num::small(5), w).object();
    }
    return call_count_nops(w, index, list);
  }
  Mask f = w.families(current, bits(Name::PreIR, Name::IRNop, Name::UnfixIR, Name::OverlapIR));
  if ((f & bits(Name::PreIR, Name::IRNop)) == bit(Name::PreIR) ||
      (f & bits(Name::UnfixIR, Name::OverlapIR)))
    return call_count_nops(w, index, list);
  return velk::int_from(0);
}

py::object ir_calculate_time_body(Args& a) {
  Walk w;
  return ir_calculate_time(w, a[0], a[1]);
}

py::object call_ir_calculate_time(Walk& w, Py_ssize_t index, py::handle list) {
  py::object i = index_object(index);
  if (w.own(Name::ir_calculate_time, ir_calculate_time_body)) return ir_calculate_time(w, i, list);
  return call_global(w, Name::ir_calculate_time, {i, list});
}

py::object check_wait_time_body(Args& a) {
  Walk w;
  py::handle list = a[0];
  require_lists(list, a[1]);
  py::object error = py::reinterpret_borrow<py::object>(a[1]);
  each(w, list, [&](Py_ssize_t p, py::handle ir) {
    if (w.is(Name::IRNop, ir)) return;
    Num time = Num::of(call_ir_calculate_time(w, p, list));
    Num need = Num::of(w.is(Name::UnfixIR, ir) ? w.attr(ir, VELK_STR("irhead"))
                                                : w.cost(ir, Cost::Overhead));
    if (!time.at_least(need, w))
      error = call_append_error(w, p, list, error, VELK_STR("instructions can not arrange"),
                                Name::TimingError);
  });
  return error;
}

}  // namespace

// ---------------------------------------------------------------------------
// The timing-window rule

namespace {

PyObject* window_message() { return VELK_STR("Instructions can not arrange"); }

// Scans the window of the timed IR at `index`; at most one record.
py::object check_limit(Walk& w, Py_ssize_t index, py::handle list, py::handle error_in) {
  py::object error = py::reinterpret_borrow<py::object>(error_in);
  py::object opener = item(list, index);
  Num window = Num::of(w.cost(opener, Cost::WaitTime));
  window = window.minus(Num::of(w.cost(item(list, index), Cost::Overhead)), w);
  Num total = Num::small(0);
  if (PyList_GET_SIZE(list.ptr()) == 1) return error;
  for (Py_ssize_t i = 0; index + i + 1 < PyList_GET_SIZE(list.ptr()); ++i) {
    w.step();
    Py_ssize_t k = index + i + 1;
    py::object x = item(list, k);
    bool last = k == PyList_GET_SIZE(list.ptr()) - 1;
    bool overrun;
    Mask f = w.families(x, bits(Name::IRDelay, Name::FixIR, Name::OverlapIR));
    if (f & bit(Name::IRDelay)) {
      if (last) return error;
      Num cost = Num::of(w.cost(x, Cost::WaitTime)).plus(Num::of(w.cost(x, Cost::Overhead)), w);
      total = total.plus(cost, w);
      overrun = total.greater(window, w);
    } else if (f & bit(Name::FixIR)) {
      overrun = total.plus(Num::of(w.cost(x, Cost::Overhead)), w).greater(window, w);
    } else if (f & bit(Name::OverlapIR)) {
      overrun = total.plus(Num::of(w.cost(x, Cost::WaitTime)), w).greater(window, w);
    } else {
      if (last) return error;
      total = total.plus(Num::of(w.cost(x, Cost::WaitTime)), w);
      continue;
    }
    if (overrun) error = call_append_error(w, k, list, error, window_message(), Name::TimingError);
    return error;
  }
  return error;
}

py::object check_limit_body(Args& a) {
  Walk w;
  require_lists(a[1], a[2]);
  return check_limit(w, subscript_position(a[1], a[0], VELK_STR("wait_time")), a[1], a[2]);
}

py::object call_check_limit(Walk& w, Py_ssize_t index, py::handle list, py::handle error) {
  if (w.own(Name::check_limit, check_limit_body)) {
    require_lists(list, error);
    return check_limit(w, index, list, error);
  }
  return call_global(w, Name::check_limit, {index_object(index), list, error});
}

py::object check_overlap_time(Walk& w, py::handle list, py::handle error_in) {
  require_lists(list, error_in);
  py::object error = py::reinterpret_borrow<py::object>(error_in);
  each(w, list, [&](Py_ssize_t p, py::handle ir) {
    if (w.families(ir, bits(Name::FixIR, Name::IRDelay)) == bit(Name::FixIR))
      error = call_check_limit(w, p, list, error);
  });
  return error;
}

py::object check_overlap_time_body(Args& a) {
  Walk w;
  return check_overlap_time(w, a[0], a[1]);
}

}  // namespace

py::object call_check_overlap_time(Walk& w, py::handle list, py::handle error) {
  if (w.own(Name::check_overlap_time, check_overlap_time_body)) return check_overlap_time(w, list, error);
  return call_global(w, Name::check_overlap_time, {list, error});
}

// ---------------------------------------------------------------------------
// Capture order and frame-reset position

namespace {

// The test of each ordering rule on the previous IR, once list[index] is of
// the rule's kind.
bool capture_before(Walk& w, py::handle before) { return w.is(Name::IRCapture, before); }
bool no_wait_before(Walk& w, py::handle before) {
  return !w.families(before, bits(Name::IRWaitTrig, Name::IRWait));
}

// The ordering rules' last statement, once Python code may have run since
// `met` was read as list[index] (or its answers were not all kept): the IR
// becomes the previous IR unless it is no IR, or a no-op or a delay, which
// the rules skip; list[index] is read again whenever Python code may have run
// since it was read.
void move_previous(Walk& w, py::handle list, Py_ssize_t index, py::handle met, std::uint64_t read,
                   py::object& before) {
  constexpr Mask skipped = bits(Name::IRBase, Name::IRNop, Name::IRDelay);
  py::object x = w.epoch() != read ? item(list, index) : py::reinterpret_borrow<py::object>(met);
  read = w.epoch();
  Mask f = w.families(x, skipped);
  if (w.epoch() != read) w.replace(x, item(list, index));
  if ((f & skipped) == bit(Name::IRBase))
    w.replace(before, std::move(x));
  else
    w.release(x);
}

// Judges list[index] against the previous IR, appending a record when the
// rule says so, then moves the previous IR on; error and before are updated.
// `met` is list[index] as read at epoch `read`.  Each statement of the rule
// reads list[index] anew: while no Python code has run since (no rebound
// append_error, no class whose membership runs code, no body read again),
// that is `met`.
template <Name Kind, bool (*Fails)(Walk&, py::handle)>
CHECKERS_STEP void judge_step(Walk& w, py::handle list, Py_ssize_t index, py::handle met,
                              std::uint64_t read, py::object& error, py::object& before,
                              PyObject* msg, py::handle code) {
  constexpr Mask skipped = bits(Name::IRBase, Name::IRNop, Name::IRDelay);
  // Every answer kept: asking them all at once runs no code, as asking them
  // statement by statement would not either.
  Mask f = 0;
  bool all = w.kept(met, bit(Kind) | skipped, f);
  if (!all) f = w.families(met, bit(Kind));
  if ((f & bit(Kind)) && Fails(w, before))
    error = call_append_error(w, index, list, error, msg, Name::TimingError, code);
  if (all && w.epoch() == read) {
    // The previous IR dropped may have been taken from the list: its
    // finalizer may run.
    if ((f & skipped) == bit(Name::IRBase)) w.replace(before, py::reinterpret_borrow<py::object>(met));
    return;
  }
  move_previous(w, list, index, met, read, before);
}

// Typed parameters of both ordering rules, in parameter order.
Py_ssize_t ordering_arguments(py::handle list, py::handle index, py::handle error, py::handle msg) {
  velk::require_type(list, &PyList_Type, "ir_list");
  py::object i = int_param(index, "index");
  velk::require_type(error, &PyList_Type, "error");
  if (!PyUnicode_CheckExact(msg.ptr())) velk::argument_type_error("msg", "str", msg);
  return position(i);
}

template <Name Kind, bool (*Fails)(Walk&, py::handle)>
py::object ordering_body(Args& a, py::handle code) {
  Walk w;
  Py_ssize_t i = ordering_arguments(a[0], a[1], a[2], a[4]);
  py::object error = py::reinterpret_borrow<py::object>(a[2]);
  py::object before = py::reinterpret_borrow<py::object>(a[3]);
  py::object met = item(a[0], i);
  judge_step<Kind, Fails>(w, a[0], i, met, w.epoch(), error, before, a[4].ptr(), code);
  return pair(error, before);
}

py::object two_capi_check_body(Args& a) {
  return ordering_body<Name::IRCapture, capture_before>(a, a[5]);
}
py::object drst_before_check_body(Args& a) {
  return ordering_body<Name::IRFrameRst, no_wait_before>(a, py::handle());
}

}  // namespace

void call_two_capi_check(Walk& w, py::handle list, Py_ssize_t index, py::handle x,
                         std::uint64_t at, py::object& error, py::object& before, PyObject* msg,
                         PyObject* code) {
  if (w.own(Name::two_capi_check, two_capi_check_body)) {
    require_lists(list, error);
    judge_step<Name::IRCapture, capture_before>(w, list, index, x, at, error, before, msg, code);
    return;
  }
  std::tie(error, before) = unpack2(
      call_global(w, Name::two_capi_check, {list, index_object(index), error, before, msg, code}));
}

void call_drst_before_check(Walk& w, py::handle list, Py_ssize_t index, py::handle x,
                            std::uint64_t at, py::object& error, py::object& before,
                            PyObject* msg) {
  if (w.own(Name::drst_before_check, drst_before_check_body)) {
    require_lists(list, error);
    judge_step<Name::IRFrameRst, no_wait_before>(w, list, index, x, at, error, before, msg,
                                                 py::handle());
    return;
  }
  std::tie(error, before) =
      unpack2(call_global(w, Name::drst_before_check, {list, index_object(index), error, before, msg}));
}

// ---------------------------------------------------------------------------
// Play and envelope rules

namespace {

// Whether a sample of the envelope has a magnitude above 1.  The rule is the
// largest magnitude, max(abs(samples)) > 1; but max() keeps a leading NaN as
// its peak, which would hide every sample after it, so a one-dimensional array
// (an ndarray of any class: a memmap, a masked array) is judged sample by
// sample instead: a NaN is never above 1 and hides nothing.  A plain float64
// array in either byte order is scanned in place, aligned or not, at any
// stride; another goes through numpy as (abs(samples) > 1).any(), which is
// also how a subclass is judged, by its own operators (a masked array counts
// only its unmasked samples).  Anything else (an empty envelope, another
// shape, an object that is no array) goes through abs() and max() and fails
// as they do.
template <bool kSwapped>
bool any_above_one(const char* p, Py_ssize_t n, Py_ssize_t stride) {
  for (Py_ssize_t i = 0; i < n; ++i) {
    double x;  // copied: an array may lie at any byte offset of its buffer
    if constexpr (kSwapped) {
      std::uint64_t bits;
      std::memcpy(&bits, p + i * stride, sizeof bits);
      bits = velk::byteswap(bits);
      std::memcpy(&x, &bits, sizeof x);
    } else {
      std::memcpy(&x, p + i * stride, sizeof x);
    }
    if (std::fabs(x) > 1.0) return true;
  }
  return false;
}

bool over_one(Walk& w, py::handle samples) {
  PyObject* s = samples.ptr();
  enum { kUnsettled, kOver, kWithin, kNumpy } verdict = kUnsettled;
  const bool plain = Py_TYPE(s) == ndarray_type();
  if (plain || PyObject_TypeCheck(s, ndarray_type())) {
    Py_buffer view;
    if (PyObject_GetBuffer(s, &view, PyBUF_RECORDS_RO) == 0) {
      if (view.ndim == 1 && view.shape[0] > 0) {
        const char* p = static_cast<const char*>(view.buf);
        switch (plain ? velk::item_order(view, 'd', 8) : velk::ItemOrder::kOther) {
          case velk::ItemOrder::kNative:
            verdict = any_above_one<false>(p, view.shape[0], view.strides[0]) ? kOver : kWithin;
            break;
          case velk::ItemOrder::kSwapped:
            verdict = any_above_one<true>(p, view.shape[0], view.strides[0]) ? kOver : kWithin;
            break;
          case velk::ItemOrder::kOther:
            verdict = kNumpy;
            break;
        }
      }
      PyBuffer_Release(&view);
    } else {
      PyErr_Clear();
    }
  }
  w.ran();  // the buffer request is numpy's code
  if (verdict == kOver || verdict == kWithin) return verdict == kOver;
  w.ran();
  py::object magnitudes = steal(PyNumber_Absolute(s));
  py::object over;
  if (verdict == kNumpy) {
    over = steal(PyObject_RichCompare(magnitudes.ptr(), VELK_INT(1).ptr(), Py_GT));
    over = velk::call_method(over, VELK_STR("any"));
  } else {
    static PyObject* const max = PyDict_GetItemString(PyEval_GetBuiltins(), "max");
    py::object peak = velk::call(max, {magnitudes});
    over = steal(PyObject_RichCompare(peak.ptr(), VELK_INT(1).ptr(), Py_GT));
  }
  return velk::truthy(over);
}

std::pair<py::object, py::object> check_envelope(Walk& w, py::handle list, Py_ssize_t index,
                                                 py::handle error_in) {
  py::object error = py::reinterpret_borrow<py::object>(error_in);
  Py_ssize_t n = PyObject_Length(item(list, index).ptr());
  w.ran();
  if (n < 0) velk::throw_error();
  py::object length = index_object(n);
  // list[index] is read anew at each use: __len__ may have changed the list.
  if (over_one(w, w.attr(item(list, index), VELK_STR("envelope"))))
    error = call_append_error(w, index, list, error, VELK_STR("Envelope amplitude is more than 1"),
                              Name::PlayError);
  return {error, length};
}

py::object check_envelope_body(Args& a) {
  Walk w;
  require_lists(a[0], a[2]);
  auto r = check_envelope(w, a[0], subscript_position(a[0], a[1], VELK_STR("envelope")), a[2]);
  return pair(r.first, r.second);
}

// int(cycles) < 2
bool shorter_than_two(Walk& w, const Num& cycles) {
  if (cycles.is_small()) return cycles.compare(Num::small(2), Py_LT, w);
  py::object c = cycles.object();
  if (PyLong_CheckExact(c.ptr())) {
    int r = PyObject_RichCompareBool(c.ptr(), VELK_INT(2).ptr(), Py_LT);
    if (r < 0) velk::throw_error();
    return r != 0;
  }
  if (PyFloat_CheckExact(c.ptr()) && std::isfinite(PyFloat_AS_DOUBLE(c.ptr())))
    return std::trunc(PyFloat_AS_DOUBLE(c.ptr())) < 2.0;
  if (!PyFloat_CheckExact(c.ptr())) w.ran();
  py::object whole = velk::to_int(c);
  int r = PyObject_RichCompareBool(whole.ptr(), VELK_INT(2).ptr(), Py_LT);
  if (r < 0) velk::throw_error();
  return r != 0;
}

py::object check_ply(Walk& w, py::handle list, Py_ssize_t index, py::handle error_in) {
  py::object error = py::reinterpret_borrow<py::object>(error_in);
  // list[index] is read anew at each use, as the rule's statements read it:
  // the reads before may have run code that changed the list.
  // The amplitude operand's full scale: an amplitude above it plays more than 1.
  constexpr long kFull = velk::instrument::kPlayAmplitudeScale;
  if (beyond(w, w.attr(item(list, index), VELK_STR("amp")), kFull, VELK_INT(kFull).ptr(),
             VELK_INT(-kFull).ptr()))
    error = call_append_error(w, index, list, error,
                              VELK_STR("Play-Wave has a playback amplitude of more than 1"),
                              Name::PlayError);
  Num wait_time = Num::of(w.cost(item(list, index), Cost::WaitTime));
  Num length = wait_time.minus(Num::of(w.cost(item(list, index), Cost::Overhead)), w);
  if (shorter_than_two(w, length))
    error = call_append_error(w, index, list, error, VELK_STR("The play-wave length is less than 2"),
                              Name::PlayError);
  return error;
}

py::object check_ply_body(Args& a) {
  Walk w;
  require_lists(a[0], a[2]);
  return check_ply(w, a[0], subscript_position(a[0], a[1], VELK_STR("amp")), a[2]);
}

}  // namespace

std::pair<py::object, py::object> call_check_envelope(Walk& w, py::handle list, Py_ssize_t index,
                                                      py::handle error) {
  if (w.own(Name::check_envelope, check_envelope_body)) {
    require_lists(list, error);
    return check_envelope(w, list, index, error);
  }
  return unpack2(call_global(w, Name::check_envelope, {list, index_object(index), error}));
}

py::object call_check_ply(Walk& w, py::handle list, Py_ssize_t index, py::handle error) {
  if (w.own(Name::check_ply, check_ply_body)) {
    require_lists(list, error);
    return check_ply(w, list, index, error);
  }
  return call_global(w, Name::check_ply, {list, index_object(index), error});
}

// ---------------------------------------------------------------------------
// The table, in definition order

void add_functions(std::vector<velk::FunctionDef>& out) {
  out.push_back({"count_nops", "start_index, IR_list", count_nops_body,
                 "1 plus the number of IRNops directly after IR_list[start_index] (at most 100\n"
                 "looked at): the cycles that follow that IR.  Returns the count."});
  out.push_back({"ir_calculate_time", "index, IR_list", ir_calculate_time_body,
                 "Returns the cycles after IR_list[index]: an IRDelay after a FixIR gives its\n"
                 "wait_time + 5; FixIR, PreIR, UnfixIR, OverlapIR: count_nops; IRNop, others 0."});
  out.push_back({"append_error", "index, ir_list, error, msg, error_type, error_code='0x1000'",
                 append_error_body,
                 "Appends [msg, previous IR, ir_list[index], next IR, error_type, error_code]\n"
                 "to error (None for a missing neighbour; nothing past the end).  Returns error."});
  out.push_back({"check_wait_time", "ir_list, error", check_wait_time_body,
                 "Records \"instructions can not arrange\" for each IR but IRNop whose time after\n"
                 "it (ir_calculate_time) is below its overhead (UnfixIR: irhead).  Returns error."});
  out.push_back({"check_overlap_time", "ir_list, error", check_overlap_time_body,
                 "Runs check_limit on each FixIR of ir_list that is no IRDelay: the IRs after a\n"
                 "timed instruction must fit in its window.  Returns error."});
  out.push_back({"check_limit", "index, ir_list, error", check_limit_body,
                 "Records \"Instructions can not arrange\" at the first IR after ir_list[index]\n"
                 "that overruns its window (wait_time - overhead).  Returns error."});
  out.push_back({"drst_before_check", "ir_list, index, error, ir_before, msg", drst_before_check_body,
                 "Records msg if ir_list[index] is an IRFrameRst and ir_before no IRWaitTrig or\n"
                 "IRWait.  Returns (error, next ir_before: ir_list[index] unless a nop or delay)."});
  out.push_back({"two_capi_check", "ir_list, index, error, ir_before, msg, error_code=None",
                 two_capi_check_body,
                 "Records msg with error_code if ir_list[index] and ir_before are IRCaptures.\n"
                 "Returns (error, next ir_before: ir_list[index] unless a nop or delay)."});
  out.push_back({"check_envelope", "ir_list, index, error", check_envelope_body,
                 "Records \"Envelope amplitude is more than 1\" if a sample of the envelope\n"
                 "ir_list[index] exceeds 1 in magnitude.  Returns (error, its sample count)."});
  out.push_back({"check_ply", "ir_list, index, error", check_ply_body,
                 "Records the play ir_list[index] once if amp exceeds 32767 (full scale), once\n"
                 "if its length, wait_time - overhead, is under 2 cycles.  Returns error."});
}

}  // namespace checkers
