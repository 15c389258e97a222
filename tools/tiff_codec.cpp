#include "tools/tiff_codec.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>
#include <sstream>

#include "tools/tiff_structure.h"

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

int Bits(const brisan_tool::TiffStructure& layout) {
  if (layout.sampleFormat == 3) return layout.bitsPerSample == 32 ? 32 : 0;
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
  cv::Mat mat;
  try {
    const HeldBackStandardError quiet;
    mat = cv::imdecode(cv::Mat(1, int(size), CV_8U, const_cast<uint8_t*>(bytes)), cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception& exception) {
    *error = OneLine(exception.what());
    return false;
  }
  // The file's own structure: its pages, or why OpenCV could not decode it.
  brisan_tool::TiffStructure layout;
  std::string damage;
  const bool structured = brisan_tool::ReadTiffStructure(bytes, size, layout, damage);
  if (mat.empty() && !structured) {
    *error = damage;
    return false;
  }
  if (mat.empty()) {
    const int channels = layout.samplesPerPixel;
    if ((channels != 1 && channels != 3 && channels != 4) || Bits(layout) == 0) {
      // A layout the tool does not take: described, for the tool to name.
      pixels->width = int(std::min<uint32_t>(layout.width, 1u << 30));
      pixels->height = int(std::min<uint32_t>(layout.height, 1u << 30));
      pixels->channels = channels;
      pixels->bits = Bits(layout);
      return true;
    }
    damage = brisan_tool::MissingImageData(layout, size);
    if (!damage.empty())
      *error = "its image data is cut short: " + damage;
    else
      *error = "its image data is damaged or in a form OpenCV does not decode" +
               (firstTiffError.empty() ? std::string() : " (" + firstTiffError + ")");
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
