// The core's iterator type: a C++ state machine behind the generator
// protocol (see velk/iterator.hpp).
#include <velk/iterator.hpp>
#include <velk/portable.hpp>

#include <cstddef>

namespace velk {

namespace {

// Sets `exc` (an exception instance) as the current error as it is, with its
// own traceback, the way a generator's throw() raises it: it is not chained
// to an exception being handled around the call.
void set_as_is(PyObject* exc) {
  PyErr_Restore(Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(exc))), Py_NewRef(exc),
                PyException_GetTraceback(exc));
}

}  // namespace

bool Coroutine::thrown(py::handle exc, py::object&) {
  set_as_is(exc.ptr());
  throw py::error_already_set();
}

namespace {

enum class State { kNew, kSuspended, kRunning, kDone };

struct Iter {
  PyObject_HEAD
  Coroutine* body;
  State state;
  PyObject* qualname;
  PyObject* weakrefs;
};

// Whether an exception thrown in before the first step is raised inside the
// body, as a generator's frame does up to 3.11, or beside it, as from 3.12,
// where the generator is closed without running its frame.  The rule for a
// StopIteration below depends on it.
constexpr bool kThrowFirstEntersBody = PY_VERSION_HEX < 0x030C0000;

// A StopIteration (or a subclass) that leaves a generator's frame becomes
// RuntimeError("generator raised StopIteration"), the StopIteration its
// cause and context; any other error stands.
void stop_leaves_as_runtime_error() {
  if (!PyErr_ExceptionMatches(PyExc_StopIteration)) return;
  py::error_already_set stop;  // fetched and normalized
  static PyObject* const text = intern("generator raised StopIteration");
  PyObject* error = PyObject_CallOneArg(PyExc_RuntimeError, text);
  if (!error) return;  // that failure stands instead
  PyException_SetCause(error, Py_NewRef(stop.value().ptr()));
  PyException_SetContext(error, Py_NewRef(stop.value().ptr()));
  // Restored as it is: setting it would chain it to an exception being
  // handled around the call instead.
  PyErr_Restore(Py_NewRef(PyExc_RuntimeError), error, nullptr);
}

// Sets StopIteration carrying `value` (a tuple or an exception stays whole).
void set_stop(PyObject* value) {
  PyObject* e = PyObject_CallOneArg(PyExc_StopIteration, value);
  if (!e) return;
  PyErr_SetObject(PyExc_StopIteration, e);
  Py_DECREF(e);
}

// One step: resume with `sent`, or throw `exc` in.  Returns the yielded value;
// null with StopIteration set (or nothing set, when `quiet_stop` and the
// return value is None) when it finished; null with the error when it raised.
PyObject* step(Iter* it, PyObject* sent, PyObject* exc, bool quiet_stop) {
  if (it->state == State::kRunning) {
    PyErr_SetString(PyExc_ValueError, "generator already executing");
    return nullptr;
  }
  if (it->state == State::kDone) {
    if (exc) {
      set_as_is(exc);
      return nullptr;
    }
    if (!quiet_stop) PyErr_SetNone(PyExc_StopIteration);
    return nullptr;
  }
  if (exc && it->state == State::kNew) {
    // Thrown in before the first step: the iterator finishes with it.
    it->state = State::kDone;
    set_as_is(exc);
    if (kThrowFirstEntersBody) stop_leaves_as_runtime_error();
    return nullptr;
  }
  if (entry_stack_refused()) return nullptr;  // refused before the step: it stays resumable
  it->state = State::kRunning;
  py::object out;
  bool yielded = false;
  try {
    yielded = exc ? it->body->thrown(exc, out) : it->body->resume(sent, out);
  } catch (...) {
    it->state = State::kDone;
    set_error_from_exception();
    stop_leaves_as_runtime_error();
    return nullptr;
  }
  if (yielded) {
    it->state = State::kSuspended;
    return out ? out.release().ptr() : Py_NewRef(Py_None);
  }
  it->state = State::kDone;
  if (out && !out.is_none()) set_stop(out.ptr());
  else if (!quiet_stop) PyErr_SetNone(PyExc_StopIteration);
  return nullptr;
}

PyObject* iter_next(PyObject* self) { return step(reinterpret_cast<Iter*>(self), Py_None, nullptr, true); }

PyObject* iter_send(PyObject* self, PyObject* value) {
  auto* it = reinterpret_cast<Iter*>(self);
  if (it->state == State::kNew && value != Py_None) {
    PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started generator");
    return nullptr;
  }
  return step(it, value, nullptr, false);
}

// throw(exc) or throw(type[, value[, traceback]]): the exception instance.
PyObject* make_exception(PyObject* typ, PyObject* val, PyObject* tb) {
  if (tb == Py_None) tb = nullptr;
  if (tb && !PyTraceBack_Check(tb)) {
    PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
    return nullptr;
  }
  PyObject* exc;
  if (PyExceptionInstance_Check(typ)) {
    if (val && val != Py_None) {
      PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
      return nullptr;
    }
    exc = Py_NewRef(typ);
  } else if (PyExceptionClass_Check(typ)) {
    if (!val || val == Py_None) exc = PyObject_CallNoArgs(typ);
    else if (PyExceptionInstance_Check(val) && PyObject_IsInstance(val, typ) == 1) exc = Py_NewRef(val);
    else if (PyTuple_Check(val)) exc = PyObject_Call(typ, val, nullptr);
    else exc = PyObject_CallOneArg(typ, val);
    if (!exc) return nullptr;
    if (!PyExceptionInstance_Check(exc)) {
      PyErr_Format(PyExc_TypeError,
                   "calling %R should have returned an instance of BaseException, not %s", typ,
                   Py_TYPE(exc)->tp_name);
      Py_DECREF(exc);
      return nullptr;
    }
  } else {
    PyErr_Format(PyExc_TypeError,
                 "exceptions must be classes or instances deriving from BaseException, not %s",
                 Py_TYPE(typ)->tp_name);
    return nullptr;
  }
  if (tb && PyException_SetTraceback(exc, tb) < 0) {
    Py_DECREF(exc);
    return nullptr;
  }
  return exc;
}

PyObject* iter_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1 || nargs > 3) {
    PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    if (nargs > 3) {
      PyErr_Clear();
      PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    }
    return nullptr;
  }
  PyObject* exc = make_exception(args[0], nargs > 1 ? args[1] : nullptr, nargs > 2 ? args[2] : nullptr);
  if (!exc) return nullptr;
  PyObject* r = step(reinterpret_cast<Iter*>(self), nullptr, exc, false);
  Py_DECREF(exc);
  return r;
}

