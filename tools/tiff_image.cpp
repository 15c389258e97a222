/*
 * Converts between TIFF bytes and images that keep one plane per channel, on top of a codec that
 * works on interleaved samples. Decoding checks the claimed size, runs the codec, then rejects
 * sample forms and channel counts an Image is not made for here. The codec's false results and
 * messages become exceptions at this level. In a build without libtiff, the codec's two functions
 * are defined here instead and fail with the text of kNoTiff, which also tells whether TIFF is
 * supported.
 */
#include "tools/tiff_image.h"

#include <cstring>
#include <stdexcept>

#include "tools/errors.h"
#include "tools/png_codec.h"
#include "tools/tiff_codec.h"
#include "tools/tiff_structure.h"

namespace brisan_tool {

#if BRISAN_HAVE_TIFF
const std::string kNoTiff;
#else
const std::string kNoTiff = "this build of brisan has no TIFF support (libtiff was not found)";
bool TiffDecode(const uint8_t*, size_t, TiffPixels*, std::string* error) {
  *error = kNoTiff;
  return false;
}
bool TiffEncodeFloat(const TiffPixels*, std::vector<uint8_t>*, std::string* error) {
  *error = kNoTiff;
  return false;
}
#endif

bool TiffSupported() { return kNoTiff.empty(); }

const std::string& TiffUnavailableReason() { return kNoTiff; }

Image DecodeTiff(const std::string& path, const std::vector<uint8_t>& bytes, uint64_t maxPixels) {
  if (!TiffSupported()) throw InputError(path + ": " + kNoTiff);
  TiffStructure claimed;
  std::string ignored;
  // Reads the claimed size without decoding, so an oversized picture is refused before its pixels
  // take memory. A failure here is ignored, as TiffDecode reads the structure again and words the
  // message itself.
  if (ReadTiffStructure(bytes.data(), bytes.size(), claimed, ignored)) {
    const std::string size = std::to_string(claimed.width) + " x " + std::to_string(claimed.height);
    if (claimed.width > uint32_t(kLargestSide) || claimed.height > uint32_t(kLargestSide))
      throw InputError(path + ": " + size + " exceeds brisan's limit of " + std::to_string(kLargestSide) +
                       " pixels a side");
    if (uint64_t(claimed.width) * claimed.height > maxPixels)
      throw InputError(path + ": " + size + " exceeds the limit of " + std::to_string(maxPixels) +
                       " pixels (--max-pixels)");
  }
  TiffPixels pixels;
  std::string error;
  if (!TiffDecode(bytes.data(), bytes.size(), &pixels, &error))
    throw InputError(path + ": not a readable TIFF file (" + error + ")");
  // Comes before the checks below, so the warnings appear even when the picture is then refused.
  for (const std::string& warning : pixels.warnings) Warn(path + ": " + warning);
  // Must precede the choice of type, which would take 0 bits for float and copy samples that were
  // never filled in.
  if (pixels.bits == 0)
    throw InputError(path + ": unsupported TIFF sample format (brisan reads 8-bit, 16-bit and 32-bit float)");
  if (pixels.channels != 1 && pixels.channels != 3 && pixels.channels != 4)
    throw InputError(path + ": unsupported TIFF layout (" + std::to_string(pixels.channels) + " channels)");
  const SampleType type = pixels.bits == 8 ? SampleType::kU8 : pixels.bits == 16 ? SampleType::kU16 : SampleType::kF32;
  Image image = Image::Make(pixels.width, pixels.height, pixels.channels, type);
  const size_t count = image.PixelCount();
  for (int c = 0; c < image.channels; ++c)
    for (size_t i = 0; i < count; ++i) {
      // For pixel 2, channel 1 of an RGB picture this is 2 * 3 + 1 = 7, so a 16-bit sample starts
      // at byte 14. memcpy takes it from the byte buffer without assuming alignment.
      const size_t at = i * image.channels + c;
      if (type == SampleType::kU8) image.u8[c][i] = pixels.samples[at];
      if (type == SampleType::kU16) std::memcpy(&image.u16[c][i], pixels.samples.data() + 2 * at, 2);
      if (type == SampleType::kF32) std::memcpy(&image.f32[c][i], pixels.samples.data() + 4 * at, 4);
    }
  return image;
}


std::vector<uint8_t> EncodeTiff(const Image& image) {
  // A wrong sample type is a mistake in the calling code, hence logic_error rather than an
  // InputError.
  if (image.type != SampleType::kF32) throw std::logic_error("EncodeTiff takes 32-bit float images");
  // The codec marks alpha just for four channels, so a second channel would go out undeclared.
  if (image.channels == 2) throw InputError("TIFF output of grey+alpha images is not supported; write PNG");
  if (!TiffSupported()) throw InputError(kNoTiff);
  TiffPixels pixels;
  pixels.width = image.width;
  pixels.height = image.height;
  pixels.channels = image.channels;
  pixels.bits = 32;
  pixels.samples.resize(image.PixelCount() * image.channels * 4);
  // The reverse of the loop in DecodeTiff: planes are woven into pixels, four bytes a sample, with
  // the float bits unchanged.
  for (int c = 0; c < image.channels; ++c)
    for (size_t i = 0; i < image.PixelCount(); ++i)
      std::memcpy(pixels.samples.data() + 4 * (i * image.channels + c), &image.f32[c][i], 4);
  std::vector<uint8_t> out;
  std::string error;
  if (!TiffEncodeFloat(&pixels, &out, &error)) throw Failure("TIFF encoding failed: " + error);
  return out;
}

}  // namespace brisan_tool
