// velk/signals.hpp — Ctrl-C in long native walks.
//
// A native loop that runs no Python code never gives the interpreter a chance
// to run its signal handlers, so Ctrl-C would wait for the whole walk.  A
// SignalCheck counts the steps of one walk and runs the handlers every few
// thousand steps (PyErr_CheckSignals); what a handler raises (the
// KeyboardInterrupt of Ctrl-C) leaves the walk as a Python error.
#pragma once

#include <velk/core.hpp>

namespace velk {

class SignalCheck {
 public:
  static constexpr unsigned kEvery = 4096;

  // One step of the walk.  True when the handlers ran: they are Python code,
  // so whatever the walk cached about Python objects may have changed.
  bool step() {
    if (--left_) return false;
    left_ = kEvery;
    if (PyErr_CheckSignals() < 0) throw_error();
    return true;
  }

 private:
  unsigned left_ = kEvery;
};

}  // namespace velk
