// PNG files. The header is checked against the tool's limits and against
// what the file's compressed data can hold before any pixel memory is
// taken. Non-interlaced 8-bit and 16-bit grey, grey+alpha, RGB and RGBA
// files are decoded here in one pass (libdeflate); every other layout
// (palettes, low bit depths, transparency keys, interlacing) goes through
// libpng. Files are written with rows filtered on several threads and
// deflated in bands on several threads (deflate_bands.h). The chunks that
// describe the picture (colour profile, gamma, chromaticities, pixel size,
// text, Exif) are read with the image and written back with it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image.h"

namespace brisan_tool {

class Progress;

// The most pixels a file may claim unless --max-pixels says otherwise, and
// the most it may be given.
constexpr uint64_t kDefaultMaxPixels = uint64_t(1) << 28;
constexpr uint64_t kLargestMaxPixels = uint64_t(1) << 30;
constexpr int kLargestSide = 65535;

struct PngReading {
  uint64_t maxPixels = kDefaultMaxPixels;
  int threads = 1;
  Progress* progress = nullptr;  // advanced by image rows
};

// `name` prefixes every message (a UsageError for files that cannot be read).
Image DecodePng(const std::string& name, const std::vector<uint8_t>& bytes, const PngReading& reading);

struct PngWriting {
  int threads = 1;
  // libdeflate's level, 1 to 12: on filtered photographs 5 comes within a
  // few percent of libpng's default size (zlib's level 6) at about twice
  // the speed of zlib's level 5.
  int level = 5;
  size_t bandBytes = size_t(2) << 20;    // filtered bytes deflated per job (deflate_bands.h)
  Progress* progress = nullptr;          // advanced by bands
};

// 8-bit or 16-bit images; the PNG chunks among `metadata` are written
// before the image data.
std::vector<uint8_t> EncodePng(const Image& image, const std::vector<FileChunk>& metadata, const PngWriting& writing);

}  // namespace brisan_tool
