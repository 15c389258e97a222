#include "tools/tiff_codec.h"

#include <tiffio.h>

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

namespace {

// libtiff reports through process-wide handlers, and OpenCV prints its
// decoding failures on std::cerr: neither may reach the tool's standard
// error, where every message is one line of the tool's own. The first
// libtiff error of a decode is kept to say why a file cannot be read.
// Files are decoded on one thread at a time.
std::string firstTiffError;

std::string OneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

void KeepFirstTiffError(const char*, const char* format, va_list arguments) {
  if (!firstTiffError.empty()) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  // Messages start with the name the file was opened under, here none.
  const char* message = std::strncmp(text, ": ", 2) == 0 ? text + 2 : text;
  firstTiffError = OneLine(message);
}

void IgnoreTiffWarning(const char*, const char*, va_list) {}

void SilenceLibraries() {
  cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
  TIFFSetErrorHandler(KeepFirstTiffError);
  TIFFSetWarningHandler(IgnoreTiffWarning);
  firstTiffError.clear();
}

// Holds back what is written to std::cerr while it lives.
class HeldBackStandardError {
 public:
  HeldBackStandardError() : saved_(std::cerr.rdbuf(held_.rdbuf())) {}
  ~HeldBackStandardError() { std::cerr.rdbuf(saved_); }
  HeldBackStandardError(const HeldBackStandardError&) = delete;
  HeldBackStandardError& operator=(const HeldBackStandardError&) = delete;

 private:
  std::ostringstream held_;
  std::streambuf* saved_;
};

// ---- The file's structure, read with libtiff from memory ----

struct MemoryFile {
  const uint8_t* bytes;
  toff_t size;
  toff_t at = 0;
};

tmsize_t ReadMemory(thandle_t handle, void* out, tmsize_t count) {
  auto* file = static_cast<MemoryFile*>(handle);
  const toff_t left = file->at < file->size ? file->size - file->at : 0;
  const toff_t n = std::min<toff_t>(left, toff_t(count));
  std::memcpy(out, file->bytes + file->at, n);
  file->at += n;
  return tmsize_t(n);
}
tmsize_t WriteNothing(thandle_t, void*, tmsize_t) { return 0; }
toff_t SeekMemory(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  const toff_t base = whence == SEEK_CUR ? file->at : whence == SEEK_END ? file->size : 0;
  file->at = base + offset;
  return file->at;
}
int CloseMemory(thandle_t) { return 0; }
toff_t MemorySize(thandle_t handle) { return static_cast<MemoryFile*>(handle)->size; }
int MapNothing(thandle_t, void**, toff_t*) { return 0; }
void UnmapNothing(thandle_t, void*, toff_t) {}

struct TiffLayout {
  int width = 0, height = 0;
  int samplesPerPixel = 0, bitsPerSample = 0, sampleFormat = SAMPLEFORMAT_UINT;
  int pages = 0;
};

TIFF* OpenMemory(MemoryFile& file) {
  return TIFFClientOpen("", "rm", &file, ReadMemory, WriteNothing, SeekMemory, CloseMemory, MemorySize, MapNothing,
                        UnmapNothing);
}

// False (with firstTiffError set) when libtiff cannot open the file.
bool ReadLayout(const uint8_t* bytes, size_t size, TiffLayout& layout) {
  MemoryFile file{bytes, toff_t(size)};
  TIFF* tiff = OpenMemory(file);
  if (tiff == nullptr) return false;
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1, format = SAMPLEFORMAT_UINT;
  TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width);
  TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format);
  layout = {int(std::min<uint32_t>(width, 1u << 30)), int(std::min<uint32_t>(height, 1u << 30)), samples, bits, format,
            int(TIFFNumberOfDirectories(tiff))};
  TIFFClose(tiff);
  return true;
}

// Why the first page's image data cannot be read: libtiff's first error
// while reading its strips or tiles one by one (empty if it finds none).
std::string FirstDataError(const uint8_t* bytes, size_t size) {
  SilenceLibraries();
  MemoryFile file{bytes, toff_t(size)};
  TIFF* tiff = OpenMemory(file);
  if (tiff == nullptr) return firstTiffError;
  const bool tiled = TIFFIsTiled(tiff);
  const tmsize_t pieceBytes = tiled ? TIFFTileSize(tiff) : TIFFStripSize(tiff);
  const uint32_t pieces = tiled ? TIFFNumberOfTiles(tiff) : TIFFNumberOfStrips(tiff);
  constexpr tmsize_t kLargestPiece = tmsize_t(1) << 28;
  if (pieceBytes > 0 && pieceBytes <= kLargestPiece) {
    std::vector<uint8_t> piece(static_cast<size_t>(pieceBytes));
    for (uint32_t i = 0; i < pieces && firstTiffError.empty(); ++i)
      if ((tiled ? TIFFReadEncodedTile(tiff, i, piece.data(), pieceBytes)
                 : TIFFReadEncodedStrip(tiff, i, piece.data(), pieceBytes)) < 0 &&
          firstTiffError.empty())
        firstTiffError = std::string("cannot read ") + (tiled ? "tile " : "strip ") + std::to_string(i);
  }
  TIFFClose(tiff);
  return firstTiffError;
}

