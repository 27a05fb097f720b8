// FastChannel: a non-blocking FIFO of Python objects between threads.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "channel/channel_for.hpp"
#include "frame/convert.hpp"
#include "frame/object.hpp"
#include "frame/policy.hpp"
#include "lib/registry.hpp"

namespace quorvel {
namespace {

constexpr const char* kClosed = "Channel is closed";

// The object holds the channel itself, reached without an indirection; the
// channel's own closed flag decides every closed answer.  Teardown releases
// what is still queued, front to back.  Lock-free where threads really run
// at once, the locked core under the interpreter's lock.
using Self = ChannelFor<Ref, ObjectPolicy>;

PyObject* close(Self& self) {
  self.close();
  Py_RETURN_NONE;
}

PyObject* is_closed(Self& self) { return new_bool(self.is_closed()); }

constexpr Signature kTrySend = signature("FastChannel.try_send()", "item");
PyObject* try_send(Self& self, const Bound& args) {
  Ref item = Ref::borrow(args[0]);
  switch (self.send(item)) {
    case SendStatus::accepted:
      Py_RETURN_TRUE;
    case SendStatus::full:
      Py_RETURN_FALSE;
    case SendStatus::closed:
      break;
  }
  return raise(PyExc_RuntimeError, kClosed);
}

std::nullptr_t no_result() { return interpreter_failure("could not create the try_recv() result"); }

PyObject* new_empty_answer() { return PyTuple_Pack(2, Py_False, Py_None); }

// The empty answer is immutable, so nobody can tell one copy from another
// and the empty poll need create nothing.  Under the interpreter's lock it is
// one copy for the process, made once: only one thread runs at a time, so
// its reference count's line moves between cores only with the lock, and it
// measured a little cheaper than a copy of each thread's.  Where threads run
// at once, one copy's count would be written by every polling thread on
// every empty poll, whatever channel it polls, and its line would move
// between their cores on every call.  There each thread answers with its
// own copy, which its thread state owns (in a capsule in the state's
// dictionary) and which goes when the interpreter clears that state: at the
// thread's end, or in the child of a fork for the threads it does not have.
// The thread's slot only borrows it; the capsule empties the slot as it goes
// if the slot names its copy (a state is cleared on its own thread, except
// where that thread runs Python no more).
thread_local PyObject* own_answer = nullptr;
constexpr const char* kOwnAnswer = "quorvel._quorvel_core.empty_answer";

void release_own_answer(PyObject* capsule) {
  auto* answer = static_cast<PyObject*>(PyCapsule_GetPointer(capsule, kOwnAnswer));
  if (answer == own_answer) own_answer = nullptr;
  const Ref gone = Ref::steal(answer);
}

// Unused under the interpreter's lock, as shared_answer is without it.
[[maybe_unused]] PyObject* make_own_answer() {
  Ref made = Ref::steal(new_empty_answer());
  if (!made) return no_result();
  // Borrowed.  None only where the state's dictionary could not be made: a
  // fresh copy then does.
  PyObject* state = PyThreadState_GetDict();
  if (state == nullptr) return made.release();
  Ref capsule = Ref::steal(PyCapsule_New(made.get(), kOwnAnswer, release_own_answer));
  if (!capsule) return no_result();
  PyObject* answer = made.release();  // the capsule's now
  if (PyDict_SetItemString(state, kOwnAnswer, capsule.get()) != 0) return no_result();
  own_answer = answer;
  return Py_NewRef(answer);
}

// The first thread to need it publishes it; another thread that made one
// too gives its copy back.
[[maybe_unused]] PyObject* shared_answer() {
  static std::atomic<PyObject*> shared{nullptr};
  PyObject* answer = shared.load(std::memory_order_acquire);
  if (answer == nullptr) [[unlikely]] {
    Ref made = Ref::steal(new_empty_answer());
    if (!made) return no_result();
    if (shared.compare_exchange_strong(answer, made.get(), std::memory_order_acq_rel)) {
      answer = made.release();  // kept until the process ends
    }
  }
  return Py_NewRef(answer);
}

PyObject* empty_result() {
  if constexpr (runs_concurrently<ObjectPolicy>) {
    if (PyObject* mine = own_answer) [[likely]]
      return Py_NewRef(mine);
    return make_own_answer();
  } else {
    return shared_answer();
  }
}

PyObject* try_recv(Self& self) {
  // The result that carries an item out exists before the item leaves the
  // queue, so a failure to create it loses nothing.  An empty open channel
  // needs no tuple and no lock.
  if (self.surely_empty()) return empty_result();
  Ref result = Ref::steal(PyTuple_New(2));
  if (!result) return no_result();
  Received<Ref> got = self.receive();
  switch (got.status) {
    case RecvStatus::item:
      PyTuple_SET_ITEM(result.get(), 0, Py_NewRef(Py_True));
      PyTuple_SET_ITEM(result.get(), 1, got.item.release());
      return result.release();
    case RecvStatus::empty:  // another receiver was quicker; the unfilled tuple goes
      return empty_result();
    case RecvStatus::closed:
      break;
  }
  return raise(PyExc_RuntimeError, kClosed);
}

PyObject* qsize(Self& self) { return new_u64(self.size(), "could not create the qsize() result"); }

constexpr Signature kNew = signature("FastChannel.__new__()", "maxsize");

PyMethodDef methods[] = {
    method<Self, close>("close", "close($self)\n--\n\n"),
    method<Self, is_closed>("is_closed", "is_closed($self)\n--\n\n"),
    method<Self, kTrySend, try_send>("try_send", "try_send($self, item)\n--\n\n"),
    method<Self, try_recv>(
        "try_recv",
        "try_recv($self)\n--\n\n"
        "Non-blocking receive.\n\n"
        "Returns (has_item, item): (True, item) when an item was taken and\n"
        "(False, None) when the channel is empty.  has_item is what tells an\n"
        "empty channel apart from a received None: a result that was either the\n"
        "item or nothing would reach Python as None in both cases."),
    method<Self, qsize>("qsize", "qsize($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kDoc[] = "FastChannel(maxsize)\n--\n\n";

}  // namespace

PyType_Spec fast_channel_spec =
    TypeSpec<Self, new_sized<Self, kNew, UINT64_MAX>, methods, kDoc>::make(
        "quorvel._quorvel_core.FastChannel");

}  // namespace quorvel
