/*
 * Moves images between paths and memory, leaving the pixel formats themselves to the codecs. A
 * read loads all the bytes, picks a decoder by the detected format and then applies the size
 * limits to whatever came back. A write settles the format, refuses images it cannot hold,
 * converts samples where needed and encodes in memory, so output begins only once encoding has
 * succeeded. Standard input can be consumed just once, so its bytes are kept for the life of the
 * process and shared by format detection and decoding.
 */
#include "tools/image_io.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "tools/errors.h"
#include "tools/jpeg_codec.h"
#include "tools/metadata.h"
#include "tools/parallel.h"

namespace brisan_tool {

namespace {

// A result of 0 from fread ends the loop at the end of the file and on an error alike, so callers
// must test ferror afterwards.
std::vector<uint8_t> ReadStream(std::FILE* file, size_t expected) {
  // Read at the size expected, growing only if there is more.
  std::vector<uint8_t> bytes(expected);
  size_t filled = 0;
  for (;;) {
    // With 100 bytes expected and present, the first pass fills them, the buffer grows to 65636,
    // the next fread returns 0 and the last resize cuts it back to 100. Growing first also matters
    // when `expected` is 0: a request for no bytes would return 0 and look like the end.
    if (filled == bytes.size()) bytes.resize(bytes.size() + (size_t(1) << 16));
    const size_t got = std::fread(bytes.data() + filled, 1, bytes.size() - filled, file);
    filled += got;
    if (got == 0) break;
  }
  bytes.resize(filled);
  return bytes;
}

// Standard input, read once and kept: its format is looked at before it is
// decoded.
const std::vector<uint8_t>& StandardInput() {
  static const std::vector<uint8_t> bytes = [] {
    std::vector<uint8_t> read = ReadStream(stdin, 0);
    // A throw here leaves the static uninitialised, so a later call would run the read again.
    if (std::ferror(stdin)) throw InputError("standard input: read error");
    return read;
  }();
  return bytes;
}

std::vector<uint8_t> ReadWholeFile(const std::string& path) {
  if (path == kStandardStream) return StandardInput();
  struct stat info {};
  if (stat(path.c_str(), &info) != 0) throw InputError(path + ": " + std::strerror(errno));
  // On some systems fopen succeeds on a folder and only the read fails, so this test gives the
  // clearer message.
  if (S_ISDIR(info.st_mode)) throw InputError(path + ": is a folder, not an image file");
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) throw InputError(path + ": " + std::strerror(errno));
  // Pipes and devices have no meaningful size here; they start from 0 and grow as they are read.
  std::vector<uint8_t> bytes = ReadStream(file, S_ISREG(info.st_mode) ? size_t(info.st_size) : 0);
  // Taken before fclose, after which the stream must not be used.
  const bool failed = std::ferror(file);
  std::fclose(file);
  if (failed) throw InputError(path + ": read error");
  return bytes;
}

std::string Shown(const std::string& path) { return path == kStandardStream ? "standard input" : path; }

Image ReadAnyImage(const std::string& path, const FileSettings& settings) {
  const std::vector<uint8_t> bytes = ReadWholeFile(path);
  const std::string name = Shown(path);
  const std::optional<FileFormat> format = DetectFormat(bytes);
  // An empty optional equals no format, so unrecognised bytes fall through to the errors at the
  // end.
  if (format == FileFormat::kPng) {
    Progress progress("reading", settings.progress);
    return DecodePng(name, bytes, {settings.maxPixels, settings.threads, &progress});
  }
  if (format == FileFormat::kJpeg) return DecodeJpeg(name, bytes, settings.maxPixels);
  if (format == FileFormat::kTiff) return DecodeTiff(name, bytes, settings.maxPixels);
  if (bytes.empty()) throw InputError(name + ": empty file");
  throw InputError(name + ": unsupported file format (brisan reads PNG, JPEG and TIFF)");
}

void WriteStandardOutput(const std::vector<uint8_t>& bytes) {
  size_t written = 0;
  while (written < bytes.size()) {
    // A pipe may take only part of the bytes; the loop goes on after those accepted. A call
    // interrupted by a signal before writing is simply repeated.
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Failure(std::string("cannot write to standard output: ") + std::strerror(errno));
    written += size_t(n);
  }
}

}  // namespace