int Bits(const TiffLayout& layout) {
  if (layout.sampleFormat == SAMPLEFORMAT_IEEEFP) return layout.bitsPerSample == 32 ? 32 : 0;
  return layout.bitsPerSample == 8 || layout.bitsPerSample == 16 ? layout.bitsPerSample : 0;
}

// OpenCV keeps colour as blue, green, red (alpha); files keep red first.
int OpenCvChannel(int channels, int channel) { return channels >= 3 && channel < 3 ? 2 - channel : channel; }

std::string NonFiniteWarning(const float* samples, size_t count) {
  size_t notFinite = 0;
  for (size_t i = 0; i < count; ++i) notFinite += !std::isfinite(samples[i]);
  if (notFinite == 0) return "";
  return std::to_string(notFinite) + " of " + std::to_string(count) +
         " samples are not finite numbers (NaN or infinite); they go to the routines as they are, "
         "and a routine spreads them over the results around them";
}

}  // namespace

extern "C" __attribute__((visibility("default"))) bool BrisanTiffDecode(const uint8_t* bytes, size_t size,
                                                                        brisan_tool::TiffPixels* pixels,
                                                                        std::string* error) {
  SilenceLibraries();
  TiffLayout layout;
  if (!ReadLayout(bytes, size, layout)) {
    *error = firstTiffError.empty() ? "libtiff cannot open it" : firstTiffError;
    return false;
  }
  firstTiffError.clear();
  cv::Mat mat;
  try {
    const HeldBackStandardError quiet;
    mat = cv::imdecode(cv::Mat(1, int(size), CV_8U, const_cast<uint8_t*>(bytes)), cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception& exception) {
    *error = OneLine(exception.what());
    return false;
  }
  if (mat.empty()) {
    const bool decodable = (layout.samplesPerPixel == 1 || layout.samplesPerPixel == 3 || layout.samplesPerPixel == 4);
    if (!decodable || Bits(layout) == 0) {
      // A layout the tool does not take: described, for the tool to name.
      pixels->width = layout.width;
      pixels->height = layout.height;
      pixels->channels = layout.samplesPerPixel;
      pixels->bits = Bits(layout);
      return true;
    }
    const std::string cause = FirstDataError(bytes, size);
    *error = cause.empty() ? "its image data cannot be decoded" : "its image data is damaged or cut short: " + cause;
    return false;
  }
  if (layout.pages > 1)
    pixels->warnings.push_back("has " + std::to_string(layout.pages) + " pages (images); brisan reads the first only");
  pixels->width = mat.cols;
  pixels->height = mat.rows;
  pixels->channels = mat.channels();
  const int depth = mat.depth();
  pixels->bits = depth == CV_8U ? 8 : depth == CV_16U ? 16 : depth == CV_32F ? 32 : 0;
  if (pixels->bits == 0) return true;
  const size_t sampleBytes = size_t(pixels->bits / 8);
  const size_t rowSamples = size_t(mat.cols) * pixels->channels;
  pixels->samples.resize(rowSamples * mat.rows * sampleBytes);
  for (int y = 0; y < mat.rows; ++y) {
    const uint8_t* row = mat.ptr<uint8_t>(y);
    uint8_t* out = pixels->samples.data() + size_t(y) * rowSamples * sampleBytes;
    for (int x = 0; x < mat.cols; ++x)
      for (int c = 0; c < pixels->channels; ++c)
        std::copy_n(row + (size_t(x) * pixels->channels + OpenCvChannel(pixels->channels, c)) * sampleBytes,
                    sampleBytes, out + (size_t(x) * pixels->channels + c) * sampleBytes);
  }
  if (pixels->bits == 32) {
    const std::string warning =
        NonFiniteWarning(reinterpret_cast<const float*>(pixels->samples.data()), pixels->samples.size() / 4);
    if (!warning.empty()) pixels->warnings.push_back(warning);
  }
  return true;
}

extern "C" __attribute__((visibility("default"))) bool BrisanTiffEncodeFloat(const brisan_tool::TiffPixels* pixels,
                                                                             std::vector<uint8_t>* bytes,
                                                                             std::string* error) {
  SilenceLibraries();
  const int channels = pixels->channels;
  cv::Mat mat(pixels->height, pixels->width, CV_MAKETYPE(CV_32F, channels));
  const float* in = reinterpret_cast<const float*>(pixels->samples.data());
  for (int y = 0; y < pixels->height; ++y) {
    float* row = mat.ptr<float>(y);
    for (int x = 0; x < pixels->width; ++x)
      for (int c = 0; c < channels; ++c)
        row[x * channels + OpenCvChannel(channels, c)] = in[(size_t(y) * pixels->width + x) * channels + c];
  }
  try {
    const HeldBackStandardError quiet;
    // Deflate, named first: otherwise OpenCV writes 3-channel float with the
    // lossy LogLuv encoding.
    const std::vector<int> parameters = {cv::IMWRITE_TIFF_COMPRESSION, 8};
    if (cv::imencode(".tiff", mat, *bytes, parameters)) return true;
    *error = firstTiffError.empty() ? "OpenCV could not encode it" : firstTiffError;
  } catch (const cv::Exception& exception) {
    *error = OneLine(exception.what());
  }
  return false;
}
