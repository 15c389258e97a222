// TIFF files as images, through the codec (tiff_codec.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image.h"

namespace brisan_tool {

bool TiffSupported();
// Why TIFF files cannot be read or written here (empty when they can).
const std::string& TiffUnavailableReason();

// 8-bit, 16-bit or 32-bit float samples, 1, 3 or 4 channels; a UsageError
// prefixed by `path` otherwise, and before any pixel memory is taken when
// the first page claims more than `maxPixels` or 65535 pixels a side.
Image DecodeTiff(const std::string& path, const std::vector<uint8_t>& bytes, uint64_t maxPixels);
std::vector<uint8_t> EncodeTiff(const Image& image);  // 32-bit float images

}  // namespace brisan_tool
