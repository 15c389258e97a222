// TIFF through OpenCV's image codecs, kept in a library of its own that the
// tool loads only when it meets a TIFF file: OpenCV's codecs bring well over
// a hundred shared libraries, whose loading would otherwise slow every run.
// The file's own structure (tiff_structure.h) tells its pages and why a
// file OpenCV cannot decode fails.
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
  // Empty when the file's layout is one OpenCV does not decode (then the
  // fields above describe the first page, for the tool to name it).
  std::vector<uint8_t> samples;
  // What the reader should know but that does not stop it (one line each):
  // pages after the first, samples that are not finite numbers.
  std::vector<std::string> warnings;
};

}  // namespace brisan_tool

extern "C" {
// False with a one-line message when the bytes are not a TIFF file that can
// be read. Nothing is printed: the libraries' own messages are held back.
bool BrisanTiffDecode(const uint8_t* bytes, size_t size, brisan_tool::TiffPixels* pixels, std::string* error);
// 32-bit float samples, 1, 3 or 4 channels, written losslessly (deflate).
bool BrisanTiffEncodeFloat(const brisan_tool::TiffPixels* pixels, std::vector<uint8_t>* bytes, std::string* error);
}
