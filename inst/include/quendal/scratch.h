// Working memory of the sweeps.  A call's large arrays are fresh pages to
// the operating system, and touching them the first time costs as much as
// a sweep over them once the series outgrows the caches; an optimiser calls
// the same routine on the same series again and again.  So blocks of at
// least kPooledBytes that a call releases are kept, up to kKeptBytes in
// all (the oldest go first), and handed out again to a request of the same
// size.  The routines run on R's main thread only; the pool is not shared
// between threads.
#ifndef QUENDAL_SCRATCH_H
#define QUENDAL_SCRATCH_H

#include <cstddef>
#include <new>
#include <vector>

namespace quendal {

class ScratchPool {
 public:
  static constexpr std::size_t kPooledBytes = std::size_t(1) << 18;  // 256 KiB
  static constexpr std::size_t kKeptBytes = std::size_t(1) << 27;    // 128 MiB
  static constexpr std::size_t kKeptBlocks = 32;
  static constexpr std::align_val_t kAlign{64};

  // At least 64-byte aligned; throws std::bad_alloc as operator new does.
  static void* take(std::size_t bytes) {
    if (bytes >= kPooledBytes) {
      Kept& kept = pool();
      for (std::size_t i = kept.count; i-- > 0;) {
        if (kept.blocks[i].bytes != bytes) continue;
        void* data = kept.blocks[i].data;
        kept.drop(i);
        return data;
      }
    }
    return ::operator new(bytes, kAlign);
  }

  static void give(void* data, std::size_t bytes) noexcept {
    if (!data) return;
    if (bytes < kPooledBytes || bytes > kKeptBytes) {
      ::operator delete(data, kAlign);
      return;
    }
    Kept& kept = pool();
    while (kept.count == kKeptBlocks || kept.bytes + bytes > kKeptBytes) {
      ::operator delete(kept.blocks[0].data, kAlign);
      kept.drop(0);
    }
    kept.blocks[kept.count++] = {data, bytes};
    kept.bytes += bytes;
  }

 private:
  struct Block {
    void* data;
    std::size_t bytes;
  };
  // A fixed array, so that keeping a block never allocates.
  struct Kept {
    Block blocks[kKeptBlocks];
    std::size_t count = 0, bytes = 0;
    void drop(std::size_t i) {
      bytes -= blocks[i].bytes;
      for (std::size_t j = i + 1; j < count; ++j) blocks[j - 1] = blocks[j];
      --count;
    }
  };
  static Kept& pool() {
    static Kept kept;
    return kept;
  }
};

// std::vector's allocator for the working arrays.
template <class T>
struct ScratchAllocator {
  using value_type = T;
  ScratchAllocator() = default;
  template <class U>
  ScratchAllocator(const ScratchAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(ScratchPool::take(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { ScratchPool::give(p, n * sizeof(T)); }
  template <class U>
  bool operator==(const ScratchAllocator<U>&) const noexcept { return true; }
  template <class U>
  bool operator!=(const ScratchAllocator<U>&) const noexcept { return false; }
};

template <class T>
using Scratch = std::vector<T, ScratchAllocator<T>>;

}  // namespace quendal

#endif
