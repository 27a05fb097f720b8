// The lock-free send when an allocation fails: the block a last cell's claim
// installs, or the heap box of a value too big for a cell.  A test binary of
// its own, since it replaces the global operator new (for a switch that
// makes one thread's allocation fail), and the other native tests keep the
// sanitizers' own, with their checks of new against delete.
#include "channel/lock_free_channel.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <new>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace {

// The allocation on this thread, counted from 1, that fails; 0: none.
thread_local std::size_t fail_allocation = 0;

void* allocate(std::size_t bytes) {
  if (fail_allocation != 0 && --fail_allocation == 0) throw std::bad_alloc();
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

}  // namespace

// Every form that is not over-aligned, so that each pairs with its own
// delete; the over-aligned ones stay the runtime's, both of them.
void* operator new(std::size_t bytes) { return allocate(bytes); }
void* operator new[](std::size_t bytes) { return allocate(bytes); }
void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  try {
    return allocate(bytes);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t bytes, const std::nothrow_t& nothrow) noexcept {
  return operator new(bytes, nothrow);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace quorvel {
namespace {

// Integers, packed into a cell as they are: a send allocates nothing but a
// block.
struct PackedValues {
  using T = std::uint32_t;
  static std::string name() { return "Packed"; }
  static T make(std::uint32_t id) { return id; }
  static bool holds(const T& v, std::uint32_t id) { return v == id; }
};

// A move-only struct, too big for a cell: each send allocates its box
// first.  Its payload says whether it is the value sent; moved from, it
// holds nothing.  `live` counts the values that hold one.
struct Boxed {
  static inline int live = 0;
  std::uint32_t id = 0;
  std::uint32_t check = 0;

  Boxed() noexcept = default;
  explicit Boxed(std::uint32_t i) noexcept : id(i), check(~i) { ++live; }
  Boxed(Boxed&& other) noexcept
      : id(std::exchange(other.id, 0)), check(std::exchange(other.check, 0)) {}
  Boxed& operator=(Boxed&& other) noexcept {
    if (this != &other) {
      release();
      id = std::exchange(other.id, 0);
      check = std::exchange(other.check, 0);
    }
    return *this;
  }
  Boxed(const Boxed&) = delete;
  Boxed& operator=(const Boxed&) = delete;
  ~Boxed() { release(); }

 private:
  void release() noexcept {
    if (check != 0) --live;
  }
};
struct BoxedValues {
  using T = Boxed;
  static std::string name() { return "Boxed"; }
  static T make(std::uint32_t n) { return Boxed(n); }
  static bool holds(const T& v, std::uint32_t n) { return v.id == n && v.check == ~n; }
};

// Blocks of three after a first of two, and the default shape; the blocks
// that fail are below the mapped size, from operator new.
template <class V, std::size_t Cells, std::size_t First>
struct Case {
  using Values = V;
  using Channel = LockFreeChannel<typename V::T, Concurrent, Cells, First>;
  static constexpr std::size_t kFirst = First;
  static constexpr std::size_t kSecond = std::min(2 * First, Cells);
  static std::string name() {
    return V::name() + "Cells" + std::to_string(Cells) + "First" + std::to_string(First);
  }
};
using Cases = ::testing::Types<Case<PackedValues, 3, 2>, Case<BoxedValues, 3, 2>,
                               Case<PackedValues, kChannelCells, kChannelFirstCells>,
                               Case<BoxedValues, kChannelCells, kChannelFirstCells>>;
struct Names {
  template <class C>
  static std::string GetName(int) {
    return C::name();
  }
};

template <class C>
class FailingAllocation : public ::testing::Test {};
TYPED_TEST_SUITE(FailingAllocation, Cases, Names);

// Sends 0, 1, 2, ...; some sends first fail, at the claim of the first
// block's last cell (which installs the second block), at that of the
// second block's (the third), and for a boxed value at its box, in the
// middle of a block.  A failed send throws std::bad_alloc, hands the value
// back as it was and claims nothing: the channel holds what it held, gives
// it up in order and is then empty.  Then it goes on as if nothing had
// happened: the value sent again, more after it, all received in order,
// and close().
TYPED_TEST(FailingAllocation, AFailedSendHandsTheValueBackAndClaimsNothing) {
  using V = typename TypeParam::Values;
  constexpr bool kBoxed = std::is_same_v<V, BoxedValues>;
  struct Failure {
    std::uint32_t send;
    std::size_t allocation;  // of the send's own, counted from 1
  };
  constexpr std::uint32_t kFirstLast = TypeParam::kFirst - 1;
  constexpr std::uint32_t kSecondLast = TypeParam::kFirst + TypeParam::kSecond - 1;
  // A boxed value's box comes before the block.
  const std::size_t block = kBoxed ? 2 : 1;
  std::vector<Failure> failures = {{kFirstLast, block}, {kSecondLast, block}};
  if (kBoxed) failures.insert(failures.begin() + 1, Failure{kFirstLast + 1, 1});
  constexpr std::uint32_t kSends = kSecondLast + 3 * TypeParam::kSecond;
  const int live_before = Boxed::live;
  {
    typename TypeParam::Channel channel(0);
    std::uint32_t received = 0;
    const auto receive_all = [&](std::uint32_t end) {
      for (; received < end; ++received) {
        auto got = channel.receive();
        ASSERT_EQ(got.status, RecvStatus::item);
        ASSERT_TRUE(V::holds(got.item, received));
      }
      EXPECT_EQ(channel.receive().status, RecvStatus::empty);
    };
    std::size_t failed = 0;
    for (std::uint32_t n = 0; n < kSends; ++n) {
      auto value = V::make(n);
      if (failed < failures.size() && failures[failed].send == n) {
        SCOPED_TRACE("send " + std::to_string(n) + ", allocation " +
                     std::to_string(failures[failed].allocation));
        fail_allocation = failures[failed].allocation;
        EXPECT_THROW((void)channel.send(value), std::bad_alloc);
        ASSERT_EQ(fail_allocation, 0u) << "the allocation asked to fail was not made";
        EXPECT_TRUE(V::holds(value, n)) << "the value was not handed back as it was";
        ASSERT_EQ(channel.size(), n - received) << "the failed send claimed a cell";
        ASSERT_EQ(channel.size_from_above(), n - received);
        ASSERT_NO_FATAL_FAILURE(receive_all(n));
        ++failed;
      }
      ASSERT_EQ(channel.send(value), SendStatus::accepted);
    }
    EXPECT_EQ(failed, failures.size());
    EXPECT_EQ(channel.size(), kSends - received);
    ASSERT_NO_FATAL_FAILURE(receive_all(kSends));
    channel.close();
    auto refused = V::make(kSends);
    EXPECT_EQ(channel.send(refused), SendStatus::closed);
    EXPECT_TRUE(V::holds(refused, kSends));
    EXPECT_EQ(channel.receive().status, RecvStatus::closed);
  }
  EXPECT_EQ(Boxed::live, live_before) << "a boxed value was lost or released twice";
}

}  // namespace
}  // namespace quorvel
