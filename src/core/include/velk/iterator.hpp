// velk/iterator.hpp — a native iterator with the generator protocol.
//
// `make_iterator` wraps a C++ state machine (a Coroutine) in an object of the
// core's iterator type, which offers what a Python generator does:
// `__iter__` (itself), `__next__`, `send(value)`, `throw(...)` and `close()`,
// with the interpreter's rules and messages:
//   - send() of a value other than None before the first step raises
//     TypeError "can't send non-None value to a just-started generator";
//   - a step that raises finishes the iterator and the error propagates;
//     when it finishes normally, StopIteration carries the return value;
//   - throw(exc) / throw(type[, value[, tb]]) raises the exception at the
//     current point, as it is (not chained to an exception being handled
//     around the call): through Coroutine::thrown(), which may handle it and
//     go on, or finish; before the first step it finishes at once;
//   - a StopIteration (or subclass) that leaves a step becomes
//     RuntimeError "generator raised StopIteration", with the StopIteration
//     as cause and context; one thrown in before the first step does so up
//     to 3.11, and comes out as it is from 3.12, as a generator's does on the
//     interpreter the package is built for;
//   - close() is a no-op before the first step and after the end; otherwise
//     GeneratorExit is thrown in, and a step that still yields raises
//     RuntimeError "generator ignored GeneratorExit";
//   - a step entered again from inside itself raises
//     ValueError "generator already executing".
// `types.GeneratorType` is not promised: the object is no Python generator.
#pragma once

#include <velk/core.hpp>

#include <memory>

namespace velk {

class VELK_API Coroutine {
 public:
  virtual ~Coroutine() = default;
  // Runs to the next yield.  Returns true with the yielded value in `out`,
  // or false when it finished, with the return value in `out` (null: None).
  // `sent` is None for __next__ and the first step.
  virtual bool resume(py::handle sent, py::object& out) = 0;
  // `exc` (an exception instance) is raised at the current point.  The
  // default does not handle it: it raises it as it is (an override that
  // does not handle it calls the default), and the iterator finishes.
  // An override may handle it and resume: return as resume() does.
  virtual bool thrown(py::handle exc, py::object& out);
  // Garbage-collector support for the Python objects the state holds.
  virtual int traverse(visitproc visit, void* arg) { (void)visit; (void)arg; return 0; }
  virtual void clear() {}
};

// A new iterator running `body`.  `qualname` names it in its repr and as
// __name__ / __qualname__ (for instance "FakeVELKCCore.run").
VELK_API py::object make_iterator(std::unique_ptr<Coroutine> body, const char* qualname);

// The core's iterator type (one per process).
VELK_API PyTypeObject* iterator_type();

}  // namespace velk
