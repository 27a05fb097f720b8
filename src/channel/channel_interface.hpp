// What every channel core answers, and the calls the module's shells and the
// pool make of one: the locked Channel (channel/channel.hpp) and the
// lock-free one (channel/lock_free_channel.hpp) are written against this and
// checked against it where ChannelFor picks them (channel/channel_for.hpp),
// so a call one core lacks fails to compile, not to behave.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>

#include "sync/block_queue.hpp"

namespace quorvel {

enum class SendStatus { accepted, full, closed };
enum class RecvStatus { item, empty, closed };

template <class T>
struct Received {
  RecvStatus status = RecvStatus::empty;
  T item{};  // meaningful only when status is `item`
};

// The promises both cores keep (each core's header says how):
//   send(v)             accepted / full / closed, closed before full; on
//                       anything but accepted v still holds the value
//   receive()           item / empty / closed, closed only once every
//                       accepted value is out; strict FIFO over all senders
//   receive_into(q, n)  up to n values to the back of q, in order; q grown
//                       first, so a failed allocation loses nothing
//   close()             idempotent; no send accepted once it has returned
//   is_closed()         true from the close() on
//   surely_empty()      true only if a receive() now would answer empty;
//                       whatever happened before the call is counted
//   size()              the values queued during the call: at one moment
//                       of it in the locked core (the lock-free one's
//                       header says when it is not)
//   size_from_above()   without a lock or a claim: a count at or above the
//                       values queued at one moment of the call (so 0 only
//                       if the channel was empty then, never for one that
//                       held a value all through it), at most the
//                       capacity; a send or a receive that happened before
//                       the call is counted.  The pool's gates ("nothing
//                       to take", "drained") rely on its 0.
//   clear()             releases every queued value, front to back
template <class C, class T>
concept ChannelCore = std::constructible_from<C, std::uint64_t> &&
                      requires(C& c, const C& seen, T& value, BlockQueue<T>& into, std::size_t n) {
                        { c.send(value) } -> std::same_as<SendStatus>;
                        { c.receive() } -> std::same_as<Received<T>>;
                        { c.receive_into(into, n) } -> std::same_as<std::size_t>;
                        c.close();
                        { seen.is_closed() } -> std::same_as<bool>;
                        { seen.surely_empty() } -> std::same_as<bool>;
                        { c.size() } -> std::same_as<std::size_t>;
                        { seen.size_from_above() } -> std::same_as<std::size_t>;
                        c.clear();
                      };

}  // namespace quorvel
