// Memory for the blocks of a queue: mapped straight from the system when a
// block is large, so that its pages go back to the system when the block is
// freed, whatever malloc would keep; from the allocator otherwise, and
// wherever the system refuses a mapping (too many of them).
#pragma once

#include <cstddef>
#include <memory>

#if defined(__unix__)
#include <sys/mman.h>
#endif

namespace quorvel {

// Blocks from this size up are mapped: their pages go back to the system
// when they are freed.  The queues' one threshold.
inline constexpr std::size_t kMappedBytes = std::size_t{1} << 16;

struct BlockMemory {
  void* memory = nullptr;
  std::size_t mapped_bytes = 0;  // 0: from the allocator, whose bytes are not zeroed
};

// `bytes` of zeroed pages straight from the system, or null where it
// refuses them.
inline void* map_pages(std::size_t bytes) noexcept {
#if defined(__unix__)
  void* mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapped == MAP_FAILED ? nullptr : mapped;
#else
  (void)bytes;
  return nullptr;
#endif
}

// `bytes` of memory, mapped if there are at least `map_from`.  Throws
// std::bad_alloc.
inline BlockMemory obtain_block_memory(std::size_t bytes, std::size_t map_from) {
  if (bytes >= map_from) {
    if (void* mapped = map_pages(bytes)) return BlockMemory{mapped, bytes};
  }
  return BlockMemory{std::allocator<std::byte>().allocate(bytes), 0};
}

// Gives back what obtain_block_memory gave; `bytes` as asked of it.
inline void release_block_memory(BlockMemory block, std::size_t bytes) noexcept {
#if defined(__unix__)
  if (block.mapped_bytes != 0) {
    munmap(block.memory, block.mapped_bytes);
    return;
  }
#endif
  std::allocator<std::byte>().deallocate(static_cast<std::byte*>(block.memory), bytes);
}

}  // namespace quorvel
