#include "tools/image.h"

#include <stdexcept>

namespace brisan_tool {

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

Image Image::Make(int width, int height, int channels, SampleType type) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  image.type = type;
  const size_t pixels = image.PixelCount();
  switch (type) {
    case SampleType::kU8: image.u8.assign(channels, std::vector<uint8_t>(pixels, 0)); break;
    case SampleType::kU16: image.u16.assign(channels, std::vector<uint16_t>(pixels, 0)); break;
    case SampleType::kF32: image.f32.assign(channels, std::vector<float>(pixels, 0.0f)); break;
  }
  return image;
}

std::vector<uint16_t> Host16Plane(const Image& image, int channel) {
  std::vector<uint16_t> plane(image.PixelCount());
  switch (image.type) {
    case SampleType::kU8:
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = ByteToHost16(image.u8[channel][i]);
      break;
    case SampleType::kU16:
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = FileToHost16(image.u16[channel][i]);
      break;
    case SampleType::kF32: throw std::logic_error("floating-point image given to a 16-bit routine");
  }
  return plane;
}

std::vector<float> FloatPlane(const Image& image, int channel) {
  std::vector<float> plane(image.PixelCount());
  switch (image.type) {
    case SampleType::kU8:
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = ByteToUnit(image.u8[channel][i]);
      break;
    case SampleType::kU16:
      for (size_t i = 0; i < plane.size(); ++i) plane[i] = WordToUnit(image.u16[channel][i]);
      break;
    case SampleType::kF32: plane = image.f32[channel]; break;
  }
  return plane;
}

void StoreHost16Plane(Image& image, int channel, const std::vector<uint16_t>& plane) {
  switch (image.type) {
    case SampleType::kU8:
      for (size_t i = 0; i < plane.size(); ++i) image.u8[channel][i] = HostToByte(plane[i]);
      break;
    case SampleType::kU16:
      for (size_t i = 0; i < plane.size(); ++i) image.u16[channel][i] = HostToFile16(plane[i]);
      break;
    case SampleType::kF32:
      for (size_t i = 0; i < plane.size(); ++i) image.f32[channel][i] = Host16ToUnit(plane[i]);
      break;
  }
}

void StoreFloatPlane(Image& image, int channel, const std::vector<float>& plane) {
  switch (image.type) {
    case SampleType::kU8:
      for (size_t i = 0; i < plane.size(); ++i) image.u8[channel][i] = UnitToByte(plane[i]);
      break;
    case SampleType::kU16:
      for (size_t i = 0; i < plane.size(); ++i) image.u16[channel][i] = UnitToWord(plane[i]);
      break;
    case SampleType::kF32: image.f32[channel] = plane; break;
  }
}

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
  if (from.type == SampleType::kU8)
    for (size_t i = 0; i < pixels; ++i) to.u16[channel][i] = uint16_t(from.u8[channel][i] * 257);
  else
    for (size_t i = 0; i < pixels; ++i) to.u8[channel][i] = uint8_t((from.u16[channel][i] + 128) / 257);
}

}  // namespace brisan_tool
