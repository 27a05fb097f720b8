// A first-in first-out queue of move-only values in a chain of fixed-size
// blocks.
//
// When to use: a queue under a lock that must stay short whatever the queue's
// length.  Growing never copies what is queued, so every operation does
// constant work (apart from obtaining or freeing one block), and a drained
// burst gives its blocks back as it drains: the queue keeps the block it is
// in and one spare, so a length that swings across a block boundary does not
// allocate each time.
//
// Memory: 256 values a block, plus one pointer; an empty queue that was never
// used holds no block.
//
// Exception safety: a push that needs a block obtains it before the value is
// moved in; if that throws std::bad_alloc the caller still owns the value.
// `reserve_more` obtains in advance what a run of pushes will need.
// Not thread-safe; the owner's lock guards it.
#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

namespace quorvel {

template <class T>
class BlockQueue {
 public:
  static constexpr std::size_t kBlockSlots = 256;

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
    std::swap(spares_, other.spares_);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // Obtains now whatever blocks `extra` more pushes will need, so that they
  // cannot fail.
  void reserve_more(std::size_t extra) {
    while (room() < extra) keep_spare(make_block());
  }

  void push_back(T&& value) {
    if (tail_ == nullptr || tail_index_ == kBlockSlots) append_block();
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
      // front.
      head_index_ = tail_index_ = 0;
    } else if (++head_index_ == kBlockSlots) {
      Block* drained = std::exchange(head_, head_->next);
      head_index_ = 0;
      drained->next = nullptr;
      keep_or_free(drained);
    }
    return value;
  }

  // Blocks held, queued values or not: for tests of what a drained queue keeps.
  [[nodiscard]] std::size_t blocks_held() const noexcept {
    std::size_t count = spares_;
    for (Block* b = head_; b != nullptr; b = b->next) ++count;
    return count;
  }

 private:
  struct Block {
    alignas(T) unsigned char storage[kBlockSlots * sizeof(T)];
    Block* next = nullptr;
    T* slot(std::size_t i) noexcept { return std::launder(reinterpret_cast<T*>(storage)) + i; }
  };

  // Slots that pushes can fill without obtaining a block.
  [[nodiscard]] std::size_t room() const noexcept {
    return (tail_ != nullptr ? kBlockSlots - tail_index_ : 0) + spares_ * kBlockSlots;
  }

  void append_block() {
    Block* block = spare_;
    if (block != nullptr) {
      spare_ = block->next;
      --spares_;
      block->next = nullptr;
    } else {
      block = make_block();  // the one call that may throw
    }
    if (tail_ == nullptr) {
      head_ = block;
    } else {
      tail_->next = block;
    }
    tail_ = block;
    tail_index_ = 0;
  }

  void keep_spare(Block* block) noexcept {
    block->next = spare_;
    spare_ = block;
    ++spares_;
  }

  void keep_or_free(Block* block) noexcept {
    if (spares_ == 0) {
      keep_spare(block);
    } else {
      free_block(block);
    }
  }

  static Block* make_block() { return std::construct_at(std::allocator<Block>().allocate(1)); }
  static void free_block(Block* block) noexcept {
    std::destroy_at(block);
    std::allocator<Block>().deallocate(block, 1);
  }
  static void free_chain(Block* block) noexcept {
    while (block != nullptr) free_block(std::exchange(block, block->next));
  }

  Block* head_ = nullptr;   // front block; values from head_index_ on
  Block* tail_ = nullptr;   // back block; values before tail_index_
  Block* spare_ = nullptr;  // emptied blocks kept for reuse
  std::size_t head_index_ = 0;
  std::size_t tail_index_ = 0;
  std::size_t size_ = 0;
  std::size_t spares_ = 0;
};

}  // namespace quorvel
