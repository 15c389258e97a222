// TIFF files as other programs write them: strips of several rows, tiles that
// overhang the picture, separate colour planes, 16-bit samples, a palette and
// several pages, read back through the tool's reader.
#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstring>

#include "tools/image_io.h"
#include "tools/tests/tool_test_support.h"

namespace brisan_tool_test {
namespace {

using namespace brisan_tool;

// channels and type describe the test image to make; WriteWithLibtiff takes those two from the
// image itself and looks here for tiled and separate.
struct Layout {
  const char* name;
  int channels;
  SampleType type;
  bool tiled;
  bool separate;
};

// The sample of `image` at (x, y, channel) in the file's representation.
void StoreSample(const Image& image, int c, size_t i, uint8_t* to) {
  // i is the pixel's index, y * width + x. The target is a plain byte address, hence memcpy for
  // the wider samples; their bytes keep the host's order, which is what libtiff expects from its
  // caller.
  if (image.type == SampleType::kU8) *to = image.u8[c][i];
  if (image.type == SampleType::kU16) std::memcpy(to, &image.u16[c][i], 2);
  if (image.type == SampleType::kF32) std::memcpy(to, &image.f32[c][i], 4);
}

void WriteWithLibtiff(const std::string& path, const Image& image, const Layout& layout, int pages = 1) {
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  const int bits = image.type == SampleType::kU8 ? 8 : image.type == SampleType::kU16 ? 16 : 32;
  const size_t bytes = size_t(bits / 8);
  for (int page = 0; page < pages; ++page) {
    // TIFFSetField is variadic, so nothing converts the arguments to the tag's type; the casts do
    // it. A new directory starts empty, so the fields are set again for each page.
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(image.width));
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(image.height));
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(image.channels));
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(bits));
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, uint16_t(bits == 32 ? SAMPLEFORMAT_IEEEFP : SAMPLEFORMAT_UINT));
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(image.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, uint16_t(layout.separate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG));
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_LZW));
    // RGB accounts for three samples; the fourth has to be declared as an extra one, here as
    // associated alpha.
    if (image.channels == 4) {
      const uint16_t alpha[1] = {EXTRASAMPLE_ASSOCALPHA};
      TIFFSetField(tiff, TIFFTAG_EXTRASAMPLES, uint16_t(1), alpha);
    }
    // planes x perPixel is the channel count either way: RGB is 3 planes of 1 sample or 1 plane of
    // 3.
    const int planes = layout.separate ? image.channels : 1;
    const int perPixel = layout.separate ? 1 : image.channels;
    // Fills a block of rows x columns from (top, left) of one plane; what
    // lies beyond the picture is left at zero.
    const auto fill = [&](std::vector<uint8_t>& block, int top, int left, int rows, int columns, int plane) {
      // The block is used again for the next tile, so without this an overhanging tile would carry
      // samples of the one before. With width 37, the tile at left 32 gets 5 columns of picture
      // and 11 of zeros.
      std::fill(block.begin(), block.end(), 0);
      // Pixel (33, 17) of an 8-bit RGB tile that starts at (32, 16) goes to byte (1 * 16 + 1) * 3
      // = 51 of the block.
      for (int y = top; y < std::min(top + rows, image.height); ++y)
        for (int x = left; x < std::min(left + columns, image.width); ++x)
          for (int k = 0; k < perPixel; ++k)
            StoreSample(image, layout.separate ? plane : k, size_t(y) * image.width + x,
                        &block[((size_t(y - top) * columns + (x - left)) * perPixel + k) * bytes]);
    };
    if (layout.tiled) {
      TIFFSetField(tiff, TIFFTAG_TILEWIDTH, uint32_t(16));
      TIFFSetField(tiff, TIFFTAG_TILELENGTH, uint32_t(16));
      // Asked for after the tile size, planar layout and sample fields are set, since libtiff
      // works it out from them; with separate planes it covers one plane's tile.
      std::vector<uint8_t> block(size_t(TIFFTileSize(tiff)));
      for (int plane = 0; plane < planes; ++plane)
        for (int top = 0; top < image.height; top += 16)
          for (int left = 0; left < image.width; left += 16) {
            fill(block, top, left, 16, 16, plane);
            ASSERT_GE(TIFFWriteTile(tiff, block.data(), uint32_t(left), uint32_t(top), 0, uint16_t(plane)), 0);
          }
    } else {
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, uint32_t(3));
      std::vector<uint8_t> row(size_t(image.width) * perPixel * bytes);
      // Plane by plane and from the top down, because the rows of an LZW strip have to be written
      // in order.
      for (int plane = 0; plane < planes; ++plane)
        for (int y = 0; y < image.height; ++y) {
          fill(row, y, 0, 1, image.width, plane);
          ASSERT_GE(TIFFWriteScanline(tiff, row.data(), uint32_t(y), uint16_t(plane)), 0);
        }
    }
    ASSERT_TRUE(TIFFWriteDirectory(tiff));
  }
  TIFFClose(tiff);
}

