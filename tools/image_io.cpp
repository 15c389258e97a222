#include "tools/image_io.h"

#include <dlfcn.h>
#include <fcntl.h>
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
#include "tools/parallel.h"
#include "tools/png_codec.h"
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

// ---- TIFF ----

// ---- TIFF, through the codec library loaded on first use ----

struct TiffCodec {
  decltype(&BrisanTiffDecode) decode = nullptr;
  decltype(&BrisanTiffEncodeFloat) encode = nullptr;
  std::string error;
};

std::string ExecutableFolder() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  path[length] = '\0';
  const char* slash = std::strrchr(path, '/');
  return slash ? std::string(path, size_t(slash - path)) : ".";
}

const TiffCodec& Codec() {
  static const TiffCodec codec = [] {
    TiffCodec loaded;
    const std::string built = BRISAN_TIFF_CODEC_PATH;
    if (built.empty()) {
      loaded.error = "this build of brisan has no TIFF support (OpenCV's image codecs were not found)";
      return loaded;
    }
    void* library = dlopen(built.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      const std::string beside = ExecutableFolder() + "/" + built.substr(built.find_last_of('/') + 1);
      library = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
    }
    if (library == nullptr) {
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

Image ReadTiff(const std::string& path, const std::vector<uint8_t>& bytes) {
  const TiffCodec& codec = Codec();
  if (!codec.error.empty()) throw InputError(path + ": " + codec.error);
  TiffPixels pixels;
  std::string error;
  if (!codec.decode(bytes.data(), bytes.size(), &pixels, &error))
    throw InputError(path + ": not a readable TIFF file (" + error + ")");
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

bool TiffSupported() { return Codec().error.empty(); }

namespace {

Image ReadAnyImage(const std::string& path, const FileSettings& settings) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) {
    Progress progress("reading", settings.progress);
    return DecodePng(path, bytes, {settings.maxPixels, settings.threads, &progress});
  }
  const bool tiff = bytes.size() >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 42 && bytes[3] == 0) ||
                                          (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && bytes[3] == 42));
  if (tiff) {
    return ReadTiff(path, bytes);
  }
  if (bytes.empty()) throw InputError(path + ": empty file");
  throw InputError(path + ": unsupported file format (brisan reads PNG and TIFF)");
}

}  // namespace

Image ReadImage(const std::string& path, const FileSettings& settings) {
  Image image = ReadAnyImage(path, settings);
  if (image.width < 1 || image.height < 1) throw InputError(path + ": the image has no pixels");
  if (image.width > kLargestSide || image.height > kLargestSide)
    throw InputError(path + ": " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                     " exceeds brisan's limit of " + std::to_string(kLargestSide) + " pixels a side");
  if (image.PixelCount() > settings.maxPixels)
    throw InputError(path + ": " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                     " exceeds the limit of " + std::to_string(settings.maxPixels) + " pixels (--max-pixels)");
  return image;
}

FileFormat OutputFormatFor(const std::string& path) {
  const std::string extension = Extension(path);
  if (extension == ".png") return FileFormat::kPng;
  if (extension == ".tif" || extension == ".tiff") {
    if (!TiffSupported()) throw InputError(path + ": " + Codec().error);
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
  converted.metadata = image.metadata;
  for (int c = 0; c < image.channels; ++c) CopyChannel(image, c, converted);
  return converted;
}

std::vector<uint8_t> EncodeTiff(const Image& image) {
  if (image.type != SampleType::kF32) throw std::logic_error("EncodeTiff takes 32-bit float images");
  if (image.channels == 2) throw InputError("TIFF output of grey+alpha images is not supported; write PNG");
  const TiffCodec& codec = Codec();
  if (!codec.error.empty()) throw InputError(codec.error);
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
  if (!codec.encode(&pixels, &out, &error)) throw Failure("TIFF encoding failed: " + error);
  return out;
}

void WriteImage(const std::string& path, const Image& image, const FileSettings& settings) {
  const FileFormat format = OutputFormatFor(path);
  const Image written = ConvertImage(image, WrittenSampleType(format, image.type));
  if (format == FileFormat::kTiff) {
    WriteFileAtomically(path, EncodeTiff(written));
    return;
  }
  Progress progress("writing", settings.progress);
  PngWriting writing;
  writing.threads = settings.threads;
  writing.progress = &progress;
  WriteFileAtomically(path, EncodePng(written, writing));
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
