// From a recording to the command list of one channel: flattening, the
// if/else and loop layouts with their jump-destination markers, the closing
// wait and end, the removal of the markers, and the JSON listing.
#include "tessel.hpp"

#include <velk/portable.hpp>

#include <deque>
#include <memory>
#include <utility>
#include <vector>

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

// An empty list with room for n items, so that appending them never moves
// the items already there (on a long list a move reads and writes it all).
py::list room_for(Py_ssize_t n) {
  py::object out = steal(PyList_New(n));  // every slot null
  Py_SET_SIZE(out.ptr(), 0);
  return py::reinterpret_borrow<py::list>(out);
}

// out.append(item), into the room the list has when it has some: the
// interpreter's own append would give the room back while the list is less
// than half full.  Whatever code did to the list meanwhile, its size and room
// are read at the call.
void append_in_room(py::list& out, py::handle item) {
  auto* l = reinterpret_cast<PyListObject*>(out.ptr());
  Py_ssize_t n = Py_SIZE(l);
  if (n >= l->allocated) return append(out, item);
  PyList_SET_ITEM(out.ptr(), n, Py_NewRef(item.ptr()));
  Py_SET_SIZE(out.ptr(), n + 1);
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
  // Where the way on from a marker is matched through the table alone, its
  // end is kept for that marker: a jump to the first of many adjacent
  // markers (the end markers of deeply nested bodies) then costs one step
  // once the markers after it have been resolved.
  py::object resolve(py::object target) {
    if (after_.size() != links_.size()) after_.assign(links_.size(), py::object());
    bool changed = false;
    int done = -1;  // markers up to this one have been taken
    std::vector<int> taken;  // markers taken by the table since the last comparison
    for (;;) {
      bool by_text = text_ && PyUnicode_CheckExact(target.ptr());
      int k = by_text ? by_table(target, done) : by_comparison(target, done);
      if (!by_text) taken.clear();  // the way on from them ran user code (==)
      if (k < 0) break;
      changed = true;
      if (by_text && after_[static_cast<std::size_t>(k)]) {
        target = after_[static_cast<std::size_t>(k)];
        break;
      }
      if (by_text) taken.push_back(k);
      target = links_[static_cast<std::size_t>(k)].next;
      done = k;
    }
    for (int k : taken) after_[static_cast<std::size_t>(k)] = target;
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
  int by_comparison(py::handle target, int done) {
    for (std::size_t k = static_cast<std::size_t>(done + 1); k < links_.size(); ++k) {
      // Comparisons of built-in values run no Python code that would check
      // for Ctrl-C: a long scan checks every few thousand.
      if (++compared_ % 4096 == 0 && PyErr_CheckSignals() < 0) velk::throw_error();
      py::object eq = steal(PyObject_RichCompare(target.ptr(), links_[k].tag.ptr(), Py_EQ));
      if (velk::truthy(eq)) return static_cast<int>(k);
    }
    return -1;
  }

  std::vector<Link> links_;
  std::vector<py::object> after_;  // per marker: where the way on from it ends, once known
  py::dict first_;    // text tag -> its first marker
  bool text_ = true;  // every marker tag is an exact str
  std::size_t compared_ = 0;
};

// `all` is this compile's own list, but user code runs between its reads (an
// isinstance hook, a `tag` or `target` property), so each pass reads the
// length and holds the item at every step, as a for loop over the list does.
// Each pass asks for the commands a few steps ahead of their reading (a
// prefetch): on a long program they lie far apart in memory.
py::list remove_placeholders(const py::list& all) {
  velk::Family markers_family(TESSEL_CLASS("QInsPlaceholder"));
  Markers markers;
  py::list out = room_for(PyList_GET_SIZE(all.ptr()));
  auto at = [&](Py_ssize_t i) { return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(all.ptr(), i)); };
  auto ask = [&](Py_ssize_t i) {
    constexpr Py_ssize_t kAhead = 16;
    if (i + kAhead >= PyList_GET_SIZE(all.ptr())) return;
    PyObject* cmd = PyList_GET_ITEM(all.ptr(), i + kAhead);
    velk::prefetch(cmd);
    velk::prefetch(velk::instance_dict_hint(cmd));
  };
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.ptr()); ++i) {
    ask(i);
    py::object cmd = at(i);
    if (!markers_family.contains(cmd)) {
      append_in_room(out, cmd);
      continue;
    }
    py::object tag = tag_of(cmd);
    if (i + 1 >= PyList_GET_SIZE(all.ptr())) velk::raise(PyExc_IndexError, "list index out of range");
    markers.add(tag, tag_of(at(i + 1)));
  }
  if (markers.empty()) return out;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.ptr()); ++i) {  // markers included, as every command is
    ask(i);
    py::object cmd = at(i);
    py::object target = velk::getattr_optional(cmd, VELK_STR("target"));
    if (!target) continue;  // no target: left alone
    py::object resolved = markers.resolve(target);
    if (resolved) setattr(cmd, VELK_STR("target"), resolved);
  }
  return out;
}

