// FastChannel: a non-blocking FIFO of Python objects between threads.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "channel/lock_free_channel.hpp"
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

// The empty answer is one tuple made once and shared: it is immutable, so
// nobody can tell it from a fresh one, and the empty poll creates nothing.
// The first thread to need it publishes it; another thread that made one
// too gives its copy back.
std::atomic<PyObject*> empty_answer{nullptr};

PyObject* empty_result() {
  PyObject* shared = empty_answer.load(std::memory_order_acquire);
  if (shared == nullptr) [[unlikely]] {
    Ref made = Ref::steal(PyTuple_Pack(2, Py_False, Py_None));
    if (!made) return interpreter_failure("could not create the try_recv() result");
    if (empty_answer.compare_exchange_strong(shared, made.get(), std::memory_order_acq_rel)) {
      shared = made.release();  // kept until the process ends
    }
  }
  return Py_NewRef(shared);
}

PyObject* try_recv(Self& self) {
  // The result that carries an item out exists before the item leaves the
  // queue, so a failure to create it loses nothing.  An empty open channel
  // needs no tuple and no lock.
  if (self.surely_empty()) return empty_result();
  Ref result = Ref::steal(PyTuple_New(2));
  if (!result) return interpreter_failure("could not create the try_recv() result");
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
