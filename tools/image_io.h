// Reading and writing image files: PNG (8-bit and 16-bit; grey, grey+alpha,
// RGB, RGBA; png_codec.h), JPEG (8-bit grey and colour; jpeg_codec.h) and
// TIFF (read: 8-bit, 16-bit and 32-bit float samples; written: 32-bit float;
// tiff_image.h). Inputs are recognised by
// their first bytes, outputs by the name's extension (file_format.h), and
// written whole or not at all (atomic_output.h). Every error is a
// UsageError (bad input) or a Failure (the file system).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "tools/atomic_output.h"
#include "tools/file_format.h"
#include "tools/image.h"
#include "tools/png_codec.h"
#include "tools/tiff_image.h"

namespace brisan_tool {

// The name that stands for standard input or standard output.
inline constexpr const char* kStandardStream = "-";

// How files are read and written: threads for the codecs, the most pixels
// an input may have, whether a progress bar may show, the JPEG quality, and
// the output format when the name does not decide it.
struct FileSettings {
  int threads = 1;
  uint64_t maxPixels = kDefaultMaxPixels;
  bool progress = false;
  int quality = 90;
  std::optional<FileFormat> outputFormat;
};

// Reads a PNG, JPEG or TIFF file, or standard input for "-". A UsageError
// names what is wrong with it, including a size beyond
// `settings.maxPixels` or 65535 a side.
Image ReadImage(const std::string& path, const FileSettings& settings = {});

// The format of a file (or standard input) by its first bytes, if known.
std::optional<FileFormat> InputFormatOf(const std::string& path);

// The format an output is written in: `settings.outputFormat` if set,
// otherwise the name's extension; standard output needs the former.
FileFormat OutputFormat(const std::string& path, const FileSettings& settings);

// Refuses, before any work, an image that the output's format cannot hold
// (alpha in JPEG, grey+alpha in TIFF).
void CheckWritable(const std::string& path, const Image& image, const FileSettings& settings);

// The sample type a file of that format is written with, for an image of
// the given type: PNG keeps 8 and 16 bits and writes floating point as 16
// bits; TIFF is written as 32-bit float.
SampleType WrittenSampleType(FileFormat format, SampleType type);

// Converts to the written sample type, encodes and writes atomically, or
// to standard output for "-".
void WriteImage(const std::string& path, const Image& image, const FileSettings& settings = {});

// An image converted to another sample type (channels unchanged).
Image ConvertImage(const Image& image, SampleType type);

}  // namespace brisan_tool