// `defs` followed by the commands of `compiled`: `compiled` itself, with the
// definitions put in front, when it is an exact list that nothing else holds
// (the flattening's own), else `defs` extended by it.
py::list joined(py::list defs, py::object compiled) {
  if (PyList_CheckExact(compiled.ptr()) && Py_REFCNT(compiled.ptr()) == 1) {
    if (PyList_GET_SIZE(defs.ptr()) && PyList_SetSlice(compiled.ptr(), 0, 0, defs.ptr()) < 0) velk::throw_error();
    return py::reinterpret_steal<py::list>(compiled.release());
  }
  extend(defs, compiled);
  return defs;
}

// ---------------------------------------------------------------------------
// Flattening
//
// _compile() of a recording copies its commands in order and puts in place
// of each nested body what that body's own _compile() returns; the if and
// loop bodies lay their recordings out between the waits, jumps and markers
// they make.  While a nested body's _compile() would reach one of the three
// bodies of this file, the walk does that body's work itself, on a stack of
// the recordings being compiled: bodies nested as deep as the recursion
// limit allows compile without native recursion, and a body recorded into
// itself (directly or through an else body) ends in RecursionError.  Any
// other _compile (an override, an instance attribute) is called.
//
// What a nested body compiles to joins its parent's result as a piece, not
// as a copy, and the list is made once at the end: the layouts of bodies
// nested n deep cost what their commands cost, not n times that.

enum class Layout { kPlain, kIf, kLoop };

// The layout that body._compile() would run, when that is one of ours;
// else what body._compile() runs, compiled (the attribute read once).
bool own_layout(py::handle body, Layout& out, py::object& compiled) {
  py::object bound;
  velk::Body b = velk::own_method(body, VELK_STR("_compile"), {plain_compile, if_compile, loop_compile}, bound);
  if (b == plain_compile) out = Layout::kPlain;
  else if (b == if_compile) out = Layout::kIf;
  else if (b == loop_compile) out = Layout::kLoop;
  else {
    compiled = velk::call(bound);
    return false;
  }
  return true;
}

// The compiled commands of one recording: runs of commands and, between
// them, the results of nested bodies (by index among the walk's results).
// The commands of every run are held in one sequence of the walk, in the
// order they come, until the one list is made, which takes them over: no
// command is touched again on its way there.
struct Result {
  struct Piece {
    std::size_t begin = 0, count = 0;  // a run of the walk's commands (never empty),
    int nested = -1;                   // unless this is the index of a result
  };
  std::vector<Piece> pieces;
  Py_ssize_t size = 0;
};

// Reading a recording ahead of its copying.  On a long recording the
// commands lie far apart in memory and a copy reads them one after another,
// so each command and the word that leads to its instance dict are asked for
// (a prefetch) eight steps before its copy.  Nothing is kept from one step
// to the next: each step reads the list as it is then, so code that ran
// meanwhile can change the recording and its commands as it likes.
class ReadAhead {
 public:
  // Before the command at position i of `list` is copied.  Runs no code.
  static void before(PyObject* list, Py_ssize_t i) {
    if (i + kAhead >= PyList_GET_SIZE(list)) return;
    PyObject* r = PyList_GET_ITEM(list, i + kAhead);
    velk::prefetch(r);
    velk::prefetch(velk::instance_dict_hint(r));
  }

 private:
  static constexpr Py_ssize_t kAhead = 8;
};

