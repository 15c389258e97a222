// A plane whose readable margin ends exactly at an inaccessible page (or
// starts exactly after one): a routine that reads or writes one byte beyond
// what it was handed faults at once. Rows are packed with no padding, so the
// right edge of the last (or first) stored row touches the page too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace brisan_test {

enum class GuardSide { kAfter, kBefore };

template <typename T>
class PageGuardedPlane {
 public:
  // The plane holds `rows` x `columns` pixels plus `margin` on every side;
  // `stride` (0: packed) lets planes of different margins share one stride.
  PageGuardedPlane(int rows, int columns, int margin, GuardSide side, int stride = 0)
      : rows_(rows), columns_(columns), margin_(margin) {
    stride_ = stride > 0 ? stride : columns + 2 * margin;
    bytes_ = sizeof(T) * (static_cast<size_t>(stride_) * static_cast<size_t>(rows + 2 * margin - 1) +
                          static_cast<size_t>(columns + 2 * margin));
    const size_t page = PageSize();
    const size_t dataPages = (bytes_ + page - 1) / page;
    mappedBytes_ = (dataPages + 2) * page;
    base_ = Map(mappedBytes_);
    Protect(base_ + page, dataPages * page);
    uint8_t* first = side == GuardSide::kAfter ? base_ + page + dataPages * page - bytes_ : base_ + page;
    data_ = reinterpret_cast<T*>(first);
  }
  ~PageGuardedPlane() { Unmap(base_, mappedBytes_); }
  PageGuardedPlane(const PageGuardedPlane&) = delete;
  PageGuardedPlane& operator=(const PageGuardedPlane&) = delete;

  T& at(int y, int x) { return data_[static_cast<ptrdiff_t>(y + margin_) * stride_ + (x + margin_)]; }
  T* origin() { return &at(0, 0); }
  int32_t rowBytes() const { return static_cast<int32_t>(stride_ * sizeof(T)); }
  int32_t rowStride() const { return stride_; }
  int rows() const { return rows_; }
  int columns() const { return columns_; }
  int margin() const { return margin_; }

  template <typename Generator>
  void Fill(Generator&& value) {
    for (int y = -margin_; y < rows_ + margin_; ++y)
      for (int x = -margin_; x < columns_ + margin_; ++x) at(y, x) = value(y, x);
  }

 private:
  static size_t PageSize() {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    return info.dwPageSize;
#else
    return static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
  }
  // Maps the whole range inaccessible.
  static uint8_t* Map(size_t bytes) {
#if defined(_WIN32)
    void* memory = VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
    if (memory == nullptr) throw std::runtime_error("VirtualAlloc failed");
#else
    void* memory = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) throw std::runtime_error("mmap failed");
#endif
    return static_cast<uint8_t*>(memory);
  }
  // Makes a page-aligned range readable and writable.
  static void Protect(uint8_t* start, size_t bytes) {
#if defined(_WIN32)
    DWORD old;
    if (!VirtualProtect(start, bytes, PAGE_READWRITE, &old)) throw std::runtime_error("VirtualProtect failed");
#else
    if (mprotect(start, bytes, PROT_READ | PROT_WRITE) != 0) throw std::runtime_error("mprotect failed");
#endif
  }
  static void Unmap(uint8_t* start, size_t bytes) {
#if defined(_WIN32)
    (void)bytes;
    VirtualFree(start, 0, MEM_RELEASE);
#else
    munmap(start, bytes);
#endif
  }

  int rows_, columns_, margin_;
  int stride_ = 0;
  size_t bytes_ = 0;
  size_t mappedBytes_ = 0;
  uint8_t* base_ = nullptr;
  T* data_ = nullptr;
};

}  // namespace brisan_test
