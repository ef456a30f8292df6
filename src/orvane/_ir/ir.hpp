// Internal interface of velkdriver.orvane._ir: the class tables of its three
// parts (model core, control instructions, playback and acquisition
// instructions) and the handles their bodies share.
#pragma once

#include <velk/constants.hpp>
#include <velk/core.hpp>
#include <velk/module.hpp>

#include <string>
#include <vector>

namespace ir {

using velk::Args;
using velk::ClassDef;
using velk::Member;
using velk::constant;
using velk::truthy;
// The instrument's numbers and the compile-parameter defaults.
namespace instrument = velk::instrument;

// Each part appends the tables of its classes; the module builds them in its
// own class order, whatever order the tables arrive in.
void add_core_classes(std::vector<ClassDef>& out);
void add_control_classes(std::vector<ClassDef>& out);
void add_playback_classes(std::vector<ClassDef>& out);

// What the module built: its module object and classes, valid once loaded.
velk::Registry& registry();
// A class of the module as built, looked up once per call site.
#define IR_CLASS(name) VELK_CLASS(::ir::registry(), name)

// SimulationIR.SimIRType members.
enum class Sim { NORMAL, WAIT, BRANCH, LOOP, JUMP, IGNORE };
PyObject* sim_type(Sim kind);  // borrowed

// numpy, imported at load.
PyObject* numpy();

// Common member bodies, reusable by the tables of every part.
py::object return_none(Args& a);
py::object return_empty_str(Args& a);
py::object return_zero(Args& a);
py::object return_one(Args& a);
// str(self): _check_attr(), then _pack_cmd().
py::object render(Args& a);
// "<" + class name + ": " + tag + ">: " + tail(self): the form of an IR's
// repr(), its pieces read in that order.
py::object ir_repr(py::handle self, py::object (*tail)(py::handle self));
// Runs the chained constructor, then SimulationIR.__init__ a second time,
// directly, as every simulated instruction class does.
void chain_init_simulated(Args& a);

// mapping.get(key, default) for any mapping; an exact dict is read directly
// (its get is that lookup).
py::object map_get(py::handle mapping, py::handle key, py::handle default_value);
// Looks `key` up; false when it is absent.
bool map_find(py::handle mapping, py::handle key, py::object& out);

}  // namespace ir
