// TIFF files in memory, through libtiff. The file's own structure
// (tiff_structure.h) tells its pages and why a file libtiff cannot decode
// fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brisan_tool {

// Interleaved samples in file channel order (red first).
struct TiffPixels {
  int width = 0;
  int height = 0;
  int channels = 0;
  int bits = 0;         // 8 or 16 (unsigned), 32 (float); 0 for anything else
  std::vector<uint8_t> samples;
  // What the reader should know but that does not stop it (one line each):
  // pages after the first, samples that are not finite numbers.
  std::vector<std::string> warnings;
};

// False with a one-line message when the bytes are not a readable TIFF file.
// Samples stored in another form of at most 8 bits (palette, bilevel, YCbCr,
// CMYK) arrive as 8-bit RGB or RGBA.
bool TiffDecode(const uint8_t* bytes, size_t size, TiffPixels* pixels, std::string* error);
// 32-bit float samples, 1, 3 or 4 channels, written losslessly (deflate).
bool TiffEncodeFloat(const TiffPixels* pixels, std::vector<uint8_t>* bytes, std::string* error);

}  // namespace brisan_tool
