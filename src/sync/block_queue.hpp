// A first-in first-out queue of move-only values in a chain of blocks.
//
// When to use: a queue under a lock that must stay short whatever the queue's
// length.  Growing never copies what is queued, so every operation does
// constant work apart from obtaining or freeing one block.
//
// Memory: a new block holds about as many values as are queued already (8
// at least, 128 Ki at most), so a queue of one value costs one small block,
// a burst of n values takes O(log n) blocks on its way up, and a steady
// queue reuses what it has.  Blocks of kMappedBytes and more (sync/block_memory.hpp) are mapped,
// so the pages of a drained burst go back to the system as the burst
// drains, whatever malloc would keep.  A queue that empties lets go of a
// large block it ends in and keeps at most two small ones (the one in hand
// and a spare), so a length that swings across a block boundary or between
// empty and one does not allocate each time.  About 8 bytes a value for
// pointers; a queue that was never used holds no block.
//
// Exception safety: a push that needs a block obtains it before the value is
// moved in; if that throws std::bad_alloc the caller still owns the value.
// `reserve_more` obtains in advance what a run of pushes will need.
// Not thread-safe; the owner's lock guards it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "sync/block_memory.hpp"

namespace quorvel {

template <class T>
class BlockQueue {
 public:
  static constexpr std::size_t kMinBlockSlots = 8;
  static constexpr std::size_t kMaxBlockSlots = std::size_t{1} << 17;

  BlockQueue() noexcept = default;
  BlockQueue(BlockQueue&& other) noexcept { swap(other); }
  BlockQueue& operator=(BlockQueue&& other) noexcept {
    BlockQueue old(std::move(*this));
    swap(other);
    return *this;
  }
  BlockQueue(const BlockQueue&) = delete;
  BlockQueue& operator=(const BlockQueue&) = delete;

  // Values go front to back; each is gone before the next is touched, so a
  // destructor with side effects sees a consistent queue.
  ~BlockQueue() {
    while (size_ != 0) (void)pop_front();
    free_chain(head_);
    free_chain(spare_);
  }

  void swap(BlockQueue& other) noexcept {
    std::swap(head_, other.head_);
    std::swap(tail_, other.tail_);
    std::swap(spare_, other.spare_);
    std::swap(head_index_, other.head_index_);
    std::swap(tail_index_, other.tail_index_);
    std::swap(size_, other.size_);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // Obtains now whatever blocks `extra` more pushes will need, so that they
  // cannot fail.
  void reserve_more(std::size_t extra) {
    std::size_t room = tail_ != nullptr ? tail_->slots - tail_index_ : 0;
    for (Block* b = spare_; b != nullptr; b = b->next) room += b->slots;
    while (room < extra) {
      // Room for what is missing, in one block where the largest allows.
      Block* block = make_block(slots_for(std::max(size_ + room, extra - room)));
      room += block->slots;
      block->next = spare_;
      spare_ = block;
    }
  }

  void push_back(T&& value) {
    if (tail_ == nullptr || tail_index_ == tail_->slots) [[unlikely]]
      append_block();
    std::construct_at(tail_->slot(tail_index_), std::move(value));
    ++tail_index_;
    ++size_;
  }

  // Precondition: not empty.
  [[nodiscard]] T pop_front() noexcept {
    T* slot = head_->slot(head_index_);
    T value(std::move(*slot));
    std::destroy_at(slot);
    --size_;
    if (size_ == 0) {
      // Empty, so the front block is also the back one: start again at its
      // front, unless it is too large to keep for nothing.
      head_index_ = tail_index_ = 0;
      if (head_->slots > kMaxSpareSlots) [[unlikely]] {
        free_block(std::exchange(head_, nullptr));
        tail_ = nullptr;
      }
    } else if (++head_index_ == head_->slots) [[unlikely]] {
      Block* drained = std::exchange(head_, head_->next);
      head_index_ = 0;
      keep_or_free(drained);
    }
    return value;
  }

  // Blocks held, and the values they have room for, queued or not: for
  // tests of what a queue takes and keeps.
  [[nodiscard]] std::size_t blocks_held() const noexcept {
    std::size_t count = 0;
    for_each_block([&count](const Block&) { ++count; });
    return count;
  }
  [[nodiscard]] std::size_t slots_held() const noexcept {
    std::size_t slots = 0;
    for_each_block([&slots](const Block& b) { slots += b.slots; });
    return slots;
  }

 private:
  // A header followed by `slots` values.
  struct Block {
    Block* next;
    std::size_t slots;
    std::size_t mapped_bytes;  // 0: from the allocator
    T* slot(std::size_t i) noexcept {
      return std::launder(reinterpret_cast<T*>(reinterpret_cast<std::byte*>(this) + kHeader)) + i;
    }
  };
  static constexpr std::size_t kHeader = std::max(sizeof(Block), alignof(T));
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__ && kHeader % alignof(T) == 0);
  // A spare, or the block an emptied queue ends in, is freed rather than
  // kept if larger than this (about a kilobyte for pointers): enough that
  // a queue refilled by batches of this size reuses its block each time.
  static constexpr std::size_t kMaxSpareSlots = 16 * kMinBlockSlots;

  // About as many slots as there are values already, within the bounds.
  static std::size_t slots_for(std::size_t queued) noexcept {
    return std::bit_ceil(std::clamp(queued, kMinBlockSlots, kMaxBlockSlots));
  }

  void append_block() {
    Block* block = spare_;
    if (block != nullptr) {
      spare_ = block->next;
    } else {
      block = make_block(slots_for(size_));  // the one call that may throw
    }
    block->next = nullptr;
    if (tail_ == nullptr) {
      head_ = block;
    } else {
      tail_->next = block;
    }
    tail_ = block;
    tail_index_ = 0;
  }

  void keep_or_free(Block* block) noexcept {
    if (spare_ == nullptr && block->slots <= kMaxSpareSlots) {
      block->next = nullptr;
      spare_ = block;
    } else {
      free_block(block);
    }
  }

  static std::size_t bytes_for(std::size_t slots) noexcept { return kHeader + slots * sizeof(T); }

  static Block* make_block(std::size_t slots) {
    // A mapped block's header takes the place of its first few values, so
    // that a mapping is whole pages for values of a power-of-two size.
    if (const std::size_t bytes = slots * sizeof(T); bytes >= kMappedBytes) {
      if (void* mapped = map_pages(bytes)) {
        return std::construct_at(static_cast<Block*>(mapped),
                                 Block{nullptr, (bytes - kHeader) / sizeof(T), bytes});
      }
    }
    void* memory = std::allocator<std::byte>().allocate(bytes_for(slots));
    return std::construct_at(static_cast<Block*>(memory), Block{nullptr, slots, 0});
  }

  static void free_block(Block* block) noexcept {
    const BlockMemory memory{block, block->mapped_bytes};
    const std::size_t bytes = bytes_for(block->slots);
    std::destroy_at(block);
    release_block_memory(memory, bytes);
  }

  static void free_chain(Block* block) noexcept {
    while (block != nullptr) free_block(std::exchange(block, block->next));
  }

  template <class F>
  void for_each_block(F f) const {
    for (const Block* b = head_; b != nullptr; b = b->next) f(*b);
    for (const Block* b = spare_; b != nullptr; b = b->next) f(*b);
  }

  Block* head_ = nullptr;   // front block; values from head_index_ on
  Block* tail_ = nullptr;   // back block; values before tail_index_
  Block* spare_ = nullptr;  // emptied or reserved blocks for the next pushes
  std::size_t head_index_ = 0;
  std::size_t tail_index_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quorvel
