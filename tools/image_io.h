// Reading and writing image files: PNG (8-bit and 16-bit; grey, grey+alpha,
// RGB, RGBA; see png_codec.h), and TIFF through OpenCV's codecs (read: 8-bit,
// 16-bit and 32-bit float samples; written: 32-bit float). Files are
// recognised by their first bytes, output formats by the name's extension.
// Every error is a UsageError (bad input) or a Failure (the file system).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image.h"
#include "tools/png_codec.h"

namespace brisan_tool {

enum class FileFormat { kPng, kTiff };

bool TiffSupported();

// How files are read and written: threads for the codecs, the most pixels
// an input may have, and whether a progress bar may show.
struct FileSettings {
  int threads = 1;
  uint64_t maxPixels = kDefaultMaxPixels;
  bool progress = false;
};

// Reads a PNG or TIFF file. A UsageError names what is wrong with it,
// including a size beyond `settings.maxPixels` or 65535 a side.
Image ReadImage(const std::string& path, const FileSettings& settings = {});

// The format a name asks for (".png", ".tif", ".tiff", any case); a
// UsageError names the unsupported extension.
FileFormat OutputFormatFor(const std::string& path);

// The sample type a file of that format is written with, for an image of
// the given type: PNG keeps 8 and 16 bits and writes floating point as 16
// bits; TIFF is written as 32-bit float.
SampleType WrittenSampleType(FileFormat format, SampleType type);

std::vector<uint8_t> EncodeTiff(const Image& image);  // 32-bit float images

// Converts to the written sample type, encodes and writes atomically.
void WriteImage(const std::string& path, const Image& image, const FileSettings& settings = {});

// Writes through a temporary file in the same folder, renamed over `path`
// once complete, so `path` is either untouched or whole.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);

// Checks before any work that `path` can be written: its folder exists and
// is writable, it is not a folder, and it is not the file `input`.
void CheckOutputPath(const std::string& path, const std::string& input);

// An image converted to another sample type (channels unchanged).
Image ConvertImage(const Image& image, SampleType type);

}  // namespace brisan_tool