TEST(TiffLayouts, EveryStorageOfTheSameSamplesReadsTheSame) {
  if (!TiffSupported()) GTEST_SKIP() << "built without TIFF";
  ScratchFolder folder;
  const Layout layouts[] = {
      {"grey8_strips", 1, SampleType::kU8, false, false},     {"rgb8_tiles", 3, SampleType::kU8, true, false},
      {"rgba16_strips", 4, SampleType::kU16, false, false},   {"rgb16_separate", 3, SampleType::kU16, false, true},
      {"rgbf_separate_tiles", 3, SampleType::kF32, true, true}, {"greyf_tiles", 1, SampleType::kF32, true, false},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.name);
    // 37 x 21: neither a whole number of 16 x 16 tiles nor of 3-row strips.
    const Image image = MakeTestImage(37, 21, layout.channels, layout.type, 5);
    const std::string path = folder.Path(std::string(layout.name) + ".tif");
    WriteWithLibtiff(path, image, layout);
    // SameImage compares channels and type too, so a reader that widened 8-bit samples would fail.
    EXPECT_TRUE(SameImage(image, ReadImage(path)));
  }
}

TEST(TiffLayouts, PaletteArrivesAsRgb) {
  if (!TiffSupported()) GTEST_SKIP() << "built without TIFF";
  ScratchFolder folder;
  const std::string path = folder.Path("palette.tif");
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, uint32_t(4));
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, uint32_t(2));
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, uint16_t(1));
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, uint16_t(8));
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_PALETTE));
  std::vector<uint16_t> red(256, 0), green(256, 0), blue(256, 0);
  // The map holds 16-bit values and the image 8-bit ones. 0x8080 is 128 x 257 and 0x4040 is 64 x
  // 257, so dropping the low byte and dividing by 257 give the same result.
  red[1] = 0xFFFF, green[2] = 0x8080, blue[3] = 0x4040;
  TIFFSetField(tiff, TIFFTAG_COLORMAP, red.data(), green.data(), blue.data());
  // The second row mirrors the first, so index 1, red, lands at positions 1 and 6 of the expected
  // list.
  const uint8_t rows[2][4] = {{0, 1, 2, 3}, {3, 2, 1, 0}};
  for (uint32_t y = 0; y < 2; ++y) ASSERT_GE(TIFFWriteScanline(tiff, const_cast<uint8_t*>(rows[y]), y, 0), 0);
  TIFFClose(tiff);
  const Image image = ReadImage(path);
  ASSERT_EQ(image.channels, 3);
  ASSERT_EQ(image.type, SampleType::kU8);
  const std::vector<int> expected[3] = {{0, 255, 0, 0, 0, 0, 255, 0}, {0, 0, 128, 0, 0, 128, 0, 0},
                                        {0, 0, 0, 64, 64, 0, 0, 0}};
  for (int c = 0; c < 3; ++c)
    for (size_t i = 0; i < 8; ++i) EXPECT_EQ(image.u8[c][i], expected[c][i]) << "channel " << c << " at " << i;
}

TEST(TiffLayouts, DamagedDataIsOneLineAndNothingOnTheConsole) {
  if (!TiffSupported()) GTEST_SKIP() << "built without TIFF";
  ScratchFolder folder;
  const Image image = MakeTestImage(37, 21, 3, SampleType::kU16, 6);
  WriteWithLibtiff(folder.Path("whole.tif"), image, {"rgb16", 3, SampleType::kU16, false, false});
  const std::string bytes = ReadFileBytes(folder.Path("whole.tif"));
  // Cut inside the image data, and after the header only.
  for (const size_t keep : {bytes.size() / 2, size_t(12)}) {
    // libtiff writes the directory after the image data here, so both cuts lose it and the header
    // points past the end of the file.
    SCOPED_TRACE(keep);
    WriteFileBytes(folder.Path("cut.tif"), bytes.substr(0, keep));
    const ToolRun run = RunTool({"median", "--radius", "1", folder.Path("cut.tif"), folder.Path("out.png")});
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.err.find("cut.tif: not a readable TIFF file"), std::string::npos) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_FALSE(FileExists(folder.Path("out.png")));
  }
}

}  // namespace
}  // namespace brisan_tool_test
