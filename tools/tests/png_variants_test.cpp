// PNG files in the forms other programs write: low bit depths, palettes
// with transparency, interlacing. They are read as the plain layouts.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <vector>

#include "tools/image_io.h"
#include "tools/tests/tool_test_support.h"

namespace brisan_tool_test {
namespace {

using namespace brisan_tool;

// Builds small PNG files with libpng directly, in forms that the other tool tests do not produce,
// and checks what ReadImage makes of them. A test fills a PngSpec, usually through Spec, adds a
// palette or interlacing where needed, and passes it to WritePng with rows already packed as the
// format wants them. ReadImage must then return separate planes of 8 or 16 bits, whatever the
// packing in the file. An empty palette or transparency list means that the chunk is not written.
struct PngSpec {
  int width = 0, height = 0, bitDepth = 8, colourType = PNG_COLOR_TYPE_GRAY;
  bool interlaced = false;
  std::vector<png_color> palette;
  std::vector<png_byte> transparency;  // palette alpha
};

PngSpec Spec(int width, int height, int bitDepth, int colourType) {
  PngSpec spec;
  spec.width = width;
  spec.height = height;
  spec.bitDepth = bitDepth;
  spec.colourType = colourType;
  return spec;
}

// Writes `rows` (packed as the format has them) with libpng's own writer.
void WritePng(const std::string& path, const PngSpec& spec, const std::vector<std::vector<png_byte>>& rows) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  ASSERT_NE(file, nullptr);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  // With no error handlers given, libpng reports errors by jumping back to this point with a
  // non-zero value, which then fails the assertion.
  ASSERT_EQ(setjmp(png_jmpbuf(png)), 0);
  png_init_io(png, file);
  png_set_IHDR(png, info, spec.width, spec.height, spec.bitDepth, spec.colourType,
               spec.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  // The palette and its transparency have to be set before png_write_info, which writes these
  // chunks ahead of the image data.
  if (!spec.palette.empty()) png_set_PLTE(png, info, spec.palette.data(), int(spec.palette.size()));
  if (!spec.transparency.empty())
    png_set_tRNS(png, info, spec.transparency.data(), int(spec.transparency.size()), nullptr);
  png_write_info(png, info);
  std::vector<png_bytep> pointers;
  for (const auto& row : rows) pointers.push_back(const_cast<png_bytep>(row.data()));
  // This call makes the seven passes of an interlaced image itself, so callers pass full rows in
  // either case.
  png_write_image(png, pointers.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  std::fclose(file);
}

TEST(PngVariants, OneBitGreyExpandsToEightBits) {
  ScratchFolder folder;
  // Nine pixels of one bit need two bytes a row, with the leftmost pixel in the highest bit. The
  // last 7 bits are padding and must not show up as pixels.
  WritePng(folder.Path("bits.png"), Spec(9, 2, 1, PNG_COLOR_TYPE_GRAY), {{0b10110000, 0b10000000}, {0b01001111, 0}});
  const Image image = ReadImage(folder.Path("bits.png"));
  ASSERT_EQ(image.channels, 1);
  ASSERT_EQ(image.type, SampleType::kU8);
  const Samples<uint8_t> expected = {255, 0, 255, 255, 0, 0, 0, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 0};
  EXPECT_EQ(image.u8[0], expected);
}

TEST(PngVariants, PaletteWithTransparencyBecomesRgba) {
  ScratchFolder folder;
  PngSpec spec = Spec(3, 1, 8, PNG_COLOR_TYPE_PALETTE);
  spec.palette = {{10, 20, 30}, {200, 100, 0}};
  spec.transparency = {128};  // entry 0 half transparent, entry 1 opaque
  WritePng(folder.Path("palette.png"), spec, {{1, 0, 1}});
  const Image image = ReadImage(folder.Path("palette.png"));
  // The transparency chunk adds the fourth channel. It lists entry 0 alone, and entries beyond its
  // end count as opaque, so index 1 reads as 255.
  ASSERT_EQ(image.channels, 4);
  EXPECT_EQ(image.u8[0], (Samples<uint8_t>{200, 10, 200}));
  EXPECT_EQ(image.u8[1], (Samples<uint8_t>{100, 20, 100}));
  EXPECT_EQ(image.u8[2], (Samples<uint8_t>{0, 30, 0}));
  EXPECT_EQ(image.u8[3], (Samples<uint8_t>{255, 128, 255}));
}

TEST(PngVariants, Interlaced16BitRgbKeepsEverySample) {
  ScratchFolder folder;
  const int width = 11, height = 9;
  std::vector<std::vector<png_byte>> rows(height, std::vector<png_byte>(size_t(width) * 6));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width * 3; ++x) {
      // The pattern gives neighbouring samples different high and low bytes, so swapped bytes or
      // misplaced passes show. For y = 1 and x = 9 it is 72268 % 65536 = 6732, stored as bytes 26
      // and 76.
      const int value = (y * 997 + x * 7919) % 65536;
      rows[y][2 * x] = png_byte(value >> 8);  // big-endian in the file
      rows[y][2 * x + 1] = png_byte(value & 0xFF);
    }
  PngSpec spec = Spec(width, height, 16, PNG_COLOR_TYPE_RGB);
  spec.interlaced = true;
  WritePng(folder.Path("interlaced.png"), spec, rows);
  const Image image = ReadImage(folder.Path("interlaced.png"));
  ASSERT_EQ(image.channels, 3);
  ASSERT_EQ(image.type, SampleType::kU16);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < 3; ++c)
        ASSERT_EQ(image.u16[c][size_t(y) * width + x], ((y * 997 + (3 * x + c) * 7919) % 65536)) << x << "," << y;
}

}  // namespace
}  // namespace brisan_tool_test