PyObject* iter_close(PyObject* self, PyObject*) {
  auto* it = reinterpret_cast<Iter*>(self);
  if (it->state == State::kNew || it->state == State::kDone) {
    it->state = State::kDone;
    Py_RETURN_NONE;
  }
  PyObject* exit = PyObject_CallNoArgs(PyExc_GeneratorExit);
  if (!exit) return nullptr;
  PyObject* r = step(it, nullptr, exit, true);
  Py_DECREF(exit);
  if (r) {
    Py_DECREF(r);
    it->state = State::kDone;
    PyErr_SetString(PyExc_RuntimeError, "generator ignored GeneratorExit");
    return nullptr;
  }
  if (!PyErr_Occurred() || PyErr_ExceptionMatches(PyExc_GeneratorExit) ||
      PyErr_ExceptionMatches(PyExc_StopIteration)) {
    PyErr_Clear();
    Py_RETURN_NONE;
  }
  return nullptr;
}

PyObject* iter_self(PyObject* self) { return Py_NewRef(self); }

PyObject* iter_repr(PyObject* self) {
  return PyUnicode_FromFormat("<iterator object %U at %p>", reinterpret_cast<Iter*>(self)->qualname, self);
}

PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(reinterpret_cast<Iter*>(self)->qualname); }
PyObject* get_name(PyObject* self, void*) {
  PyObject* q = reinterpret_cast<Iter*>(self)->qualname;
  Py_ssize_t n = PyUnicode_GET_LENGTH(q);
  Py_ssize_t dot = PyUnicode_FindChar(q, '.', 0, n, -1);
  if (dot == -2) return nullptr;
  return dot < 0 ? Py_NewRef(q) : PyUnicode_Substring(q, dot + 1, n);
}
PyObject* get_running(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<Iter*>(self)->state == State::kRunning);
}

int iter_traverse(PyObject* self, visitproc visit, void* arg) {
  auto* it = reinterpret_cast<Iter*>(self);
  return it->body ? it->body->traverse(visit, arg) : 0;
}

int iter_clear(PyObject* self) {
  auto* it = reinterpret_cast<Iter*>(self);
  if (it->body) it->body->clear();
  return 0;
}

void iter_dealloc(PyObject* self) {
  auto* it = reinterpret_cast<Iter*>(self);
  PyObject_GC_UnTrack(self);
  if (it->weakrefs) PyObject_ClearWeakRefs(self);
  delete it->body;
  it->body = nullptr;
  Py_CLEAR(it->qualname);
  PyObject_GC_Del(self);
}

PyMethodDef iter_methods[] = {
    {"send", iter_send, METH_O, "send(value) -> the next yielded value, or StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(iter_throw)), METH_FASTCALL,
     "throw(value) or throw(type[, value[, traceback]]): raise the exception at the current point."},
    {"close", iter_close, METH_NOARGS, "close(): raise GeneratorExit at the current point."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef iter_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"gi_running", get_running, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyTypeObject* make_type() {
  static PyTypeObject t;
  init_static_type(t);
  t.tp_name = "velkdriver.iterator";
  t.tp_basicsize = sizeof(Iter);
  t.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
  t.tp_doc = "An iterator whose steps run natively; offers send, throw and close like a generator.";
  t.tp_dealloc = iter_dealloc;
  t.tp_traverse = iter_traverse;
  t.tp_clear = iter_clear;
  t.tp_repr = iter_repr;
  t.tp_iter = iter_self;
  t.tp_iternext = iter_next;
  t.tp_methods = iter_methods;
  t.tp_getset = iter_getset;
  t.tp_weaklistoffset = offsetof(Iter, weakrefs);
  if (PyType_Ready(&t) < 0) throw_error();
  return &t;
}

}  // namespace

PyTypeObject* iterator_type() {
  static PyTypeObject* t = make_type();
  return t;
}

py::object make_iterator(std::unique_ptr<Coroutine> body, const char* qualname) {
  PyTypeObject* t = iterator_type();
  py::object name = steal(PyUnicode_FromString(qualname));
  auto* it = PyObject_GC_New(Iter, t);
  if (!it) throw_error();
  it->body = body.release();
  it->state = State::kNew;
  it->qualname = name.release().ptr();
  it->weakrefs = nullptr;
  PyObject_GC_Track(it);
  return py::reinterpret_steal<py::object>(reinterpret_cast<PyObject*>(it));
}

}  // namespace velk
