// The TIFF structure read from a file's bytes: BigTIFF files assembled
// here, their directory chains (with a loop, with a damaged later page) and
// strips that run past the end.
#include <gtest/gtest.h>

#include "tools/tiff_structure.h"

namespace brisan_tool_test {
namespace {

using brisan_tool::TiffStructure;

void Put(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char((value >> (8 * i)) & 0xFF);
}

// A little-endian BigTIFF file of `pages` directories of 5 entries (width
// 7, height 3, 3 samples per pixel, one strip at `stripAt` of `stripBytes`);
// the last directory's next is `lastNext` (0 ends the chain).
std::string BigTiff(int pages, uint64_t stripAt, uint64_t stripBytes, uint64_t lastNext = 0) {
  constexpr uint64_t kFirst = 16, kDirectoryBytes = 8 + 5 * 20 + 8;
  std::string out = "II";
  Put(out, 43, 2);
  Put(out, 8, 2);
  Put(out, 0, 2);
  Put(out, kFirst, 8);
  for (int p = 0; p < pages; ++p) {
    Put(out, 5, 8);
    const uint64_t entries[5][3] = {{256, 4, 7}, {257, 4, 3}, {273, 16, stripAt}, {277, 3, 3}, {279, 16, stripBytes}};
    for (const auto& entry : entries) {
      Put(out, entry[0], 2);
      Put(out, entry[1], 2);
      Put(out, 1, 8);
      Put(out, entry[2], 8);
    }
    Put(out, p + 1 < pages ? kFirst + (p + 1) * kDirectoryBytes : lastNext, 8);
  }
  return out;
}

TEST(TiffStructure, BigTiffChainsAndStrips) {
  struct Case {
    const char* what;
    std::string bytes;
    int pages;
    const char* missing;  // "" when the strip lies inside
  };
  const std::string two = BigTiff(2, 16, 8);
  const Case cases[] = {
      {"one page", BigTiff(1, 16, 63), 1, ""},
      {"one page, strip past the end", BigTiff(1, 16, 200), 1, "strip 1 of 1 runs past the end of the file"},
      {"three pages", BigTiff(3, 16, 8), 3, ""},
      {"a loop back to the first", BigTiff(2, 16, 8, 16), 2, ""},
      {"the second page cut short", two.substr(0, two.size() - 30), 1, ""},
      {"the next page past the end", BigTiff(1, 16, 8, 1 << 20), 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TiffStructure structure;
    std::string error;
    ASSERT_TRUE(brisan_tool::ReadTiffStructure(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(),
                                               structure, error))
        << error;
    EXPECT_EQ(structure.pages, c.pages);
    EXPECT_EQ(structure.width, 7u);
    EXPECT_EQ(structure.height, 3u);
    EXPECT_EQ(structure.samplesPerPixel, 3);
    EXPECT_EQ(brisan_tool::MissingImageData(structure, c.bytes.size()), c.missing);
  }
}

TEST(TiffStructure, WhatIsNotATiffOrCutInItsFirstDirectory) {
  const std::string one = BigTiff(1, 16, 8);
  std::string wrongVersion = one;
  wrongVersion[2] = 44;
  for (const std::string& bytes : {std::string(), std::string("II*"), std::string("PK\3\4abcdefgh"), wrongVersion,
                                   one.substr(0, 16), one.substr(0, 60)}) {
    SCOPED_TRACE(testing::Message() << bytes.size() << " bytes");
    TiffStructure structure;
    std::string error;
    EXPECT_FALSE(brisan_tool::ReadTiffStructure(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(),
                                                structure, error));
    EXPECT_FALSE(error.empty());
  }
}

}  // namespace
}  // namespace brisan_tool_test
