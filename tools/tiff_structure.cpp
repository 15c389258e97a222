/*
 * Walks the chain of TIFF directories with a bounds-checked reader, taking tags from the first and
 * only counting the others. The header settles byte order and field widths, and every later offset
 * is computed from those. Damage in the first directory is an error, while damage further on just
 * ends the count. The strip or tile lists gathered here are afterwards compared with the file size
 * to name the first piece that does not fit.
 */
#include "tools/tiff_structure.h"

#include <algorithm>
#include <unordered_set>

namespace brisan_tool {

namespace {

// Reads integers of the file's byte order; reads past the end give 0.
class Reader {
 public:
  Reader(const uint8_t* bytes, size_t size, bool bigEndian) : bytes_(bytes), size_(size), bigEndian_(bigEndian) {}
  // Subtracts instead of adding, since at + width could wrap around for a huge offset taken from
  // the file.
  bool Holds(uint64_t at, uint64_t width) const { return at <= size_ && size_ - at >= width; }
  uint64_t Unsigned(uint64_t at, int width) const {
    if (!Holds(at, uint64_t(width))) return 0;
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
      // Takes the most significant byte first in either order: bytes 01 02 give 258 big-endian and
      // 513 little-endian.
      const uint64_t byte = bytes_[at + (bigEndian_ ? i : width - 1 - i)];
      value = value << 8 | byte;
    }
    return value;
  }

 private:
  const uint8_t* bytes_;
  size_t size_;
  bool bigEndian_;
};

// Width in bytes of one value; 0 marks types that are not read as integers here, and their entries
// are skipped.
int TypeWidth(uint64_t type) {
  switch (type) {
    case 1: case 2: case 6: case 7: return 1;  // byte, ascii, signed byte, undefined
    case 3: case 8: return 2;                  // short, signed short
    case 4: case 9: case 11: case 13: return 4;  // long, signed long, float, directory
    case 16: case 17: case 18: return 8;         // long8, signed long8, directory8
    default: return 0;
  }
}

// Bounds the walk, and with it the set of visited offsets, for very long chains.
constexpr uint64_t kMostPages = 1 << 16;

}  // namespace

bool ReadTiffStructure(const uint8_t* bytes, size_t size, TiffStructure& structure, std::string& error) {
  if (size < 8 || !((bytes[0] == 'I' && bytes[1] == 'I') || (bytes[0] == 'M' && bytes[1] == 'M'))) {
    error = "no TIFF header";
    return false;
  }
  Reader read(bytes, size, bytes[0] == 'M');
  const uint64_t version = read.Unsigned(2, 2);
  const bool big = version == 43;
  if (version != 42 && !big) {
    error = "no TIFF header";
    return false;
  }
  // An entry is tag (2), type (2), count and value field: 2 + 2 + 4 + 4 = 12 bytes in classic
  // files, 2 + 2 + 8 + 8 = 20 in BigTIFF.
  const int offsetWidth = big ? 8 : 4, countWidth = big ? 8 : 2, entryBytes = big ? 20 : 12;
  uint64_t directory = big ? read.Unsigned(8, 8) : read.Unsigned(4, 4);
  structure = TiffStructure{};
  std::unordered_set<uint64_t> seen;
  while (directory != 0 && uint64_t(structure.pages) < kMostPages) {
    if (!seen.insert(directory).second) break;  // a loop
    const uint64_t entries = read.Unsigned(directory, countWidth);
    // The link to the next directory follows the entries: a classic directory at 8 with 10 entries
    // has it at 8 + 2 + 120 = 130.
    const uint64_t next = directory + countWidth + entries * entryBytes;
    // An absurd entry count could wrap the product in `next` to a plausible offset, so the count
    // is tested against the file size as well.
    if (!read.Holds(directory, countWidth) || entries > size || !read.Holds(next, offsetWidth)) {
      if (structure.pages == 0) {
        error = "it is cut short: its first directory runs past the end of the file";
        return false;
      }
      break;  // a later page is damaged; the first is what is read
    }
    if (structure.pages == 0) {
      for (uint64_t e = 0; e < entries; ++e) {
        const uint64_t at = directory + countWidth + e * entryBytes;
        const uint64_t tag = read.Unsigned(at, 2), type = read.Unsigned(at + 2, 2);
        const uint64_t count = read.Unsigned(at + 4, offsetWidth);
        const int width = TypeWidth(type);
        if (width == 0 || count == 0) continue;
        // Values that fit the value field are stored in it, otherwise it holds their offset. Three
        // shorts take 6 bytes: elsewhere in a classic file, in place in BigTIFF.
        const bool inside = count * width <= uint64_t(offsetWidth);
        const uint64_t values = inside ? at + 4 + offsetWidth : read.Unsigned(at + 4 + offsetWidth, offsetWidth);
        if (count > size || !read.Holds(values, count * width)) continue;  // values the file cannot hold
        auto value = [&](uint64_t i) { return read.Unsigned(values + i * width, width); };
        switch (tag) {
          case 256: structure.width = uint32_t(value(0)); break;
          case 257: structure.height = uint32_t(value(0)); break;
          case 258: structure.bitsPerSample = int(value(0)); break;
          case 277: structure.samplesPerPixel = int(value(0)); break;
          case 339: structure.sampleFormat = int(value(0)); break;
          case 273: case 324:  // strip or tile offsets
          case 279: case 325: {  // their byte counts
            std::vector<uint64_t>& list = tag == 273 || tag == 324 ? structure.pieceOffsets : structure.pieceBytes;
            // A repeated tag replaces the earlier list instead of extending it.
            list.clear();
            for (uint64_t i = 0; i < count; ++i) list.push_back(value(i));
            structure.tiled = structure.tiled || tag == 324 || tag == 325;
            break;
          }
          default: break;
        }
      }
    }
    ++structure.pages;
    directory = read.Unsigned(next, offsetWidth);
  }
  if (structure.pages == 0) {
    error = "it has no image directory";
    return false;
  }
  return true;
}

std::string MissingImageData(const TiffStructure& structure, size_t size) {
  const char* piece = structure.tiled ? "tile" : "strip";
  // Only pieces with both an offset and a byte count can be checked; if either list is empty the
  // result is "".
  const size_t pieces = std::min(structure.pieceOffsets.size(), structure.pieceBytes.size());
  for (size_t i = 0; i < pieces; ++i)
    if (structure.pieceOffsets[i] > size || size - structure.pieceOffsets[i] < structure.pieceBytes[i])
      return std::string(piece) + " " + std::to_string(i + 1) + " of " + std::to_string(pieces) +
             " runs past the end of the file";
  return "";
}

}  // namespace brisan_tool
