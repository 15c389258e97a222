#include "tools/image_io.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>

#include "tools/errors.h"
#include "tools/tiff_codec.h"


namespace brisan_tool {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(path.substr(dot));
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw InputError(path + ": " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw InputError(path + ": is a folder, not an image file");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw InputError(path + ": " + std::strerror(errno));
  std::vector<uint8_t> bytes;
  uint8_t buffer[1 << 16];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  const bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) throw InputError(path + ": read error");
  return bytes;
}

// ---- PNG ----

struct PngState {
  char message[256] = "";
  std::jmp_buf jump;
};

void PngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  std::longjmp(state->jump, 1);
}

void PngWarning(png_structp, png_const_charp) {}

struct MemoryReader {
  const std::vector<uint8_t>* bytes;
  size_t offset;
};

void PngReadMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (reader->bytes->size() - reader->offset < count) png_error(png, "the file ends early");
  std::memcpy(out, reader->bytes->data() + reader->offset, count);
  reader->offset += count;
}

// Decodes into `pixels` (interleaved, host byte order); longjmp-safe: only
// plain locals, the vectors belong to the caller.
bool DecodePng(const std::vector<uint8_t>& bytes, PngState& state, std::vector<uint8_t>& pixels,
               std::vector<png_bytep>& rows, png_uint_32& width, png_uint_32& height, int& channels, int& depth) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(state.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  MemoryReader reader{&bytes, 0};
  png_set_read_fn(png, &reader, PngReadMemory);
  png_set_user_limits(png, 65535, 65535);
  png_read_info(png, info);
  const int colourType = png_get_color_type(png, info);
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colourType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  channels = png_get_channels(png, info);
  depth = png_get_bit_depth(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  pixels.resize(rowBytes * height);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels.data() + y * rowBytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Image ReadPng(const std::string& path, const std::vector<uint8_t>& bytes) {
  PngState state;
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  png_uint_32 width = 0, height = 0;
  int channels = 0, depth = 0;
  if (!DecodePng(bytes, state, pixels, rows, width, height, channels, depth))
    throw InputError(path + ": not a readable PNG file (" + (state.message[0] ? state.message : "libpng failed") + ")");
  if ((depth != 8 && depth != 16) || channels < 1 || channels > 4)
    throw InputError(path + ": unsupported PNG layout (" + std::to_string(channels) + " channels of " +
                     std::to_string(depth) + " bits)");
  Image image = Image::Make(int(width), int(height), channels, depth == 8 ? SampleType::kU8 : SampleType::kU16);
  const size_t count = image.PixelCount();
  for (int c = 0; c < channels; ++c) {
    if (depth == 8)
      for (size_t i = 0; i < count; ++i) image.u8[c][i] = pixels[i * channels + c];
    else
      for (size_t i = 0; i < count; ++i) {
        uint16_t value;
        std::memcpy(&value, pixels.data() + 2 * (i * channels + c), 2);
        image.u16[c][i] = value;
      }
  }
  return image;
}

void PngWriteMemory(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  out->insert(out->end(), data, data + count);
}

void PngFlush(png_structp) {}

bool EncodePngInto(const Image& image, const std::vector<png_bytep>& rows, PngState& state,
                   std::vector<uint8_t>& out) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(state.jump)) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  static const int kColourTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
  png_set_write_fn(png, &out, PngWriteMemory, PngFlush);
  png_set_IHDR(png, info, image.width, image.height, image.type == SampleType::kU8 ? 8 : 16,
               kColourTypes[image.channels], PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);
  png_write_info(png, info);
  if (image.type == SampleType::kU16) png_set_swap(png);
  png_write_image(png, const_cast<png_bytepp>(rows.data()));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// ---- TIFF ----

constexpr const char* kNoTiff = "this build of brisan has no TIFF support (libtiff was not found)";

#if !BRISAN_HAVE_TIFF
bool TiffDecode(const uint8_t*, size_t, TiffPixels*, std::string* error) {
  *error = kNoTiff;
  return false;
}
bool TiffEncodeFloat(const TiffPixels*, std::vector<uint8_t>*, std::string* error) {
  *error = kNoTiff;
  return false;
}
#endif

Image ReadTiff(const std::string& path, const std::vector<uint8_t>& bytes) {
  if (!TiffSupported()) throw InputError(path + ": " + kNoTiff);
  TiffPixels pixels;
  std::string error;
  if (!TiffDecode(bytes.data(), bytes.size(), &pixels, &error))
    throw InputError(path + ": not a readable TIFF file (" + error + ")");
  for (const std::string& warning : pixels.warnings) Warn(path + ": " + warning);
  if (pixels.bits == 0)
    throw InputError(path + ": unsupported TIFF sample format (brisan reads 8-bit, 16-bit and 32-bit float)");
  if (pixels.channels != 1 && pixels.channels != 3 && pixels.channels != 4)
    throw InputError(path + ": unsupported TIFF layout (" + std::to_string(pixels.channels) + " channels)");
  const SampleType type = pixels.bits == 8 ? SampleType::kU8 : pixels.bits == 16 ? SampleType::kU16 : SampleType::kF32;
  Image image = Image::Make(pixels.width, pixels.height, pixels.channels, type);
  const size_t count = image.PixelCount();
  for (int c = 0; c < image.channels; ++c)
    for (size_t i = 0; i < count; ++i) {
      const size_t at = i * image.channels + c;
      if (type == SampleType::kU8) image.u8[c][i] = pixels.samples[at];
      if (type == SampleType::kU16) std::memcpy(&image.u16[c][i], pixels.samples.data() + 2 * at, 2);
      if (type == SampleType::kF32) std::memcpy(&image.f32[c][i], pixels.samples.data() + 4 * at, 4);
    }
  return image;
}

}  // namespace

