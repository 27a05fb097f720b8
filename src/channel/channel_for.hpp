// The channel a core runs under the lock policy P: lock-free where threads
// really run at once, the locked one where the interpreter serialises (and,
// built with QUORVEL_LOCKED_CHANNEL, everywhere: the peer the benchmarks
// measure the lock-free core against).  Either keeps every promise of
// ChannelCore (channel/channel_interface.hpp), which is checked here for
// the policy each one is picked under.
#pragma once

#include <cstdint>

#include "channel/channel.hpp"
#include "channel/channel_interface.hpp"
#include "channel/lock_free_channel.hpp"
#include "sync/lock_policy.hpp"

namespace quorvel {

template <class T, class P>
struct ChannelChoice {
  using type = Channel<T, P>;
};
#if !defined(QUORVEL_LOCKED_CHANNEL)
template <class T, class L>
struct ChannelChoice<T, ConcurrentOn<L>> {
  using type = LockFreeChannel<T, ConcurrentOn<L>>;
};
#endif

// Both cores, whichever of them this build picks.
static_assert(ChannelCore<Channel<std::uint32_t, Concurrent>, std::uint32_t> &&
              ChannelCore<LockFreeChannel<std::uint32_t, Concurrent>, std::uint32_t>);

template <class T, class P>
  requires ChannelCore<typename ChannelChoice<T, P>::type, T>
using ChannelFor = typename ChannelChoice<T, P>::type;

}  // namespace quorvel