// A file that cannot be opened gives no format, not an error; ReadImage reports the reason.
std::optional<FileFormat> InputFormatOf(const std::string& path) {
  if (path == kStandardStream) return DetectFormat(StandardInput());
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::vector<uint8_t> start(8);
  // Shrinks to what was read, so a 3-byte file is judged on its 3 bytes and not on zero padding.
  start.resize(std::fread(start.data(), 1, start.size(), file));
  std::fclose(file);
  return DetectFormat(start);
}

FileFormat OutputFormat(const std::string& path, const FileSettings& settings) {
  // The setting wins over the extension: "out.png" with TIFF set is written as TIFF.
  if (settings.outputFormat) return *settings.outputFormat;
  if (path == kStandardStream) throw UsageError("give --format for standard output");
  return OutputFormatFor(path);
}

void CheckWritable(const std::string& path, const Image& image, const FileSettings& settings) {
  const FileFormat format = OutputFormat(path, settings);
  const std::string name = path == kStandardStream ? "standard output" : path;
  if (format == FileFormat::kJpeg && image.HasAlpha())
    throw InputError(name + ": JPEG files have no alpha channel; write PNG or TIFF");
  if (format == FileFormat::kTiff && image.channels == 2)
    throw InputError(name + ": brisan writes grey+alpha images as PNG only");
}

Image ReadImage(const std::string& path, const FileSettings& settings) {
  Image image = ReadAnyImage(path, settings);
  const std::string shown = Shown(path);
  // Applied after decoding, so these limits hold whichever decoder ran.
  if (image.width < 1 || image.height < 1) throw InputError(shown + ": the image has no pixels");
  if (image.width > kLargestSide || image.height > kLargestSide)
    throw InputError(shown + ": " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                     " exceeds brisan's limit of " + std::to_string(kLargestSide) + " pixels a side");
  if (image.PixelCount() > settings.maxPixels)
    throw InputError(shown + ": " + std::to_string(image.width) + " x " + std::to_string(image.height) +
                     " exceeds the limit of " + std::to_string(settings.maxPixels) + " pixels (--max-pixels)");
  return image;
}

SampleType WrittenSampleType(FileFormat format, SampleType type) {
  if (format == FileFormat::kTiff) return SampleType::kF32;
  if (format == FileFormat::kJpeg) return SampleType::kU8;
  return type == SampleType::kF32 ? SampleType::kU16 : type;
}

Image ConvertImage(const Image& image, SampleType type) {
  if (image.type == type) return image;
  Image converted = Image::Make(image.width, image.height, image.channels, type);
  converted.metadata = image.metadata;
  // Make leaves the samples unset, so every channel must be copied, alpha included.
  for (int c = 0; c < image.channels; ++c) CopyChannel(image, c, converted);
  return converted;
}

void WriteImage(const std::string& path, const Image& image, const FileSettings& settings) {
  const FileFormat format = OutputFormat(path, settings);
  // Callers may have checked earlier, before long work; checking here covers the others, ahead of
  // any conversion or encoding.
  CheckWritable(path, image, settings);
  // Converted only when the format needs other samples: a copy of a large
  // image is not free.
  const SampleType type = WrittenSampleType(format, image.type);
  std::optional<Image> converted;
  if (type != image.type) converted = ConvertImage(image, type);
  // Binds to one of the two without copying, so `converted` has to outlive the encoding below.
  const Image& written = converted ? *converted : image;
  const std::vector<FileChunk> metadata = MetadataFor(format, image.metadata);
  std::vector<uint8_t> bytes;
  if (format == FileFormat::kTiff) {
    bytes = EncodeTiff(written);
  } else if (format == FileFormat::kJpeg) {
    bytes = EncodeJpeg(written, metadata, settings.quality);
  } else {
    Progress progress("writing", settings.progress);
    PngWriting writing;
    writing.threads = settings.threads;
    writing.progress = &progress;
    bytes = EncodePng(written, metadata, writing);
  }
  if (path == kStandardStream)
    WriteStandardOutput(bytes);
  else
    WriteFileAtomically(path, bytes);
}

}  // namespace brisan_tool