bool TiffSupported() { return BRISAN_HAVE_TIFF != 0; }

namespace {

Image ReadAnyImage(const std::string& path) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) return ReadPng(path, bytes);
  const bool tiff = bytes.size() >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 42 && bytes[3] == 0) ||
                                          (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && bytes[3] == 42));
  if (tiff) {
    return ReadTiff(path, bytes);
  }
  if (bytes.empty()) throw InputError(path + ": empty file");
  throw InputError(path + ": unsupported file format (brisan reads PNG and TIFF)");
}

}  // namespace

Image ReadImage(const std::string& path) {
  Image image = ReadAnyImage(path);
  if (image.width < 1 || image.height < 1) throw InputError(path + ": the image has no pixels");
  if (image.width > 65535 || image.height > 65535 || image.PixelCount() > (size_t(1) << 30))
    throw InputError(path + ": " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                     " is larger than brisan takes (65535 a side, 2^30 pixels)");
  return image;
}

FileFormat OutputFormatFor(const std::string& path) {
  const std::string extension = Extension(path);
  if (extension == ".png") return FileFormat::kPng;
  if (extension == ".tif" || extension == ".tiff") {
    if (!TiffSupported()) throw InputError(path + ": " + kNoTiff);
    return FileFormat::kTiff;
  }
  throw InputError(path + ": unsupported output format '" + (extension.empty() ? "(none)" : extension) +
                   "' (use .png, .tif or .tiff)");
}

SampleType WrittenSampleType(FileFormat format, SampleType type) {
  if (format == FileFormat::kTiff) return SampleType::kF32;
  return type == SampleType::kF32 ? SampleType::kU16 : type;
}

Image ConvertImage(const Image& image, SampleType type) {
  if (image.type == type) return image;
  Image converted = Image::Make(image.width, image.height, image.channels, type);
  for (int c = 0; c < image.channels; ++c) CopyChannel(image, c, converted);
  return converted;
}

