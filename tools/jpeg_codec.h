// JPEG files through libjpeg-turbo: 8-bit grey and colour (YCbCr or RGB)
// files are read, 8-bit grey and RGB images written at a given quality.
// The header is checked against the size limit before any pixel memory is
// taken. Exif (APP1) and colour profile (APP2) segments are read with the
// image and written back into JPEG outputs.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/image.h"

namespace brisan_tool {

// `name` prefixes every message (a UsageError for files that cannot be read).
Image DecodeJpeg(const std::string& name, const std::vector<uint8_t>& bytes, uint64_t maxPixels);

// 8-bit grey or RGB images; `quality` 1 to 100. The APP1 and APP2 entries
// of `metadata` are written as those segments.
std::vector<uint8_t> EncodeJpeg(const Image& image, const std::vector<FileChunk>& metadata, int quality);

}  // namespace brisan_tool