// One recording being compiled.
struct Level {
  Level(py::handle recording, Layout layout)
      : self(py::reinterpret_borrow<py::object>(recording)), layout(layout), bodies(TESSEL_CLASS("InstructionQ")) {}

  // The recording's next command, or null once it is done.  An exact list is
  // walked by position, as its iterator walks it (the length read at every
  // step), so that its commands can be read ahead; anything else through its
  // iterator, whose step may run code.
  py::object take() {
    if (!by_position) {
      PyObject* raw = PyIter_Next(items.ptr());
      copier.stale();
      if (!raw && PyErr_Occurred()) velk::throw_error();
      return py::reinterpret_steal<py::object>(raw);
    }
    PyObject* list = items.ptr();
    if (next >= PyList_GET_SIZE(list)) return {};
    ReadAhead::before(list, next);
    return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list, next++));
  }

  py::object self;
  Layout layout;
  py::object times;      // a loop's count, read before its recording
  py::object items;      // the recording (an exact list) or its iterator; null once it is done
  bool by_position = false;
  Py_ssize_t next = 0;   // the position of the next command in the list
  int out = -1;          // the recording flattened so far
  int others = -1;       // an if body's else group
  bool in_else = false;  // its else body is being compiled above it
  velk::Family bodies;
  Copier copier;
};

class Flattening {
 public:
  py::list run(py::handle root, Layout layout) {
    open(root, layout);
    for (;;) {
      Level& top = *stack_.back();
      if (top.items) {
        if (++steps_ % 4096 == 0) {
          if (PyErr_CheckSignals() < 0) velk::throw_error();
          top.copier.stale();  // a signal handler may have run
        }
        if (py::object cmd = top.take()) {
          item(top, std::move(cmd));
          continue;
        }
        top.items = py::object();
        if (top.layout == Layout::kIf && open_else(top)) continue;
      }
      // The top recording is complete: its commands go to the one that
      // asked for them.
      int done = close(top);
      stack_.pop_back();
      for (;;) {
        if (stack_.empty()) return list_of(done);
        Level& asker = *stack_.back();
        if (!asker.in_else) {
          nest(asker.out, done);
          asker.copier.stale();  // the body's compile may have run Python code
          break;
        }
        nest(asker.others, done);
        asker.in_else = false;
        done = close(asker);
        stack_.pop_back();
      }
    }
  }

 private:
  int fresh() {
    results_.emplace_back();
    return static_cast<int>(results_.size() - 1);
  }
  void add(int r, py::handle cmd) {
    Result& res = results_[static_cast<std::size_t>(r)];
    if (res.pieces.empty() || res.pieces.back().nested >= 0 ||
        res.pieces.back().begin + res.pieces.back().count != cmds_.size())
      res.pieces.push_back({cmds_.size(), 0, -1});
    cmds_.push_back(py::reinterpret_borrow<py::object>(cmd));
    ++res.pieces.back().count;
    ++res.size;
  }
  void add(int r, std::initializer_list<py::handle> cmds) {
    for (py::handle c : cmds) add(r, c);
  }
  // Every command of `more` (any iterable), read now.
  void add_all(int r, py::handle more) {
    if (PyList_CheckExact(more.ptr())) {  // its commands as they are now, as list.extend takes them
      for (Py_ssize_t i = 0, n = PyList_GET_SIZE(more.ptr()); i < n; ++i) add(r, PyList_GET_ITEM(more.ptr(), i));
      return;
    }
    for (py::handle c : py::iter(more)) add(r, c);
  }
  void nest(int r, int nested) {
    Result& res = results_[static_cast<std::size_t>(r)];
    res.pieces.push_back({0, 0, nested});
    res.size += results_[static_cast<std::size_t>(nested)].size;
  }
  // The first command of a result that has one (held by the result).
  py::handle first(int r) const {
    for (bool descended = true; descended;) {
      descended = false;
      for (const Result::Piece& p : results_[static_cast<std::size_t>(r)].pieces) {
        if (p.nested < 0) return cmds_[p.begin];  // a run is never empty
        if (results_[static_cast<std::size_t>(p.nested)].size) {
          r = p.nested;
          descended = true;
          break;
        }
      }
    }
    velk::raise(PyExc_SystemError, "tessel: a compiled body without commands");
  }
  // The result as one list, its pieces walked on a stack of their own; the
  // list takes the commands over from the runs.
  py::list list_of(int r) {
    py::list out(results_[static_cast<std::size_t>(r)].size);
    Py_ssize_t at = 0;
    std::vector<std::pair<int, std::size_t>> walk{{r, 0}};
    while (!walk.empty()) {
      auto& [res, next] = walk.back();
      std::vector<Result::Piece>& pieces = results_[static_cast<std::size_t>(res)].pieces;
      if (next == pieces.size()) {
        walk.pop_back();
        continue;
      }
      Result::Piece& p = pieces[next++];
      if (p.nested >= 0) {
        walk.emplace_back(p.nested, 0);
        continue;
      }
      for (std::size_t i = p.begin; i < p.begin + p.count && at < PyList_GET_SIZE(out.ptr()); ++i)
        if (cmds_[i]) PyList_SET_ITEM(out.ptr(), at++, cmds_[i].release().ptr());
    }
    if (at != PyList_GET_SIZE(out.ptr())) velk::raise(PyExc_SystemError, "tessel: a compiled body lost count");
    return out;
  }

