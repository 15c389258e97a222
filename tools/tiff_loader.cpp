/*
 * Opens the TIFF codec as a shared library at run time and converts between its interleaved
 * samples and the planar Image. Both directions get their entry points from one lazily loaded
 * record, whose error text doubles as the availability flag: empty means both functions can be
 * called. Decoding checks bits and channels before it allocates planes.
 */
#include "tools/tiff_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "tools/errors.h"
#include "tools/tiff_codec.h"

namespace brisan_tool {

namespace {

struct TiffCodec {
  decltype(&BrisanTiffDecode) decode = nullptr;
  decltype(&BrisanTiffEncodeFloat) encode = nullptr;
  std::string error;
};

std::string ExecutableFolder() {
  char path[4096];
  // readlink adds no terminator, so one byte of the buffer is held back for it.
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  path[length] = '\0';
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(path, size_t(slash - path)) : ".";
}

const TiffCodec& Codec() {
  // Loaded on the first call and kept for the life of the process, a failure included; the library
  // stays open because the function pointers lead into it.
  static const TiffCodec codec = [] {
    TiffCodec loaded;
    const std::string built = BRISAN_TIFF_CODEC_PATH;
    if (built.empty()) {
      loaded.error = "this build of brisan has no TIFF support (OpenCV's image codecs were not found)";
      return loaded;
    }
    void* library = dlopen(built.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      // The fallback keeps only the file name, so /a/b/x.so is looked for as x.so next to the
      // executable. Without a slash, npos + 1 wraps to 0 and the whole string is used.
      const std::string beside = ExecutableFolder() + "/" + built.substr(built.find_last_of('/') + 1);
      library = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (library == nullptr) {
      // dlerror describes the latest failure, here the attempt beside the executable.
      loaded.error = std::string("TIFF support is unavailable: ") + dlerror();
      return loaded;
    }
    loaded.decode = reinterpret_cast<decltype(&BrisanTiffDecode)>(dlsym(library, "BrisanTiffDecode"));
    loaded.encode = reinterpret_cast<decltype(&BrisanTiffEncodeFloat)>(dlsym(library, "BrisanTiffEncodeFloat"));
    if (loaded.decode == nullptr || loaded.encode == nullptr) loaded.error = "the TIFF codec library is incomplete";
    return loaded;
  }();
  return codec;
}

}  // namespace

bool TiffSupported() { return Codec().error.empty(); }

const std::string& TiffUnavailableReason() { return Codec().error; }

Image DecodeTiff(const std::string& path, const std::vector<uint8_t>& bytes) {
  const TiffCodec& codec = Codec();
  if (!codec.error.empty()) throw InputError(path + ": " + codec.error);
  TiffPixels pixels;
  std::string error;
  if (!codec.decode(bytes.data(), bytes.size(), &pixels, &error))
    throw InputError(path + ": not a readable TIFF file (" + error + ")");
  // Must precede the choice of type below, where anything but 8 or 16 becomes float.
  if (pixels.bits == 0)
    throw InputError(path + ": unsupported TIFF sample format (brisan reads 8-bit, 16-bit and 32-bit float)");
  if (pixels.channels != 1 && pixels.channels != 3 && pixels.channels != 4)
    throw InputError(path + ": unsupported TIFF layout (" + std::to_string(pixels.channels) + " channels)");
  const SampleType type = pixels.bits == 8 ? SampleType::kU8 : pixels.bits == 16 ? SampleType::kU16 : SampleType::kF32;
  Image image = Image::Make(pixels.width, pixels.height, pixels.channels, type);
  const size_t count = image.PixelCount();
  for (int c = 0; c < image.channels; ++c)
    for (size_t i = 0; i < count; ++i) {
      // With 3 channels, pixel 2 of channel 1 is sample 7, at byte 14 when samples are 16-bit.
      // memcpy avoids assuming that the byte buffer is aligned.
      const size_t at = i * image.channels + c;
      if (type == SampleType::kU8) image.u8[c][i] = pixels.samples[at];
      if (type == SampleType::kU16) std::memcpy(&image.u16[c][i], pixels.samples.data() + 2 * at, 2);
      if (type == SampleType::kF32) std::memcpy(&image.f32[c][i], pixels.samples.data() + 4 * at, 4);
    }
  return image;
}


std::vector<uint8_t> EncodeTiff(const Image& image) {
  // A wrong sample type is the calling code's mistake, hence logic_error; the checks after it
  // report conditions a user can meet.
  if (image.type != SampleType::kF32) throw std::logic_error("EncodeTiff takes 32-bit float images");
  if (image.channels == 2) throw InputError("TIFF output of grey+alpha images is not supported; write PNG");
  const TiffCodec& codec = Codec();
  if (!codec.error.empty()) throw InputError(codec.error);
  TiffPixels pixels;
  pixels.width = image.width;
  pixels.height = image.height;
  pixels.channels = image.channels;
  pixels.bits = 32;
  // Four bytes per float: 10 x 10 pixels in 3 channels take 1200.
  pixels.samples.resize(image.PixelCount() * image.channels * 4);
  for (int c = 0; c < image.channels; ++c)
    for (size_t i = 0; i < image.PixelCount(); ++i)
      std::memcpy(pixels.samples.data() + 4 * (i * image.channels + c), &image.f32[c][i], 4);
  std::vector<uint8_t> out;
  std::string error;
  if (!codec.encode(&pixels, &out, &error)) throw Failure("TIFF encoding failed: " + error);
  return out;
}

}  // namespace brisan_tool
