// The chunks that describe a picture, as each output format holds them. A
// PNG keeps its iCCP, sRGB, gAMA, cHRM, pHYs, text and eXIf chunks, a JPEG
// its Exif (APP1) and colour profile (APP2) segments; between the two the
// colour profile and the Exif data are carried over (a profile split into
// several APP2 segments is joined into one iCCP chunk and back). TIFF
// outputs carry none.
#pragma once

#include <vector>

#include "tools/file_format.h"
#include "tools/image.h"

namespace brisan_tool {

std::vector<FileChunk> MetadataFor(FileFormat format, const std::vector<FileChunk>& metadata);

}  // namespace brisan_tool
