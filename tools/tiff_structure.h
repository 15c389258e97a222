// The structure of a TIFF file read straight from its bytes: how many pages
// (image directories) it chains, and of the first page the size, the sample
// layout and where its strips or tiles lie. Classic and BigTIFF, either byte
// order. Nothing is decoded; the codec uses this to tell the pages and to
// say why a file it cannot decode fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace brisan_tool {

struct TiffStructure {
  int pages = 0;
  uint32_t width = 0, height = 0;
  int samplesPerPixel = 1, bitsPerSample = 1;
  int sampleFormat = 1;  // 1 unsigned, 2 signed, 3 floating point
  // The first page's strips (or tiles): file offsets and byte counts.
  std::vector<uint64_t> pieceOffsets, pieceBytes;
  bool tiled = false;
};

// False, with `error` saying what is wrong, when the bytes do not hold a
// TIFF header and a first directory inside the file.
bool ReadTiffStructure(const uint8_t* bytes, size_t size, TiffStructure& structure, std::string& error);

// Why the first page's image data cannot all be there ("strip 2 of 8 runs
// past the end of the file"), or "" if every strip or tile lies inside.
std::string MissingImageData(const TiffStructure& structure, size_t size);

}  // namespace brisan_tool
