/*
 * Converts between TIFF bytes in memory and packed, interleaved samples with red first. Both
 * directions go through a cv::Mat and use the same channel mapping, which is its own inverse.
 * OpenCV's exceptions are caught around the codec calls and turned into a false result with a
 * message.
 */
#include "tools/tiff_codec.h"

#include <opencv2/core.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgcodecs.hpp>

namespace {

void SilenceOpenCv() {
  // A function-local static is initialised once, even when several threads arrive together, so the
  // log level is set a single time.
  static const bool silenced = [] {
    cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    return true;
  }();
  (void)silenced;
}

// OpenCV keeps colour as blue, green, red (alpha); files keep red first.
int OpenCvChannel(int channels, int channel) { return channels >= 3 && channel < 3 ? 2 - channel : channel; }

}  // namespace

extern "C" __attribute__((visibility("default"))) bool BrisanTiffDecode(const uint8_t* bytes, size_t size,
                                                                        brisan_tool::TiffPixels* pixels,
                                                                        std::string* error) {
  SilenceOpenCv();
  cv::Mat mat;
  try {
    // The Mat wraps the caller's bytes without copying them, hence the const_cast.
    // IMREAD_UNCHANGED keeps the file's sample depth and alpha channel.
    mat = cv::imdecode(cv::Mat(1, int(size), CV_8U, const_cast<uint8_t*>(bytes)), cv::IMREAD_UNCHANGED);
  } catch (const cv::Exception& exception) {
    *error = exception.what();
    return false;
  }
  if (mat.empty()) {
    *error = "OpenCV could not decode it";
    return false;
  }
  pixels->width = mat.cols;
  pixels->height = mat.rows;
  pixels->channels = mat.channels();
  const int depth = mat.depth();
  pixels->bits = depth == CV_8U ? 8 : depth == CV_16U ? 16 : depth == CV_32F ? 32 : 0;
  // Other sample depths still return true, with the size filled in but no samples set, so callers
  // must check `bits`.
  if (pixels->bits == 0) return true;
  const size_t sampleBytes = size_t(pixels->bits / 8);
  const size_t rowSamples = size_t(mat.cols) * pixels->channels;
  pixels->samples.resize(rowSamples * mat.rows * sampleBytes);
  for (int y = 0; y < mat.rows; ++y) {
    // Mat rows are fetched one by one because they may be padded in memory, while the output rows
    // are packed.
    const uint8_t* row = mat.ptr<uint8_t>(y);
    uint8_t* out = pixels->samples.data() + size_t(y) * rowSamples * sampleBytes;
    // Samples are copied as bytes, so one loop serves all three depths. In a 16-bit colour image,
    // red of pixel 1 comes from sample 1 x 3 + 2 = 5 and goes to sample 3.
    for (int x = 0; x < mat.cols; ++x)
      for (int c = 0; c < pixels->channels; ++c)
        std::copy_n(row + (size_t(x) * pixels->channels + OpenCvChannel(pixels->channels, c)) * sampleBytes,
                    sampleBytes, out + (size_t(x) * pixels->channels + c) * sampleBytes);
  }
  return true;
}

extern "C" __attribute__((visibility("default"))) bool BrisanTiffEncodeFloat(const brisan_tool::TiffPixels* pixels,
                                                                             std::vector<uint8_t>* bytes,
                                                                             std::string* error) {
  SilenceOpenCv();
  const int channels = pixels->channels;
  cv::Mat mat(pixels->height, pixels->width, CV_MAKETYPE(CV_32F, channels));
  // The bytes are read as floats whatever `bits` says, so `samples` must hold width x height x
  // channels of them.
  const float* in = reinterpret_cast<const float*>(pixels->samples.data());
  for (int y = 0; y < pixels->height; ++y) {
    float* row = mat.ptr<float>(y);
    for (int x = 0; x < pixels->width; ++x)
      for (int c = 0; c < channels; ++c)
        row[x * channels + OpenCvChannel(channels, c)] = in[(size_t(y) * pixels->width + x) * channels + c];
  }
  try {
    // Deflate, named first: otherwise OpenCV writes 3-channel float with the
    // lossy LogLuv encoding.
    const std::vector<int> parameters = {cv::IMWRITE_TIFF_COMPRESSION, 8};
    if (cv::imencode(".tiff", mat, *bytes, parameters)) return true;
    *error = "OpenCV could not encode it";
  } catch (const cv::Exception& exception) {
    *error = exception.what();
  }
  return false;
}
