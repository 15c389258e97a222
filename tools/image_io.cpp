#include "tools/image_io.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/errors.h"
#include "tools/parallel.h"

namespace brisan_tool {

namespace {

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw InputError(path + ": " + std::strerror(errno));
  if (S_ISDIR(info.st_mode)) throw InputError(path + ": is a folder, not an image file");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw InputError(path + ": " + std::strerror(errno));
  // Read at the size the file has, growing only if it grows meanwhile.
  std::vector<uint8_t> bytes(S_ISREG(info.st_mode) ? size_t(info.st_size) : 0);
  size_t filled = 0;
  for (;;) {
    if (filled == bytes.size()) bytes.resize(bytes.size() + (size_t(1) << 16));
    const size_t got = std::fread(bytes.data() + filled, 1, bytes.size() - filled, file);
    filled += got;
    if (got == 0) break;
  }
  bytes.resize(filled);
  const bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) throw InputError(path + ": read error");
  return bytes;
}

Image ReadAnyImage(const std::string& path, const FileSettings& settings) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  const std::optional<FileFormat> format = DetectFormat(bytes);
  if (format == FileFormat::kPng) {
    Progress progress("reading", settings.progress);
    return DecodePng(path, bytes, {settings.maxPixels, settings.threads, &progress});
  }
  if (format == FileFormat::kTiff) return DecodeTiff(path, bytes);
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

}  // namespace brisan_tool
