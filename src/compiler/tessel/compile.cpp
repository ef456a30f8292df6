// From a recording to the command list of one channel: flattening, the
// if/else and loop layouts with their jump-destination markers, the closing
// wait and end, the removal of the markers, and the JSON listing.
#include "tessel.hpp"

namespace tessel {

using velk::getattr;
using velk::setattr;
using velk::steal;

namespace {

void append(py::list& out, py::handle item) {
  if (PyList_Append(out.ptr(), item.ptr()) < 0) velk::throw_error();
}

// Appends every command of `more` (any iterable) to `out`.
void extend(py::list& out, py::handle more) {
  if (PyList_CheckExact(more.ptr())) {
    Py_ssize_t n = PyList_GET_SIZE(out.ptr());
    if (PyList_SetSlice(out.ptr(), n, n, more.ptr()) < 0) velk::throw_error();
    return;
  }
  for (py::handle item : py::iter(more)) append(out, item);
}

py::object tag_of(py::handle cmd) { return getattr(cmd, VELK_STR("tag")); }

py::object new_wait(py::handle owner) { return kWait.make({fresh_tag(owner)}); }

// ---------------------------------------------------------------------------
// Placeholder removal

// Each marker hands the jumps that name it on to the command right after it.
// Markers are taken in list order: a jump's target is matched against each
// marker's tag in turn and, where equal, becomes the tag that follows that
// marker, so a jump to the first of adjacent markers reaches the first
// command after all of them.  Text targets and tags are matched through one
// table instead of a comparison per marker; other values are compared with ==.
class Markers {
 public:
  void add(py::object tag, py::object next) {
    int k = static_cast<int>(links_.size());
    if (!PyUnicode_CheckExact(tag.ptr())) text_ = false;
    if (text_) {
      PyObject* found = PyDict_GetItemWithError(first_.ptr(), tag.ptr());
      if (!found) {
        if (PyErr_Occurred()) velk::throw_error();
        first_[tag] = k;
      } else {
        std::size_t j = PyLong_AsSize_t(found);
        while (links_[j].same >= 0) j = static_cast<std::size_t>(links_[j].same);
        links_[j].same = k;
      }
    }
    links_.push_back({std::move(tag), std::move(next), -1});
  }
  bool empty() const { return links_.empty(); }

  // The target after every marker has been taken, or null when none matched.
  py::object resolve(py::object target) const {
    bool changed = false;
    int done = -1;  // markers up to this one have been taken
    for (;;) {
      int k = text_ && PyUnicode_CheckExact(target.ptr()) ? by_table(target, done) : by_comparison(target, done);
      if (k < 0) break;
      target = links_[static_cast<std::size_t>(k)].next;
      done = k;
      changed = true;
    }
    return changed ? target : py::object();
  }

 private:
  struct Link {
    py::object tag, next;
    int same;  // the next marker with an equal tag, or -1
  };

  int by_table(py::handle target, int done) const {
    PyObject* found = PyDict_GetItemWithError(first_.ptr(), target.ptr());
    if (!found) {
      if (PyErr_Occurred()) velk::throw_error();
      return -1;
    }
    int k = static_cast<int>(PyLong_AsLong(found));
    while (k >= 0 && k <= done) k = links_[static_cast<std::size_t>(k)].same;
    return k;
  }
  int by_comparison(py::handle target, int done) const {
    for (std::size_t k = static_cast<std::size_t>(done + 1); k < links_.size(); ++k) {
      py::object eq = steal(PyObject_RichCompare(target.ptr(), links_[k].tag.ptr(), Py_EQ));
      if (velk::truthy(eq)) return static_cast<int>(k);
    }
    return -1;
  }

