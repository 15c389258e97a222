// TIFF files other programs write, made here byte by byte: damaged files
// and layouts brisan does not take give one line of the tool's own (no
// library log), and what it reads only in part (the first of several
// pages) or passes on unchecked (samples that are not finite) it says, in
// one warning line each, while the work goes on.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "tools/image_io.h"
#include "tools/tests/tool_test_support.h"

namespace brisan_tool_test {
namespace {

using namespace brisan_tool;

// One page: samples interleaved, little-endian, one uncompressed strip.
struct TiffPage {
  int width = 0, height = 0, channels = 1, bits = 32;
  bool floating = true;
  std::string samples;
};

// Copies the floats' bytes as the host stores them, which is the page's order on a little-endian
// machine. The values are interleaved and should number width x height x channels; the count is
// not checked.
TiffPage FloatPage(int width, int height, int channels, const std::vector<float>& values) {
  TiffPage page{width, height, channels, 32, true, std::string(values.size() * 4, '\0')};
  std::memcpy(page.samples.data(), values.data(), page.samples.size());
  return page;
}

// A TIFF file, little-endian ("II") unless `bigEndian` ("MM"); each page's
// directory comes before its strip, so cutting the file short cuts the
// image data.
std::string TiffFile(const std::vector<TiffPage>& pages, bool bigEndian = false) {
  auto Put16 = [bigEndian](std::string& out, uint32_t v) {
    const char low = char(v & 0xFF), high = char((v >> 8) & 0xFF);
    out += bigEndian ? high : low;
    out += bigEndian ? low : high;
  };
  auto Put32 = [&](std::string& out, uint32_t v) {
    // The halves change places as well as the bytes in them: 0x01020304 becomes 01 02 03 04 under
    // "MM" and 04 03 02 01 under "II".
    Put16(out, bigEndian ? v >> 16 : v & 0xFFFF);
    Put16(out, bigEndian ? v & 0xFFFF : v >> 16);
  };
  // Samples are kept little-endian in a page; swapped here for "MM".
  auto Samples = [bigEndian](const TiffPage& page) {
    std::string samples = page.samples;
    const size_t width = size_t(page.bits / 8);
    if (bigEndian)
      for (size_t i = 0; i + width <= samples.size(); i += width) std::reverse(&samples[i], &samples[i] + width);
    return samples;
  };
  std::string out = bigEndian ? "MM" : "II";
  Put16(out, 42);
  Put32(out, 8);
  for (size_t p = 0; p < pages.size(); ++p) {
    const TiffPage& page = pages[p];
    struct Entry {
      uint16_t tag, type;  // 3 short, 4 long
      std::vector<uint32_t> values;
    };
    const uint32_t spp = uint32_t(page.channels);
    // TIFF wants a directory's entries in ascending tag order, so a new tag belongs at its place
    // in this list. Tags 258 and 339 carry one value per channel, the others here a single one.
    std::vector<Entry> entries = {{256, 4, {uint32_t(page.width)}},
                                  {257, 4, {uint32_t(page.height)}},
                                  {258, 3, std::vector<uint32_t>(spp, uint32_t(page.bits))},
                                  {259, 3, {1}},
                                  {262, 3, {spp >= 3 ? 2u : 1u}},
                                  {273, 4, {0}},  // the strip's offset, set below
                                  {277, 3, {spp}},
                                  {278, 4, {uint32_t(page.height)}},
                                  {279, 4, {uint32_t(page.samples.size())}},
                                  {284, 3, {1}}};
    if (spp == 2 || spp == 4) entries.push_back({338, 3, {2}});  // unassociated alpha
    entries.push_back({339, 3, std::vector<uint32_t>(spp, page.floating ? 3u : 1u)});
    // Values longer than 4 bytes go after the directory, then the strip.
    const size_t directory = out.size(), extra = directory + 2 + 12 * entries.size() + 4;
    // The directory takes 2 bytes of count, 12 per entry and 4 for the next offset. A grey page at
    // offset 8 has 11 entries, so extra is 8 + 2 + 132 + 4 = 146.
    std::string extraBytes;
    std::vector<uint32_t> valueAt(entries.size());
    // A first pass places the long values, because the directory written later has to hold their
    // offsets. Three shorts need 6 bytes and go outside; two need 4 and stay in the entry.
    for (size_t e = 0; e < entries.size(); ++e) {
      const size_t bytes = entries[e].values.size() * (entries[e].type == 3 ? 2 : 4);
      if (bytes <= 4) continue;
      valueAt[e] = uint32_t(extra + extraBytes.size());
      for (uint32_t v : entries[e].values) entries[e].type == 3 ? Put16(extraBytes, v) : Put32(extraBytes, v);
    }
    const uint32_t strip = uint32_t(extra + extraBytes.size());
    // Rounded up to an even offset, as TIFF asks of a directory, and equal to out.size() after the
    // padding below; if the two disagreed, the chain would point beside the next directory. The
    // last page gets 0, which ends the chain.
    const uint32_t next = p + 1 < pages.size() ? uint32_t((strip + page.samples.size() + 1) & ~size_t(1)) : 0;
    Put16(out, uint16_t(entries.size()));
    for (size_t e = 0; e < entries.size(); ++e) {
      Entry& entry = entries[e];
      if (entry.tag == 273) entry.values = {strip};
      Put16(out, entry.tag);
      Put16(out, entry.type);
      Put32(out, uint32_t(entry.values.size()));
      const size_t bytes = entry.values.size() * (entry.type == 3 ? 2 : 4);
      if (bytes > 4) {
        Put32(out, valueAt[e]);
      } else {
        // A short value sits at the front of the 4-byte field in either byte order, with zeros
        // behind it: 1 is 00 01 00 00 under "MM".
        std::string inline_;
        for (uint32_t v : entry.values) entry.type == 3 ? Put16(inline_, v) : Put32(inline_, v);
        inline_.resize(4, '\0');
        out += inline_;
      }
    }
    Put32(out, next);
    out += extraBytes + Samples(page);
    if (out.size() % 2) out += '\0';
  }
  return out;
}

int LineCount(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

class TiffFiles : public testing::Test {
 protected:
  void SetUp() override {
    if (!TiffSupported()) GTEST_SKIP() << "built without TIFF";
  }
  // Runs `diffuse --iterations 0` (a copy) on the file's bytes.
  ToolRun Copy(const std::string& bytes) {
    WriteFileBytes(folder_.Path("in.tif"), bytes);
    return RunTool({"diffuse", "--iterations", "0", "--quiet", folder_.Path("in.tif"), folder_.Path("out.tif")});
  }
  // googletest builds a new fixture for each test, so tests do not share files, but the cases
  // within one test do.
  ScratchFolder folder_;
};

TEST_F(TiffFiles, TheWriterHereMakesFilesThatRead) {
  // Negative values and values above 1 would show clamping, and these numbers are exact in binary,
  // so comparing with == is fair.
  const std::vector<float> values = {0.0f, 0.25f, 0.5f, 1.0f, -2.0f, 3.5f};
  const ToolRun run = Copy(TiffFile({FloatPage(3, 2, 1, values)}));
  ASSERT_EQ(run.exitCode, 0) << run.err;
  EXPECT_EQ(run.err, "");
  const Image image = ReadImage(folder_.Path("out.tif"));
  ASSERT_EQ(image.width, 3);
  ASSERT_EQ(image.height, 2);
  EXPECT_EQ(std::vector<float>(image.f32[0].begin(), image.f32[0].end()), values);
}

TEST_F(TiffFiles, FilesThatCannotBeReadGiveOneLineOfTheTools) {
  // The grey float file is 146 bytes of header and directory and 16384 of samples, so the cuts
  // below fall in the strip (3000), in the directory (60) and right after the header (8).
  const std::string whole = TiffFile({FloatPage(64, 64, 1, std::vector<float>(64 * 64, 0.5f))});
  // Both bytes of a sample are 0x11, so swapping changes nothing in the strip, and the two 16-bit
  // cases differ in their headers and directories alone.
  TiffPage sixteen{32, 32, 1, 16, false, std::string(32 * 32 * 2, '\x11')};
  struct Case {
    const char* what;
    std::string bytes;
    const char* mentions;
  };
  const Case cases[] = {
      {"image data cut short", whole.substr(0, 3000), "image data is cut short: strip 1 of 1"},
      {"16-bit image data cut short", TiffFile({sixteen}).substr(0, 1000), "image data is cut short: strip 1 of 1"},
      {"big-endian, cut short", TiffFile({sixteen}, true).substr(0, 1000), "image data is cut short: strip 1 of 1"},
      {"directory cut short", whole.substr(0, 60), "not a readable TIFF file (it is cut short"},
      {"only the header", whole.substr(0, 8), "not a readable TIFF file (it is cut short"},
      {"grey and alpha as float", TiffFile({FloatPage(4, 3, 2, std::vector<float>(24, 0.5f))}), "2 channels"},
      {"five channels", TiffFile({FloatPage(2, 2, 5, std::vector<float>(20, 0.5f))}), "5 channels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = Copy(c.bytes);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(LineCount(run.err), 1) << run.err;
    // One line that starts with the tool's own prefix leaves no room for a line from the library.
    EXPECT_EQ(run.err.rfind("brisan diffuse: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    EXPECT_FALSE(FileExists(folder_.Path("out.tif")));
  }
}

TEST_F(TiffFiles, WhatIsReadInPartOrUncheckedIsSaidOnceAndTheWorkGoesOn) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
  const std::vector<float> plain(12, 0.25f);
  std::vector<float> notFinite = plain;
  // One bad value per channel when read as RGB: 1 is green of pixel 0, 5 blue of pixel 1, 6 red of
  // pixel 2. Read as grey they are still 3 of 12.
  notFinite[1] = nan, notFinite[5] = inf, notFinite[6] = -inf;
  struct Case {
    const char* what;
    std::vector<TiffPage> pages;
    std::vector<const char*> warnings;  // one line each, in order
    bool bigEndian = false;
  };
  // In the first case the bad samples are on the second page and no warning about them is
  // expected, as the first page alone is read.
  const Case cases[] = {
      {"three pages", {FloatPage(4, 3, 1, plain), FloatPage(4, 3, 1, notFinite), FloatPage(2, 2, 1, {1, 2, 3, 4})},
       {"has 3 pages (images); brisan reads the first only"}},
      {"two pages, big-endian", {FloatPage(2, 2, 3, notFinite), FloatPage(4, 3, 1, plain)},
       {"has 2 pages", "3 of 12 samples are not finite numbers"}, true},
      {"not finite samples", {FloatPage(4, 3, 1, notFinite)}, {"3 of 12 samples are not finite numbers"}},
      {"not finite samples in RGB", {FloatPage(2, 2, 3, notFinite)}, {"3 of 12 samples are not finite numbers"}},
      {"both", {FloatPage(4, 3, 1, notFinite), FloatPage(4, 3, 1, plain)},
       {"has 2 pages", "3 of 12 samples are not finite numbers"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ToolRun run = Copy(TiffFile(c.pages, c.bigEndian));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // Has to stop the test on a mismatch: with too few lines find would return npos, and end + 1
    // would wrap to 0, back to the first line.
    ASSERT_EQ(LineCount(run.err), int(c.warnings.size())) << run.err;
    size_t line = 0;
    for (const char* warning : c.warnings) {
      const size_t end = run.err.find('\n', line);
      const std::string text = run.err.substr(line, end - line);
      EXPECT_EQ(text.rfind("brisan diffuse: warning: " + folder_.Path("in.tif") + ": ", 0), 0u) << text;
      EXPECT_NE(text.find(warning), std::string::npos) << text;
      line = end + 1;
    }
    // The first page, copied as it is.
    const TiffPage& first = c.pages[0];
    const Image out = ReadImage(folder_.Path("out.tif"));
    ASSERT_EQ(out.width, first.width);
    ASSERT_EQ(out.channels, first.channels);
    // The page is interleaved and the image planar: with 3 channels, i = 5 is channel 2 of pixel
    // 1.
    for (size_t i = 0; i < out.PixelCount() * out.channels; ++i) {
      float expected;
      std::memcpy(&expected, first.samples.data() + 4 * i, 4);
      const float got = out.f32[i % out.channels][i / out.channels];
      // Compares bits, so infinities and the sign of zero have to survive; a NaN may come back
      // with another bit pattern.
      EXPECT_TRUE(std::memcmp(&expected, &got, 4) == 0 || (std::isnan(expected) && std::isnan(got))) << i;
    }
  }
}

TEST_F(TiffFiles, HeadersThatClaimTooMuchAreRefusedBeforeThePixelsAreTaken) {
  // One page that claims width x height float samples and holds 16 bytes.
  const auto claiming = [](int width, int height, int channels) {
    TiffPage page{width, height, channels, 32, true, std::string(16, '\x3F')};
    return TiffFile({page});
  };
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> options;
    const char* mentions;
  };
  // 60000 x 60000 is 3.6 billion pixels with both sides in range; 70000 x 10 is few pixels with
  // one side too long. 16000 x 16000 is 256 million, under the limit, yet would take 4096000000
  // bytes at 4 float channels. 64 x 64 is 4096, one over 4095.
  const Case cases[] = {
      {"huge", claiming(60000, 60000, 3), {}, "60000 x 60000 exceeds the limit of 268435456 pixels (--max-pixels)"},
      {"wide", claiming(70000, 10, 1), {}, "70000 x 10 exceeds brisan's limit of 65535 pixels a side"},
      {"under the limit", claiming(16000, 16000, 4), {}, "not a readable TIFF file"},
      {"lowered limit", claiming(64, 64, 1), {"--max-pixels", "4095"}, "64 x 64 exceeds the limit of 4095 pixels"},
  };
  // Far less than any of these claims, enough for the tool on small images.
  const size_t limit = UnderAddressSanitizer() ? 0 : size_t(1) << 30;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFileBytes(folder_.Path("in.tif"), c.bytes);
    std::vector<std::string> arguments = {"diffuse", "--iterations", "0", "--quiet"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    arguments.insert(arguments.end(), {folder_.Path("in.tif"), folder_.Path("out.tif")});
    // A limit of 0 means none: AddressSanitizer reserves far more address space than 1 GiB for its
    // own use and could not start under it.
    const ToolRun run = RunTool(arguments, {}, limit);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(LineCount(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    EXPECT_FALSE(FileExists(folder_.Path("out.tif")));
  }
}

}  // namespace
}  // namespace brisan_tool_test
