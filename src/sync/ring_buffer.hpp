// A growable first-in first-out ring of move-only values.
//
// Storage is a power of two that doubles when full and halves once a pop
// leaves it less than a quarter full, down to 1024 values: a queue in steady
// use allocates nothing, and the memory of a burst goes back once the burst
// drains.  Between a growth and the next shrink lie a quarter
// of the capacity's operations, so both stay amortised constant time.
// Growth happens before a value is moved in: if it throws std::bad_alloc,
// the caller still owns the value.  Not thread-safe; the owner's lock guards
// it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#if defined(__unix__)
#include <sys/mman.h>
#endif

namespace quorvel {

// Storage for `count` values.  Blocks of a megabyte and more are mapped
// directly: freeing them then gives their pages back to the system at once,
// whereas malloc keeps freed blocks below its own thresholds (which rise as
// large blocks are freed), and a drained burst would stay resident.
template <class T>
class SlotAllocator {
 public:
  static T* allocate(std::size_t count) {
#if defined(__unix__)
    if (count >= kMappedCount) {
      if (count > SIZE_MAX / sizeof(T)) throw std::bad_alloc();
      void* block = mmap(nullptr, count * sizeof(T), PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (block == MAP_FAILED) throw std::bad_alloc();
      return static_cast<T*>(block);
    }
#endif
    return std::allocator<T>().allocate(count);
  }

  static void deallocate(T* slots, std::size_t count) noexcept {
    if (slots == nullptr) return;
#if defined(__unix__)
    if (count >= kMappedCount) {
      munmap(slots, count * sizeof(T));
      return;
    }
#endif
    std::allocator<T>().deallocate(slots, count);
  }

 private:
  static constexpr std::size_t kMappedCount = ((std::size_t{1} << 20) + sizeof(T) - 1) / sizeof(T);
};

template <class T>
class RingBuffer {
 public:
  RingBuffer() noexcept = default;
  RingBuffer(RingBuffer&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)),
        capacity_(std::exchange(other.capacity_, 0)),
        head_(std::exchange(other.head_, 0)),
        size_(std::exchange(other.size_, 0)) {}
  RingBuffer& operator=(RingBuffer&& other) noexcept {
    RingBuffer old(std::move(*this));
    swap(other);
    return *this;
  }
  RingBuffer(const RingBuffer&) = delete;
  RingBuffer& operator=(const RingBuffer&) = delete;

  // Values go front to back; each is gone before the next is touched, so a
  // destructor with side effects sees a consistent ring.
  ~RingBuffer() {
    while (size_ != 0) (void)take_front();
    SlotAllocator<T>::deallocate(slots_, capacity_);
  }

  void swap(RingBuffer& other) noexcept {
    std::swap(slots_, other.slots_);
    std::swap(capacity_, other.capacity_);
    std::swap(head_, other.head_);
    std::swap(size_, other.size_);
  }

  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }

  // Makes room for `extra` more values without moving any in.
  void reserve_more(std::size_t extra) {
    if (capacity_ - size_ < extra) grow(size_ + extra);
  }

  void push_back(T&& value) {
    if (size_ == capacity_) grow(size_ + 1);
    std::construct_at(slots_ + ((head_ + size_) & (capacity_ - 1)), std::move(value));
    ++size_;
  }

  // Precondition: not empty.
  [[nodiscard]] T pop_front() noexcept {
    T value = take_front();
    if (size_ < capacity_ / 4 && capacity_ > kKeptCapacity) shrink();
    return value;
  }

  [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

 private:
  static constexpr std::size_t kMinCapacity = 8;
  // A ring shrinks no further than this: below it, the memory is not worth
  // the reallocations of a queue whose length swings around a few hundred.
  static constexpr std::size_t kKeptCapacity = 1024;

  T take_front() noexcept {
    T* slot = slots_ + head_;
    T value(std::move(*slot));
    std::destroy_at(slot);
    head_ = (head_ + 1) & (capacity_ - 1);
    --size_;
    return value;
  }

  void grow(std::size_t needed) {
    std::size_t capacity = capacity_ == 0 ? kMinCapacity : capacity_;
    while (capacity < needed) capacity *= 2;
    move_to(capacity);
  }

  // Shrinking only gives memory back; if the smaller block cannot be had,
  // the ring keeps the one it has.
  void shrink() noexcept {
    try {
      move_to(capacity_ / 2);
    } catch (const std::bad_alloc&) {
    }
  }

  // Precondition: capacity >= size_.  Moves the values, front first, into a
  // new block of `capacity` slots; nothing changes if the allocation throws.
  void move_to(std::size_t capacity) {
    T* slots = SlotAllocator<T>::allocate(capacity);  // the one call that may throw
    for (std::size_t i = 0; i < size_; ++i) {
      T* from = slots_ + ((head_ + i) & (capacity_ - 1));
      std::construct_at(slots + i, std::move(*from));
      std::destroy_at(from);
    }
    SlotAllocator<T>::deallocate(slots_, capacity_);
    slots_ = slots;
    capacity_ = capacity;
    head_ = 0;
  }

  T* slots_ = nullptr;
  std::size_t capacity_ = 0;  // 0 or a power of two
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

}  // namespace quorvel
