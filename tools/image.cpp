#include "tools/image.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>

namespace brisan_tool {

namespace {

constexpr size_t kHugePage = size_t(2) << 20;
// Allocation and release both test against this value; if they disagreed, heap memory would be
// unmapped or a mapping handed to the heap.
constexpr size_t kPlaneMappingFrom = kHugePage;

// Rounds up to whole huge pages: 2 MiB stays 2 MiB, one byte more becomes 4 MiB. The release
// recomputes the length with the same formula, so it isn't stored anywhere.
size_t MappedBytes(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

}  // namespace

void* AllocatePlaneMemory(size_t bytes) {
  if (bytes < kPlaneMappingFrom) return ::operator new(bytes == 0 ? 1 : bytes);
  // Map one huge page more than needed and trim, so the area starts on a
  // huge-page boundary.
  const size_t size = MappedBytes(bytes);
  void* mapped = mmap(nullptr, size + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapped == MAP_FAILED) throw std::bad_alloc();
  const uintptr_t start = reinterpret_cast<uintptr_t>(mapped);
  // Traced for a 4 MiB plane mapped at 5 MiB: 6 MiB are mapped, up to 11; the aligned start is 6,
  // so 5 to 6 is given back here and 10 to 11 below. If the mapping is already aligned, the whole
  // spare huge page comes off the end.
  const uintptr_t aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) munmap(mapped, aligned - start);
  const uintptr_t end = start + size + kHugePage;
  if (end > aligned + size) munmap(reinterpret_cast<void*>(aligned + size), end - (aligned + size));
  // Only a hint, so its result is ignored: if the system declines, the memory works the same with
  // ordinary pages.
  madvise(reinterpret_cast<void*>(aligned), size, MADV_HUGEPAGE);
  return reinterpret_cast<void*>(aligned);
}

// `bytes` must be the size given at allocation, as it picks the branch and the length to unmap.
void FreePlaneMemory(void* memory, size_t bytes) {
  if (memory == nullptr) return;
  if (bytes < kPlaneMappingFrom) {
    ::operator delete(memory);
    return;
  }
  munmap(memory, MappedBytes(bytes));
}

const char* SampleTypeName(SampleType type) {
  switch (type) {
    case SampleType::kU8: return "8-bit";
    case SampleType::kU16: return "16-bit";
    case SampleType::kF32: return "32-bit float";
  }
  return "?";
}

std::string Image::Describe() const {
  static const char* const kLayouts[] = {"", "grey", "grey+alpha", "RGB", "RGBA"};
  const char* layout = channels >= 1 && channels <= 4 ? kLayouts[channels] : "?";
  return std::to_string(width) + "x" + std::to_string(height) + " " + layout + " " + SampleTypeName(type);
}

bool Image::SameAs(const Image& other) const {
  // Passing this test also guarantees that both images fill the same plane vector and have equal
  // plane counts.
  if (width != other.width || height != other.height || channels != other.channels || type != other.type) return false;
  for (int c = 0; c < channels; ++c) {
    // Floats are compared as bytes, so a not-a-number equals itself if its bits match, while 0.0
    // and -0.0 differ.
    const bool same = type == SampleType::kU8    ? u8[c] == other.u8[c]
                      : type == SampleType::kU16 ? u16[c] == other.u16[c]
                                                 : std::memcmp(f32[c].data(), other.f32[c].data(), f32[c].size() * 4) == 0;
    if (!same) return false;
  }
  return true;
}

// Only the vector matching `type` receives planes; the other two stay empty, so code must look at
// `type` before indexing one.
Image Image::Make(int width, int height, int channels, SampleType type) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.type = type;
  const size_t pixels = image.PixelCount();
  switch (type) {
    // One by one: copying a prototype plane would touch all of its memory.
    case SampleType::kU8:
      for (int c = 0; c < channels; ++c) image.u8.emplace_back(pixels);
      break;
    case SampleType::kU16:
      for (int c = 0; c < channels; ++c) image.u16.emplace_back(pixels);
      break;
    case SampleType::kF32:
      for (int c = 0; c < channels; ++c) image.f32.emplace_back(pixels);
      break;
  }
  return image;
}