  std::vector<Link> links_;
  py::dict first_;    // text tag -> its first marker
  bool text_ = true;  // every marker tag is an exact str
};

py::list remove_placeholders(const py::list& all) {
  velk::Family markers_family(TESSEL_CLASS("QInsPlaceholder"));
  Markers markers;
  py::list out;
  const Py_ssize_t n = PyList_GET_SIZE(all.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* cmd = PyList_GET_ITEM(all.ptr(), i);
    if (!markers_family.contains(cmd)) {
      append(out, cmd);
      continue;
    }
    if (i + 1 >= n) velk::raise(PyExc_IndexError, "list index out of range");
    markers.add(tag_of(cmd), tag_of(PyList_GET_ITEM(all.ptr(), i + 1)));
  }
  if (markers.empty()) return out;
  for (Py_ssize_t i = 0; i < n; ++i) {  // markers included, as every command is
    py::handle cmd = PyList_GET_ITEM(all.ptr(), i);
    py::object target = velk::getattr_optional(cmd, VELK_STR("target"));
    if (!target) continue;  // no target: left alone
    py::object resolved = markers.resolve(target);
    if (resolved) setattr(cmd, VELK_STR("target"), resolved);
  }
  return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Flattening

py::list flatten(py::handle queue) {
  velk::Family bodies(TESSEL_CLASS("InstructionQ"));
  Copier copier;
  py::list out;
  for (py::handle item : py::iter(getattr(queue, VELK_STR("i_set")))) {
    if (bodies.contains(item)) {
      extend(out, velk::call_method(item, VELK_STR("_compile")));
      copier.stale();  // the body's compile may have run Python code
    } else {
      append(out, copier.copy(item));
    }
  }
  return out;
}

py::object plain_compile(Args& a) { return flatten(a.self()); }

// ---------------------------------------------------------------------------
// Layouts

// [wait, condition jump, wait, wait, else body (at least three commands),
//  wait, jump over the if body, wait, wait, if body, end marker]
py::object if_compile(Args& a) {
  py::handle self = a.self();
  py::list taken = flatten(self);
  py::list others;
  py::object other = getattr(self, VELK_STR("ins_else"));
  if (velk::is_instance(other, TESSEL_CLASS("InsElse"))) extend(others, velk::call_method(other, VELK_STR("_compile")));
  while (PyList_GET_SIZE(others.ptr()) < 3) append(others, new_wait(self));
  py::object end = kPlaceholder.make({fresh_tag(self)});
  append(taken, end);
  py::object condition = getattr(self, VELK_STR("key_ins"));
  setattr(condition, VELK_STR("target"), tag_of(PyList_GET_ITEM(taken.ptr(), 0)));
  py::object over = kJump.make({fresh_tag(self), tag_of(end)});

  py::list out;
  for (py::handle c : {new_wait(self), condition, new_wait(self), new_wait(self)}) append(out, c);
  extend(out, others);
  for (py::handle c : {new_wait(self), over, new_wait(self), new_wait(self)}) append(out, c);
  extend(out, taken);
  return out;
}

// [counter = 0, body, counter += 1, wait, exit jump (counter == times), wait,
//  wait, jump back to the body's first command, exit marker, wait, wait]
py::object loop_compile(Args& a) {
  py::handle self = a.self();
  py::object times = getattr(self, VELK_STR("times"));
  check_times(times);  // before the counter takes a register
  py::list body = flatten(self);
  py::object channel = getattr(self, VELK_STR("channel"));
  py::object reg = velk::call_method(channel, VELK_STR("_map_var"), {getattr(self, VELK_STR("var"))});
  py::object start = kMov.make({fresh_tag(self), reg, VELK_INT(0), VELK_STR("=")});
  append(body, kMov.make({fresh_tag(self), reg, VELK_INT(1), VELK_STR("+")}));
  py::object exit = kPlaceholder.make({fresh_tag(self)});
  py::object leave = kJumpWithReg.make({fresh_tag(self), reg, times, tag_of(exit)});
  py::object back = kJump.make({fresh_tag(self), tag_of(PyList_GET_ITEM(body.ptr(), 0))});

  py::list out;
  append(out, start);
  extend(out, body);
  for (py::handle c : {new_wait(self), leave, new_wait(self), new_wait(self), back, exit, new_wait(self),
                       new_wait(self)})
    append(out, c);
  return out;
}

// ---------------------------------------------------------------------------
// The command list of a channel

namespace {

// The definitions of a table of handles, in ascending index order.
void definitions(py::list& out, py::handle table) {
  py::object keys = steal(PyMapping_Keys(table.ptr()));
  if (PyList_Sort(keys.ptr()) < 0) velk::throw_error();
  for (py::handle k : keys) {
    py::object handle = steal(PyObject_GetItem(table.ptr(), k.ptr()));
    append(out, velk::call_method(handle, VELK_STR("format")));
  }
}

}  // namespace

py::object compile_channel(Args& a) {
  py::handle self = a.self();
  py::list all;
  definitions(all, getattr(self, VELK_STR("f_set")));
  definitions(all, getattr(self, VELK_STR("e_set")));
  extend(all, velk::call_method(self, VELK_STR("_compile")));
  // Close the program: a wait unless it already ends in one (or in an end),
  // then an end, both recorded into the queue.
  auto ends_in = [&](PyObject* cls) {
    Py_ssize_t n = PyList_GET_SIZE(all.ptr());
    return n > 0 && velk::is_instance(PyList_GET_ITEM(all.ptr(), n - 1), cls);
  };
  if (!ends_in(COMMAND_CLASS("QInsWait")) && !ends_in(COMMAND_CLASS("QInsEnd")))
    append(all, velk::call_method(self, VELK_STR("wait")));
  if (!ends_in(COMMAND_CLASS("QInsEnd"))) append(all, velk::call_method(self, VELK_STR("end")));
  return remove_placeholders(all);
}

py::object lookup_channel(Args& a) {
  static PyObject* const dumps = [] {
    py::object json = py::module_::import("json");
    return getattr(json, VELK_STR("dumps")).release().ptr();
  }();
  py::object cmds = velk::call_method(a.self(), VELK_STR("compile"));
  py::list texts;
  for (py::handle c : py::iter(cmds)) append(texts, steal(PyObject_Str(c.ptr())));
  py::object kwargs = py::dict(py::arg("indent") = 4);
  py::object text = steal(PyObject_Call(dumps, py::make_tuple(texts).ptr(), kwargs.ptr()));
  velk::print({text});
  return py::none();
}

}  // namespace tessel
