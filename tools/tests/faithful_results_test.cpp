// What the tool writes is the routines' true result: a convolution whose
// quotients would pass the routine's 16 bits is refused rather than written
// wrapped, and the copies (radius 0, a kernel of one weight) give 16-bit
// files back unchanged although the routines work at the host's precision.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>

#include "tools/image_io.h"
#include "tools/operations.h"
#include "tools/tests/tool_test_support.h"

namespace brisan_tool_test {
namespace {

using namespace brisan_tool;

// Flat bands of 8-bit levels, each 8 x 8 pixels, side by side.
Image Levels(const std::vector<uint8_t>& levels) {
  Image image = Image::Make(8 * int(levels.size()), 8, 1, SampleType::kU8);
  for (int y = 0; y < 8; ++y)
    for (size_t x = 0; x < 8 * levels.size(); ++x) image.u8[0][size_t(y) * image.width + x] = levels[x / 8];
  return image;
}

// The quotient the routine computes, exactly, for a window of equal
// samples: (weights' sum x sample + divisor / 2) / divisor.
uint64_t FlatQuotient(uint64_t weightSum, uint8_t level, uint64_t divisor) {
  return (weightSum * ByteToHost16(level) + divisor / 2) / divisor;
}

TEST(ConvolutionRange, DivisorsThatWouldWrapAreRefusedOthersGiveTrueResults) {
  const std::vector<uint8_t> bright = {0, 10, 50, 100, 128, 200, 255};
  const std::vector<uint8_t> dark = {0, 10, 50, 100};
  struct Case {
    const char* kernel;
    uint64_t weightSum;
    const char* divisor;
    const std::vector<uint8_t>* levels;
    const char* refusal;  // nullptr: accepted
  };
  const Case cases[] = {
      {"box:3", 9, "1", &bright, "use --divisor 5 or more"},
      {"box:3", 9, "4", &bright, "use --divisor 5 or more"},
      {"box:3", 9, "5", &bright, nullptr},  // the smallest that fits: 255 comes out white
      {"box:3", 9, "4", &dark, nullptr},    // the image's brightest sample decides
      {"box:3", 9, "1", &dark, "use --divisor 2 or more"},
      {"1 2 1; 2 4 2; 1 2 1", 16, "9", &bright, nullptr},
      {"1 2 1; 2 4 2; 1 2 1", 16, "8", &bright, "use --divisor 9 or more"},  // white would give 65536
      {"1 2 1; 2 4 2; 1 2 1", 16, "7", &bright, "use --divisor 9 or more"},
      {"0 9 0", 9, "4", &bright, "use --divisor 5 or more"},
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.kernel << " --divisor " << c.divisor << " on levels up to "
                                    << int(c.levels->back()));
    const Image input = Levels(*c.levels);
    WriteImage(folder.Path("in.png"), input);
    std::remove(folder.Path("out.png").c_str());
    const ToolRun run = RunTool({"convolve", "--kernel", c.kernel, "--divisor", c.divisor, "--quiet",
                                 folder.Path("in.png"), folder.Path("out.png")});
    if (c.refusal != nullptr) {
      EXPECT_EQ(run.exitCode, 2);
      EXPECT_NE(run.err.find(c.refusal), std::string::npos) << run.err;
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
      EXPECT_FALSE(FileExists(folder.Path("out.png")));
      continue;
    }
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Image output = ReadImage(folder.Path("out.png"));
    for (size_t band = 0; band < c.levels->size(); ++band) {
      const uint64_t quotient = FlatQuotient(c.weightSum, (*c.levels)[band], std::stoul(c.divisor));
      ASSERT_LE(quotient, 65535u);
      const uint8_t expected = quotient >= 32768 ? 255 : HostToByte(uint16_t(quotient));
      EXPECT_EQ(output.u8[0][4 * size_t(output.width) + 8 * band + 4], expected) << "level " << int((*c.levels)[band]);
    }
  }
}

// The smallest divisor against the quotient itself, on sums where the
// answer steps (the quotient 65536 starts at 65536 x D - D / 2) and on
// random sums up to the largest a kernel of 255 x 255 weights of 255 gives.
TEST(ConvolutionRange, SmallestDivisorIsTheFirstWhoseQuotientsFit) {
  auto fits = [](uint64_t sum, uint64_t divisor) { return (sum + divisor / 2) / divisor <= 65535; };
  constexpr uint64_t kLargestSum = 255ull * 255 * 255 * 32768;
  std::mt19937_64 random(3);
  std::vector<uint64_t> sums = {0, 1, 65535, 65536, 131070, 131071, 131072, kLargestSum};
  for (int i = 0; i < 2000; ++i) {
    const uint64_t divisor = 1 + random() % 8000000, step = 65536 * divisor - divisor / 2;
    sums.insert(sums.end(), {step - 1, step, step + 1, random() % kLargestSum});
  }
  for (uint64_t sum : sums) {
    const uint64_t divisor = SmallestDivisorWithin16Bits(sum);
    ASSERT_TRUE(fits(sum, divisor)) << sum;
    if (divisor > 1) {
      ASSERT_FALSE(fits(sum, divisor - 1)) << sum;
    }
  }
}

// A 16-bit picture holding every value 0 to 65535 once in its first
// channel; the other channels, if any, hold them in another order.
Image EveryWord(int channels) {
  Image image = Image::Make(256, 256, channels, SampleType::kU16);
  for (int c = 0; c < channels; ++c)
    for (size_t i = 0; i < image.PixelCount(); ++i) image.u16[c][i] = uint16_t(i * (2 * c + 1));
  return image;
}

TEST(Precision16, CopiesGiveTheFileBackUnchanged) {
  const std::vector<std::vector<std::string>> copies = {
      {"median", "--radius", "0"},
      {"blur", "--radius", "0", "--threshold", "10"},
      {"convolve", "--kernel", "1"},
      {"convolve", "--kernel", "0 0 0; 0 7 0; 0 0 0", "--divisor", "7"},
      {"convolve", "--kernel", "0 3", "--divisor", "3"},  // the centre of an even side is column 1
  };
  ScratchFolder folder;
  for (int channels : {1, 4}) {
    const Image input = EveryWord(channels);
    WriteImage(folder.Path("in.png"), input);
    for (std::vector<std::string> arguments : copies) {
      std::string shown;
      for (const std::string& a : arguments) shown += a + " ";
      SCOPED_TRACE(testing::Message() << shown << channels << " channels");
      arguments.insert(arguments.end(), {"--quiet", "--tile", "37x23", folder.Path("in.png"), folder.Path("out.png")});
      const ToolRun run = RunTool(arguments);
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_TRUE(SameImage(input, ReadImage(folder.Path("out.png"))));
    }
  }
}

TEST(Precision16, SamplesLeftAsTheyWereKeepTheirFileValue) {
  for (int v = 0; v <= 65535; ++v) {
    const uint16_t source = uint16_t(v), host = FileToHost16(source);
    ASSERT_EQ(Host16Result(host, source), source);
    // A changed result maps back as it is, whatever the source.
    for (int change : {-1, 1}) {
      const int h = host + change;
      if (h < 0 || h > 32768) continue;
      ASSERT_EQ(Host16Result(uint16_t(h), source), HostToFile16(uint16_t(h))) << v << " " << h;
    }
  }
  EXPECT_EQ(Host16Result(40000, 65535), 65535);  // above the host's white: white
}

}  // namespace
}  // namespace brisan_tool_test