  void open(py::handle recording, Layout layout) {
    velk::check_depth(stack_.size(), " in _compile");
    auto level = std::make_unique<Level>(recording, layout);
    if (layout == Layout::kLoop) {
      level->times = getattr(recording, VELK_STR("times"));
      check_times(level->times);  // before the counter takes a register
    }
    py::object recorded = getattr(recording, VELK_STR("i_set"));
    level->by_position = PyList_CheckExact(recorded.ptr());
    level->items = level->by_position ? std::move(recorded) : steal(PyObject_GetIter(recorded.ptr()));
    level->out = fresh();
    if (layout == Layout::kIf) level->others = fresh();
    stack_.push_back(std::move(level));
  }

  void item(Level& top, py::object item) {
    bool body;
    if (!top.copier.quiet_member(item.ptr(), top.bodies.base(), body)) {
      body = top.bodies.contains(item);
      top.copier.stale();  // isinstance() may have run code
    }
    if (!body) {
      add(top.out, top.copier.copy(item));
      return;
    }
    Layout layout;
    py::object compiled;
    if (own_layout(item, layout, compiled)) return open(item, layout);
    add_all(top.out, compiled);
    top.copier.stale();
  }

  // An if body's else group, when it has an else body: opened on the stack
  // (true) or called.  `ins_else` is read once for the test and again for
  // the compile, as the statement reads it.
  bool open_else(Level& top) {
    if (!velk::is_instance(getattr(top.self, VELK_STR("ins_else")), TESSEL_CLASS("InsElse"))) return false;
    py::object other = getattr(top.self, VELK_STR("ins_else"));
    Layout layout;
    py::object compiled;
    if (own_layout(other, layout, compiled)) {
      top.in_else = true;
      open(other, layout);
      return true;
    }
    add_all(top.others, compiled);
    return false;
  }

  int close(Level& l) {
    switch (l.layout) {
      case Layout::kIf:
        return if_layout(l.self, l.out, l.others);
      case Layout::kLoop:
        return loop_layout(l.self, l.times, l.out);
      default:
        return l.out;
    }
  }

  // [wait, condition jump, wait, wait, else group (at least three commands),
  //  wait, jump over the if group, wait, wait, if group, end marker]
  int if_layout(py::handle self, int taken, int others) {
    while (results_[static_cast<std::size_t>(others)].size < 3) add(others, new_wait(self));
    py::object end = kPlaceholder.make({fresh_tag(self)});
    add(taken, end);
    // key_ins.target = <tag of the first command>: the value first, then the
    // condition; the condition placed is key_ins as read again then.
    py::object first_tag = tag_of(first(taken));
    setattr(getattr(self, VELK_STR("key_ins")), VELK_STR("target"), first_tag);
    py::object over = kJump.make({fresh_tag(self), tag_of(end)});

    int out = fresh();
    py::object leading = new_wait(self);
    py::object condition = getattr(self, VELK_STR("key_ins"));
    add(out, {leading, condition, new_wait(self), new_wait(self)});
    nest(out, others);
    add(out, {new_wait(self), over, new_wait(self), new_wait(self)});
    nest(out, taken);
    return out;
  }