std::vector<uint8_t> EncodePng(const Image& image) {
  if (image.type == SampleType::kF32) throw std::logic_error("EncodePng takes 8-bit or 16-bit images");
  const int bytesPerSample = image.type == SampleType::kU8 ? 1 : 2;
  const size_t rowBytes = size_t(image.width) * image.channels * bytesPerSample;
  std::vector<uint8_t> pixels(rowBytes * image.height);
  std::vector<png_bytep> rows(image.height);
  for (int y = 0; y < image.height; ++y) rows[y] = pixels.data() + y * rowBytes;
  const size_t count = image.PixelCount();
  for (int c = 0; c < image.channels; ++c)
    for (size_t i = 0; i < count; ++i) {
      if (bytesPerSample == 1)
        pixels[i * image.channels + c] = image.u8[c][i];
      else
        std::memcpy(pixels.data() + 2 * (i * image.channels + c), &image.u16[c][i], 2);
    }
  PngState state;
  std::vector<uint8_t> out;
  if (!EncodePngInto(image, rows, state, out)) throw Failure(std::string("PNG encoding failed: ") + state.message);
  return out;
}

std::vector<uint8_t> EncodeTiff(const Image& image) {
  if (image.type != SampleType::kF32) throw std::logic_error("EncodeTiff takes 32-bit float images");
  if (image.channels == 2) throw InputError("TIFF output of grey+alpha images is not supported; write PNG");
  if (!TiffSupported()) throw InputError(kNoTiff);
  TiffPixels pixels;
  pixels.width = image.width;
  pixels.height = image.height;
  pixels.channels = image.channels;
  pixels.bits = 32;
  pixels.samples.resize(image.PixelCount() * image.channels * 4);
  for (int c = 0; c < image.channels; ++c)
    for (size_t i = 0; i < image.PixelCount(); ++i)
      std::memcpy(pixels.samples.data() + 4 * (i * image.channels + c), &image.f32[c][i], 4);
  std::vector<uint8_t> out;
  std::string error;
  if (!TiffEncodeFloat(&pixels, &out, &error)) throw Failure("TIFF encoding failed: " + error);
  return out;
}

void WriteImage(const std::string& path, const Image& image) {
  const FileFormat format = OutputFormatFor(path);
  const Image written = ConvertImage(image, WrittenSampleType(format, image.type));
  WriteFileAtomically(path, format == FileFormat::kPng ? EncodePng(written) : EncodeTiff(written));
}

void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes) {
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string temporary = folder + (folder.back() == '/' ? "" : "/") + "." + base + ".XXXXXX";
  std::vector<char> name(temporary.begin(), temporary.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) throw Failure("cannot create a temporary file beside " + path + ": " + std::strerror(errno));
  temporary = name.data();
  size_t written = 0;
  bool ok = true;
  while (written < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    written += size_t(n);
  }
  const int savedErrno = errno;
  // Files are created readable as any new file would be (umask applies).
  const mode_t mask = umask(0);
  umask(mask);
  if (ok) ok = fchmod(fd, 0666 & ~mask) == 0 && fsync(fd) == 0;
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    const int error = errno ? errno : savedErrno;
    ::unlink(temporary.c_str());
    throw Failure("cannot write " + path + ": " + std::strerror(error));
  }
}

void CheckOutputPath(const std::string& path, const std::string& input) {
  OutputFormatFor(path);
  struct stat out {};
  if (stat(path.c_str(), &out) == 0) {
    if (S_ISDIR(out.st_mode)) throw InputError(path + ": is a folder; give a file name");
    struct stat in {};
    if (!input.empty() && stat(input.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino)
      throw InputError(path + ": is the input file; brisan does not overwrite its input");
  }
  const size_t slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  struct stat dir {};
  if (stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode))
    throw InputError(path + ": folder " + folder + " does not exist");
  if (access(folder.c_str(), W_OK) != 0) throw InputError(path + ": folder " + folder + " is not writable");
}

}  // namespace brisan_tool
