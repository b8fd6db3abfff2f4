// PackageBuffer: room for one whole package, encrypted or decrypted, owned
// and movable, and never initialised here: whoever fills it writes every
// byte it reads back. Small packages live on the heap; large ones are
// mapped in 2 MiB pages where the kernel offers them, because reading or
// decrypting 192 MiB into 4 KiB pages spends more time taking page faults
// than copying, and the kernel zeroes mapped pages once on their own (an
// initialised array would be zeroed a second time). Throws std::bad_alloc
// when there is no room.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <utility>

namespace roomshell {

class PackageBuffer {
 public:
  static constexpr size_t kHugePage = 2 << 20;

  PackageBuffer() = default;
  explicit PackageBuffer(size_t size) : size_(size) {
    if (size < 2 * kHugePage) {
      small_ = std::make_unique_for_overwrite<uint8_t[]>(size);
      data_ = small_.get();
      return;
    }
    mapped_ = size + kHugePage;
    map_ = ::mmap(nullptr, mapped_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (map_ == MAP_FAILED) {
      map_ = nullptr;
      throw std::bad_alloc();
    }
    auto aligned = (reinterpret_cast<uintptr_t>(map_) + kHugePage - 1) & ~(kHugePage - 1);
    data_ = reinterpret_cast<uint8_t*>(aligned);
    ::madvise(data_, size, MADV_HUGEPAGE);  // a hint; 4 KiB pages work as well
  }
  PackageBuffer(PackageBuffer&& o) noexcept { *this = std::move(o); }
  PackageBuffer& operator=(PackageBuffer&& o) noexcept {
    if (this != &o) {
      Release();
      map_ = std::exchange(o.map_, nullptr);
      mapped_ = std::exchange(o.mapped_, 0);
      small_ = std::move(o.small_);
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ~PackageBuffer() { Release(); }

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<const uint8_t> span() const { return {data_, size_}; }
  std::span<uint8_t> writable() { return {data_, size_}; }

  // Takes each page's first fault now, so that filling the buffer later
  // does not (for a caller that makes the room ahead, on another thread).
  void Prefault() {
    constexpr size_t kPage = 4096;
    volatile uint8_t* bytes = data_;
    for (size_t at = 0; at < size_; at += kPage) bytes[at] = 0;
  }
  // Keeps only the first `size` bytes (at most the current size) as the
  // content; the room stays until the buffer goes.
  void Truncate(size_t size) {
    if (size < size_) size_ = size;
  }

 private:
  void Release() {
    if (map_) ::munmap(map_, mapped_);
    map_ = nullptr;
    small_.reset();
    data_ = nullptr;
    size_ = 0;
  }
  void* map_ = nullptr;
  size_t mapped_ = 0;
  std::unique_ptr<uint8_t[]> small_;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace roomshell