  // [counter = 0, body, counter += 1, wait, exit jump (counter == times),
  //  wait, wait, jump back to the body's first command, exit marker, wait,
  //  wait]
  int loop_layout(py::handle self, py::handle times, int body) {
    // channel._map_var(var): the method is found before var is read.
    py::object map_var = getattr(getattr(self, VELK_STR("channel")), VELK_STR("_map_var"));
    py::object reg = velk::call(map_var, {getattr(self, VELK_STR("var"))});
    py::object start = kMov.make({fresh_tag(self), reg, VELK_INT(0), VELK_STR("=")});
    add(body, kMov.make({fresh_tag(self), reg, VELK_INT(1), VELK_STR("+")}));
    py::object exit = kPlaceholder.make({fresh_tag(self)});
    py::object leave = kJumpWithReg.make({fresh_tag(self), reg, times, tag_of(exit)});
    py::object back = kJump.make({fresh_tag(self), tag_of(first(body))});

    int out = fresh();
    add(out, start);
    nest(out, body);
    add(out, {new_wait(self), leave, new_wait(self), new_wait(self), back, exit, new_wait(self), new_wait(self)});
    return out;
  }

  std::vector<std::unique_ptr<Level>> stack_;
  std::deque<Result> results_;
  std::deque<py::object> cmds_;  // the commands of every run (never moved as it grows)
  std::size_t steps_ = 0;
};

py::list flatten(py::handle recording, Layout layout) {
  velk::Nesting level(" in _compile");  // reached through the method protocol
  return Flattening().run(recording, layout);
}

}  // namespace

py::object plain_compile(Args& a) { return flatten(a.self(), Layout::kPlain); }
py::object if_compile(Args& a) { return flatten(a.self(), Layout::kIf); }
py::object loop_compile(Args& a) { return flatten(a.self(), Layout::kLoop); }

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

// compile() and lookup() make a container or two per command and keep them
// all (the copies, their instance dicts, the lists): the collector, started
// by allocation counts, would run every few hundred commands and, as the
// copies join the long-lived heap, fully again and again without anything
// to free, so it is held off while they run and put back as it was.

py::object compile_channel(Args& a) {
  velk::Nesting level(" in compile");
  velk::CollectorPause pause;
  py::handle self = a.self();
  py::list defs;
  definitions(defs, getattr(self, VELK_STR("f_set")));
  definitions(defs, getattr(self, VELK_STR("e_set")));
  py::list all = joined(std::move(defs), velk::call_method(self, VELK_STR("_compile")));
  // Close the program: a wait unless it already ends in one (or in an end),
  // then an end, both recorded into the queue.
  auto ends_in = [&](PyObject* cls) {
    Py_ssize_t n = PyList_GET_SIZE(all.ptr());
    if (n == 0) return false;
    py::object last = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(all.ptr(), n - 1));
    return velk::is_instance(last, cls);
  };
  if (!ends_in(COMMAND_CLASS("QInsWait")) && !ends_in(COMMAND_CLASS("QInsEnd")))
    append(all, velk::call_method(self, VELK_STR("wait")));
  if (!ends_in(COMMAND_CLASS("QInsEnd"))) append(all, velk::call_method(self, VELK_STR("end")));
  return remove_placeholders(all);
}

py::object lookup_channel(Args& a) {
  static PyObject* const json = py::module_::import("json").release().ptr();
  velk::Nesting level(" in lookup");
  velk::CollectorPause pause;
  py::object cmds = velk::call_method(a.self(), VELK_STR("compile"));
  py::list texts;
  for (py::handle c : py::iter(cmds)) append(texts, steal(PyObject_Str(c.ptr())));
  py::object kwargs = py::dict(py::arg("indent") = 4);
  py::object dumps = getattr(json, VELK_STR("dumps"));  // as bound at the call
  py::object text = steal(PyObject_Call(dumps.ptr(), py::make_tuple(texts).ptr(), kwargs.ptr()));
  velk::print({text});
  return py::none();
}

}  // namespace tessel
