// FastChannel: a non-blocking FIFO of Python objects between threads.
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <utility>

#include "channel/channel.hpp"
#include "frame/convert.hpp"
#include "frame/object.hpp"
#include "frame/policy.hpp"
#include "lib/registry.hpp"

namespace quorvel {
namespace {

constexpr const char* kClosed = "Channel is closed";

// The channel's two ends would never leave the object, so the object holds
// the channel itself: one state, reached without an indirection, that
// cannot become disconnected while the object lives.  `closed` alone decides
// the closed answers.  Teardown releases what is still queued, front to back.
struct FastChannelState {
  explicit FastChannelState(std::uint64_t maxsize) noexcept : channel(maxsize) {}

  ChannelState<Ref, ObjectPolicy> channel;
  std::atomic<bool> closed{false};
};

using Self = FastChannelState;

PyObject* close(Self& self) {
  self.closed.store(true, std::memory_order_release);
  Py_RETURN_NONE;
}

PyObject* is_closed(Self& self) {
  return new_bool(self.closed.load(std::memory_order_acquire));
}

constexpr Signature kTrySend = signature("FastChannel.try_send()", "item");
PyObject* try_send(Self& self, const Bound& args) {
  Ref item = Ref::borrow(args[0]);
  // A send racing with close() may still land; it is received like any other.
  if (self.closed.load(std::memory_order_acquire)) return raise(PyExc_RuntimeError, kClosed);
  switch (self.channel.send(item)) {
    case SendStatus::accepted:
      Py_RETURN_TRUE;
    case SendStatus::full:
      Py_RETURN_FALSE;
    case SendStatus::disconnected:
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
  // queue, so a failure to create it loses nothing.  An empty look needs no
  // tuple and no lock; once the channel is closed, only a locked look may
  // answer empty, because the count seen unlocked could predate a send that
  // happened before close().
  if (self.channel.size_unlocked() == 0) {
    if (!self.closed.load(std::memory_order_acquire)) return empty_result();
    if (self.channel.size() == 0) return raise(PyExc_RuntimeError, kClosed);
  }
  Ref result = Ref::steal(PyTuple_New(2));
  if (!result) return interpreter_failure("could not create the try_recv() result");
  Received<Ref> got = self.channel.receive_locked();
  if (got.status == RecvStatus::item) {
    PyTuple_SET_ITEM(result.get(), 0, Py_NewRef(Py_True));
    PyTuple_SET_ITEM(result.get(), 1, got.item.release());
    return result.release();
  }
  // Another receiver was quicker; the unfilled tuple goes, holding nothing.
  if (got.status == RecvStatus::disconnected || self.closed.load(std::memory_order_acquire)) {
    return raise(PyExc_RuntimeError, kClosed);
  }
  return empty_result();
}

PyObject* qsize(Self& self) {
  PyObject* size = PyLong_FromUnsignedLongLong(self.channel.size());
  return size != nullptr ? size : interpreter_failure("could not create the qsize() result");
}

constexpr Signature kNew = signature("FastChannel.__new__()", "maxsize");
PyObject* fast_channel_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) noexcept {
  Bound bound;
  if (!bind_tuple_dict(kNew, args, kwargs, bound)) return nullptr;
  std::uint64_t maxsize = 0;
  if (!to_u64(bound[0], "maxsize", maxsize)) return nullptr;
  return new_instance<Self>(type, maxsize);
}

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
    TypeSpec<Self, fast_channel_new, methods, kDoc>::make("quorvel._quorvel_core.FastChannel");

}  // namespace quorvel
