// Shared by the fuzzers: reading typed values from the fuzzer's bytes, and
// the module started once on a quiet stand-in host.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "cpu/code_path.h"
#include "entry/plugin_main.h"
#include "hostsim/host.h"

namespace brisan_fuzz {

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t Byte() { return position_ < size_ ? data_[position_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | (Byte() << 8)); }
  uint32_t Long() { return Word() | (uint32_t{Word()} << 16); }
  int Below(int limit) { return limit > 0 ? static_cast<int>(Word() % limit) : 0; }
  bool Flag() { return Byte() & 1; }
  // Mostly ordinary values, sometimes any bit pattern (NaN, infinities).
  float Float() {
    const uint8_t kind = Byte();
    if (kind < 200) return static_cast<float>(Word()) / 64.0f - 256.0f;
    const uint32_t bits = Long();
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  double Double() {
    const uint8_t kind = Byte();
    if (kind < 200) return static_cast<double>(static_cast<int16_t>(Word())) / 1024.0;
    const uint64_t bits = Long() | (uint64_t{Long()} << 32);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t position_ = 0;
};

inline void Require(bool condition) {
  if (!condition) std::abort();
}

// Bit-identical, except that all NaNs count alike.
inline bool SameFloat(float a, float b) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// Every input also picks the code path it runs on.
inline void UsePathFrom(Input& input) { brisan::ForceCodePath(static_cast<brisan::CodePath>(input.Byte() % 3)); }

// The routines as installed by the linked module on a host that records nothing.
inline const hostsim::Routines& Routines() {
  static hostsim::Host* host = nullptr;
  static hostsim::Routines routines{};
  if (host == nullptr) {
    host = new hostsim::Host();
    host->SetRecording(false);
    Require(hostsim::StartModule(&PluginMain, *host) == 0);
    routines = hostsim::InstalledRoutines(host->Table(brisan::FourCharCode("filt")));
  }
  return routines;
}

}  // namespace brisan_fuzz

namespace brisan_fuzz {

// A plane in a heap block of exactly its rows, margin included: reading or
// writing outside it is caught by AddressSanitizer. Rows can be stored
// bottom-up (negative stride) and carry padding.
template <typename T>
struct FuzzPlane {
  FuzzPlane(int rows, int columns, int margin, int padding, bool bottomUp, T fill = T())
      : stride(columns + 2 * margin + padding), storedRows(rows + 2 * margin),
        pixels(size_t(storedRows > 0 ? storedRows : 0) * stride - (storedRows > 0 ? padding : 0), fill),
        margin(margin), bottomUp(bottomUp) {}
  T* origin() {
    if (pixels.empty()) return pixels.data();  // no rows: nothing is read or written
    const ptrdiff_t firstRow = bottomUp ? storedRows - 1 - margin : margin;
    return pixels.data() + firstRow * stride + margin;
  }
  int32_t rowBytes() const { return static_cast<int32_t>((bottomUp ? -stride : stride) * int(sizeof(T))); }

  int stride;
  int storedRows;
  std::vector<T> pixels;
  int margin;
  bool bottomUp;
};

}  // namespace brisan_fuzz
