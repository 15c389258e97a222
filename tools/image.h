// Images as the tool holds them: one plane per channel, and the mappings
// between file sample values and the values the routines work on.
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace brisan_tool {

// Memory for large planes: whole pages, mapped so that the system may back
// them with huge pages (far fewer page faults when many threads first touch
// a plane). Small requests go to the ordinary heap.
void* AllocatePlaneMemory(size_t bytes);
void FreePlaneMemory(void* memory, size_t bytes);

// An allocator that leaves new samples uninitialised: planes are filled
// right after they are made, by many threads, and touching them first
// with zeros would cost a serial pass over the memory.
template <typename T>
struct DefaultInitAllocator : std::allocator<T> {
  using value_type = T;
  T* allocate(size_t n) { return static_cast<T*>(AllocatePlaneMemory(n * sizeof(T))); }
  void deallocate(T* memory, size_t n) { FreePlaneMemory(memory, n * sizeof(T)); }
  template <typename U>
  struct rebind {
    using other = DefaultInitAllocator<U>;
  };
  DefaultInitAllocator() = default;
  template <typename U>
  DefaultInitAllocator(const DefaultInitAllocator<U>&) {}
  template <typename U, typename... Args>
  void construct(U* at, Args&&... args) {
    if constexpr (sizeof...(Args) == 0)
      ::new (static_cast<void*>(at)) U;
    else
      ::new (static_cast<void*>(at)) U(std::forward<Args>(args)...);
  }
};

// One plane of samples.
template <typename T>
using Samples = std::vector<T, DefaultInitAllocator<T>>;

enum class SampleType { kU8, kU16, kF32 };

const char* SampleTypeName(SampleType type);  // "8-bit", "16-bit", "32-bit float"

// A chunk of an image file kept as it was read (its four-letter type and
// its data), to be written again with the results: colour profile, gamma,
// chromaticities, pixel size, text.
struct FileChunk {
  std::string type;
  std::vector<uint8_t> data;
  bool operator==(const FileChunk&) const = default;
};

// Channels in file order: grey; grey, alpha; red, green, blue; red, green,
// blue, alpha. 16-bit planes hold file values (0 to 65535).
struct Image {
  int width = 0;
  int height = 0;
  int channels = 0;
  SampleType type = SampleType::kU8;
  std::vector<Samples<uint8_t>> u8;
  std::vector<Samples<uint16_t>> u16;
  std::vector<Samples<float>> f32;
  std::vector<FileChunk> metadata;  // from the input file, carried to the outputs

  bool HasAlpha() const { return channels == 2 || channels == 4; }
  int ColourChannels() const { return HasAlpha() ? channels - 1 : channels; }
  size_t PixelCount() const { return size_t(width) * size_t(height); }
  std::string Describe() const;  // "640x480 RGB 8-bit"

  // Planes of the right size whose samples are not set.
  static Image Make(int width, int height, int channels, SampleType type);

  // Same shape and the same bits in every sample.
  bool SameAs(const Image& other) const;
};

// 16-bit files to the host's 16-bit range, 0 to 32768, rounding to nearest;
// 0 and 65535 map to 0 and 32768 and back. The host's range holds 32769
// values, the file's 65536: the round trip moves about half of all values
// by 1, which is why results are stored through Host16Result below.
inline uint16_t FileToHost16(uint16_t v) { return uint16_t((uint64_t(v) * 65536 + 65535) / 131070); }
inline uint16_t HostToFile16(uint16_t h) {
  if (h >= 32768) return 65535;
  return uint16_t((uint64_t(h) * 131070 + 32768) / 65536);
}
// 8-bit values to the host's 16-bit range and back; exact for every 8-bit value.
inline uint16_t ByteToHost16(uint8_t v) { return uint16_t((uint32_t(v) * 65536 + 255) / 510); }
inline uint8_t HostToByte(uint16_t h) {
  if (h >= 32768) return 255;
  return uint8_t((uint32_t(h) * 510 + 32768) / 65536);
}
// Integer samples to floating point with white at 1, and back (clamped to
// 0..1, not-a-number to 0, rounded to nearest).
inline float ByteToUnit(uint8_t v) { return float(v) / 255.0f; }
inline float WordToUnit(uint16_t v) { return float(v) / 65535.0f; }
inline float Host16ToUnit(uint16_t h) { return float(h) / 32768.0f; }
inline double ClampUnit(float f) {
  if (!(f > 0.0f)) return 0.0;  // also not-a-number
  return f >= 1.0f ? 1.0 : double(f);
}
inline uint8_t UnitToByte(float f) { return uint8_t(std::lround(ClampUnit(f) * 255.0)); }
inline uint16_t UnitToWord(float f) { return uint16_t(std::lround(ClampUnit(f) * 65535.0)); }

// Samples [begin, end) of a channel as the 16-bit routines take them (0 to
// 32768): 8-bit and 16-bit images only.
void ToHost16(const Image& image, int channel, uint16_t* out, size_t begin, size_t end);
// Samples as floating point: 8-bit and 16-bit samples scaled to white at 1,
// floating-point samples as they are.
void ToFloat(const Image& image, int channel, float* out, size_t begin, size_t end);
// The file value for a 16-bit routine's result `h` at a sample whose file
// value was `source`: the source value itself where the routine left the
// sample as it was (h is the source's host value), so copies and unchanged
// areas come back exact; otherwise h mapped back (above 32768: white).
inline uint16_t Host16Result(uint16_t h, uint16_t source) {
  return FileToHost16(source) == h ? source : HostToFile16(h);
}

// Results of the routines written into samples [begin, end) of a channel of
// `result`, of its type. 16-bit results go through Host16Result with the
// samples of `source` (an image of the same type and size that the
// routine's input was made from; it may be `result` itself).
void FromHost16(const Image& source, Image& result, int channel, const uint16_t* in, size_t begin, size_t end);
void FromFloat(Image& image, int channel, const float* in, size_t begin, size_t end);

// The same for whole planes.
Samples<uint16_t> Host16Plane(const Image& image, int channel);
Samples<float> FloatPlane(const Image& image, int channel);
// `image` holds the samples the plane's input was made from.
void StoreHost16Plane(Image& image, int channel, const Samples<uint16_t>& plane);
void StoreFloatPlane(Image& image, int channel, const Samples<float>& plane);
// Copies a channel unchanged (alpha), converting the sample type if needed.
void CopyChannel(const Image& from, int channel, Image& to);

}  // namespace brisan_tool