void ToHost16(const Image& image, int channel, uint16_t* out, size_t begin, size_t end) {
  switch (image.type) {
    case SampleType::kU8:
      for (size_t i = begin; i < end; ++i) out[i] = ByteToHost16(image.u8[channel][i]);
      break;
    case SampleType::kU16:
      for (size_t i = begin; i < end; ++i) out[i] = FileToHost16(image.u16[channel][i]);
      break;
    case SampleType::kF32: throw std::logic_error("floating-point image given to a 16-bit routine");
  }
}

void ToFloat(const Image& image, int channel, float* out, size_t begin, size_t end) {
  switch (image.type) {
    case SampleType::kU8:
      for (size_t i = begin; i < end; ++i) out[i] = ByteToUnit(image.u8[channel][i]);
      break;
    case SampleType::kU16:
      for (size_t i = begin; i < end; ++i) out[i] = WordToUnit(image.u16[channel][i]);
      break;
    case SampleType::kF32:
      for (size_t i = begin; i < end; ++i) out[i] = image.f32[channel][i];
      break;
  }
}

void FromHost16(const Image& source, Image& result, int channel, const uint16_t* in, size_t begin, size_t end) {
  switch (result.type) {
    case SampleType::kU8:
      for (size_t i = begin; i < end; ++i) result.u8[channel][i] = HostToByte(in[i]);
      break;
    case SampleType::kU16:
      if (source.type != SampleType::kU16) throw std::logic_error("16-bit results need 16-bit source samples");
      for (size_t i = begin; i < end; ++i) result.u16[channel][i] = Host16Result(in[i], source.u16[channel][i]);
      break;
    case SampleType::kF32:
      for (size_t i = begin; i < end; ++i) result.f32[channel][i] = Host16ToUnit(in[i]);
      break;
  }
}

// Integer images clamp to 0..1 on the way, but a float image keeps values outside that range.
void FromFloat(Image& image, int channel, const float* in, size_t begin, size_t end) {
  switch (image.type) {
    case SampleType::kU8:
      for (size_t i = begin; i < end; ++i) image.u8[channel][i] = UnitToByte(in[i]);
      break;
    case SampleType::kU16:
      for (size_t i = begin; i < end; ++i) image.u16[channel][i] = UnitToWord(in[i]);
      break;
    case SampleType::kF32:
      for (size_t i = begin; i < end; ++i) image.f32[channel][i] = in[i];
      break;
  }
}

Samples<uint16_t> Host16Plane(const Image& image, int channel) {
  Samples<uint16_t> plane(image.PixelCount());
  ToHost16(image, channel, plane.data(), 0, plane.size());
  return plane;
}

Samples<float> FloatPlane(const Image& image, int channel) {
  Samples<float> plane(image.PixelCount());
  ToFloat(image, channel, plane.data(), 0, plane.size());
  return plane;
}

void StoreHost16Plane(Image& image, int channel, const Samples<uint16_t>& plane) {
  FromHost16(image, image, channel, plane.data(), 0, plane.size());
}

void StoreFloatPlane(Image& image, int channel, const Samples<float>& plane) {
  FromFloat(image, channel, plane.data(), 0, plane.size());
}

// `to` must already have its planes, with the same pixel count as `from`.
void CopyChannel(const Image& from, int channel, Image& to) {
  if (from.type == to.type) {
    if (from.type == SampleType::kU8) to.u8[channel] = from.u8[channel];
    if (from.type == SampleType::kU16) to.u16[channel] = from.u16[channel];
    if (from.type == SampleType::kF32) to.f32[channel] = from.f32[channel];
    return;
  }
  if (to.type == SampleType::kF32 || from.type == SampleType::kF32) {
    StoreFloatPlane(to, channel, FloatPlane(from, channel));
    return;
  }
  // 8-bit and 16-bit: v * 257 and its exact inverse, rounded.
  const size_t pixels = from.PixelCount();
  // The byte 200 becomes 51400, and (51400 + 128) / 257 gives 200 again. The sum is done in int,
  // so 65535 + 128 doesn't wrap and yields 255.
  if (from.type == SampleType::kU8)
    for (size_t i = 0; i < pixels; ++i) to.u16[channel][i] = uint16_t(from.u8[channel][i] * 257);
  else
    for (size_t i = 0; i < pixels; ++i) to.u8[channel][i] = uint8_t((from.u16[channel][i] + 128) / 257);
}

}  // namespace brisan_tool
