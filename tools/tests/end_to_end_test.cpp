// The built tool on small generated images: each command's output equals
// what the installed routine gives on the same planes called directly,
// whatever the tile size and thread count. Run against the real module and
// against the probe module.
#include <gtest/gtest.h>

#include "host/host_slots.h"
#include "tools/diffusion_tensor.h"
#include "tools/image_io.h"
#include "tools/kernel_spec.h"
#include "tools/operations.h"
#include "tools/tests/tool_test_support.h"

namespace brisan_tool_test {
namespace {

using namespace brisan_tool;

// Tilings that cut the image every way: many small odd rectangles on
// several threads, one rectangle on one thread, and the default.
const std::vector<std::vector<std::string>> kTilings = {
    {"--tile", "7x5", "--threads", "3"}, {"--tile", "4096", "--threads", "1"}, {}};

// Each test works out the expected image by calling the module's routines directly on planes from
// the input, then hands it to ExpectTool, which runs the tool on the same module and compares the
// written file. The parameter is a module path, so each test body runs once for the real module
// and once for the probe.
class EndToEnd : public testing::TestWithParam<const char*> {
 protected:
  const ModuleHost& module() { return Module(GetParam()); }
  const hostsim::Routines& routines() { return module().routines(); }

  // Writes `input`, runs the tool with `arguments` IN OUT under every
  // tiling, and checks each output against `expected`.
  void ExpectTool(const Image& input, const std::string& inName, const std::vector<std::string>& arguments,
                  const std::string& outName, const Image& expected) {
    // The input is written once and read again by the run of each tiling. The output name is
    // shared too, so a run overwrites the file of the run before it.
    WriteImage(folder_.Path(inName), input);
    for (const auto& tiling : kTilings) {
      std::vector<std::string> all = arguments;
      all.insert(all.end(), tiling.begin(), tiling.end());
      all.insert(all.end(), {"--module", GetParam(), "--quiet", folder_.Path(inName), folder_.Path(outName)});
      std::string shown;
      for (const std::string& a : all) shown += a + " ";
      SCOPED_TRACE(shown);
      const ToolRun run = RunTool(all);
      // A failed run may leave the previous tiling's file in place, so stopping here keeps that
      // from being compared. ASSERT returns from ExpectTool alone; the calling test goes on.
      ASSERT_EQ(run.exitCode, 0) << run.err;
      EXPECT_EQ(run.out, "");
      EXPECT_EQ(run.err, "");
      EXPECT_TRUE(SameImage(expected, ReadImage(folder_.Path(outName))));
    }
  }

  // Googletest builds a new fixture object for each test, so the names in.png and out.png are
  // shared between the calls of one test and not through one folder object across tests.
  ScratchFolder folder_;
};

// An image shaped like `input` whose colour channels are the 16-bit routine
// results and whose alpha is the input's.
Image Host16Result(const Image& input, brisan_tool::WindowRoutine<uint16_t>* routine, Margins margins,
                   const brisan::RoutineParams& params) {
  // Starting from a copy keeps the size, sample type and alpha plane, because the loop stores over
  // the colour planes alone.
  Image expected = input;
  for (int c = 0; c < input.ColourChannels(); ++c)
    StoreHost16Plane(expected, c, DirectRun(routine, Host16Plane(input, c), input.width, input.height, margins, params));
  return expected;
}

// The empty braces value-initialise the other fields, so a test adds just what its routine needs,
// such as a threshold or a kernel, and nothing is left indeterminate.
brisan::RoutineParams Radius(int r) {
  brisan::RoutineParams params{};
  params.radius = r;
  return params;
}

TEST_P(EndToEnd, MedianOf8BitGreyUsesMedian8) {
  module().RequireRoutine(brisan::filt_slot::kMedian8);
  const Image input = MakeTestImage(41, 29, 1, SampleType::kU8, 1);
  Image expected = input;
  // Radius 3 makes a window of 7 x 7 samples, so the plane needs 3 extra samples on each side. The
  // 8-bit samples go in as they are, without the mapping to the host's 16-bit range.
  expected.u8[0] = DirectRun(routines().median8, input.u8[0], 41, 29, Margins::Square(3), Radius(3));
  ExpectTool(input, "in.png", {"median", "--radius", "3"}, "out.png", expected);
}

TEST_P(EndToEnd, MedianOf16BitRgbaUsesMedian16AndKeepsAlpha) {
  const Image input = MakeTestImage(37, 26, 4, SampleType::kU16, 2);
  ExpectTool(input, "in.png", {"median", "--radius=2"}, "out.png",
             Host16Result(input, routines().median16, Margins::Square(2), Radius(2)));
}

// Radius 13 exceeds both 9 and 6, so the window of any pixel passes the image on all four sides.
// With margins the plane grows to 35 x 32 samples, most of them replicated edges.
TEST_P(EndToEnd, MarginWiderThanTheImageIsReplicated) {
  const Image input = MakeTestImage(9, 6, 1, SampleType::kU8, 3);
  Image expected = input;
  expected.u8[0] = DirectRun(routines().median8, input.u8[0], 9, 6, Margins::Square(13), Radius(13));
  ExpectTool(input, "in.png", {"median", "--radius", "13"}, "out.png", expected);
}

TEST_P(EndToEnd, Blur16OnBothPathsWithItsWeightTable) {
  const Image input = MakeTestImage(45, 23, 3, SampleType::kU16, 4);
  const std::vector<float> table = RangeWeightTable(20);
  // The second radius is the first one above kRangeBlur16HistogramRadius. Two radii, with full
  // precision off and on, under three tilings make twelve tool runs for each module.
  for (int radius : {2, kRangeBlur16HistogramRadius + 1}) {
    for (bool full : {false, true}) {
      SCOPED_TRACE(testing::Message() << "radius " << radius << (full ? " full precision" : ""));
      brisan::RoutineParams params = Radius(radius);
      // The routine indexes the table by signed difference, so the pointer goes to the middle
      // entry of 65537 and indices from -32768 to 32768 are valid. It is a bare pointer, so the
      // table must outlive the direct runs.
      params.rangeWeights = table.data() + 32768;
      params.fullPrecision = full;
      std::vector<std::string> arguments = {"blur", "--radius", std::to_string(radius), "--threshold", "20"};
      if (full) arguments.push_back("--full-precision");
      ExpectTool(input, "in.png", arguments, "out.png",
                 Host16Result(input, routines().rangeBlur16, Margins::Square(radius), params));
    }
  }
}

TEST_P(EndToEnd, Blur16Of8BitImagesMapsToTheHostRange) {
  const Image input = MakeTestImage(30, 20, 2, SampleType::kU8, 5);
  const std::vector<float> table = RangeWeightTable(7);
  brisan::RoutineParams params = Radius(1);
  // The table is built from 7, the same number as --threshold below. Differences are taken after
  // bytes are mapped to the host range, where 255 becomes 32768 and 100 becomes 12850.
  params.rangeWeights = table.data() + 32768;
  ExpectTool(input, "in.png", {"blur", "--radius", "1", "--threshold", "7"}, "out.png",
             Host16Result(input, routines().rangeBlur16, Margins::Square(1), params));
}

TEST_P(EndToEnd, FloatBlurOfTiffOnBothPaths) {
  if (!TiffSupported()) GTEST_SKIP() << "built without TIFF";
  const Image input = MakeTestImage(40, 22, 3, SampleType::kF32, 6);
  for (int radius : {3, kRangeBlurFloatHistogramRadius + 1}) {
    SCOPED_TRACE(radius);
    brisan::RoutineParams params = Radius(radius);
    // The float routine takes the threshold itself as a parameter, where the 16-bit one gets a
    // weight table made from it.
    params.threshold = 30;
    Image expected = input;
    for (int c = 0; c < 3; ++c)
      expected.f32[c] = DirectRun(routines().rangeBlurFloat, input.f32[c], 40, 22, Margins::Square(radius), params);
    ExpectTool(input, "in.tif", {"blur", "--float", "--radius", std::to_string(radius), "--threshold", "30"}, "out.tif",
               expected);
  }
}

TEST_P(EndToEnd, FloatBlurOfPngWritesThePngsDepth) {
  const Image input = MakeTestImage(25, 19, 4, SampleType::kU8, 7);
  brisan::RoutineParams params = Radius(2);
  params.threshold = 12;
  Image expected = input;
  for (int c = 0; c < 3; ++c) {
    const Samples<float> result =
        DirectRun(routines().rangeBlurFloat, FloatPlane(input, c), 25, 19, Margins::Square(2), params);
    // The routine returns floats, but the PNG keeps the 8-bit depth of the input, so each result
    // is mapped back to a byte. Plane 3, the alpha, stays as copied.
    for (size_t i = 0; i < result.size(); ++i) expected.u8[c][i] = UnitToByte(result[i]);
  }
  ExpectTool(input, "in.png", {"blur", "--float", "--radius", "2", "--threshold", "12"}, "out.png", expected);
}

TEST_P(EndToEnd, ConvolveWithMatricesAndShapes) {
  const Image input = MakeTestImage(39, 27, 3, SampleType::kU16, 8);
  struct Case {
    const char* spec;
    const char* divisor;  // nullptr: the sum
  };
  // The even sizes matter here: they have no middle sample, so their margins are unequal, as with
  // 1 row above and 0 below for height 2. The weights of disc:7 sum to 37 and those of the last
  // case to 5, so divisors 20 and 3 do not normalise them.
  for (const Case& c : {Case{"1 2 1; 2 4 2; 1 2 1", nullptr}, Case{"box:4", nullptr}, Case{"disc:7", "20"},
                        Case{"gauss:5", nullptr}, Case{"0 0 3 0; 0 9 0 1", "13"}, Case{"5", "3"}}) {
    SCOPED_TRACE(c.spec);
    const WeightMatrix matrix = ParseKernelSpec(c.spec);
    // Without a divisor the sum of the weights is used, which must also be the tool's default: 16
    // for box:4.
    const SparseKernel kernel(matrix, c.divisor ? uint32_t(std::stoul(c.divisor)) : uint32_t(matrix.Sum()));
    brisan::RoutineParams params{};
    // The descriptor belongs to the kernel object, so kernel has to stay alive until the direct
    // run below has finished.
    params.kernel = &kernel.descriptor();
    const Margins margins = KernelMargins(kernel.descriptor());
    std::vector<std::string> arguments = {"convolve", "--kernel", c.spec};
    if (c.divisor) arguments.insert(arguments.end(), {"--divisor", c.divisor});
    ExpectTool(input, "in.png", arguments, "out.png", Host16Result(input, routines().convolve16, margins, params));
  }
}

TEST_P(EndToEnd, DiffuseWithTheInputAsTarget) {
  for (SampleType type : {SampleType::kU16, SampleType::kF32}) {
    // This moves on instead of skipping the test, so the 16-bit case still counts in a build
    // without TIFF.
    if (type == SampleType::kF32 && !TiffSupported()) continue;
    SCOPED_TRACE(SampleTypeName(type));
    const Image input = MakeTestImage(36, 28, type == SampleType::kU16 ? 1 : 3, type, 9);
    std::vector<Samples<float>> planes;
    std::vector<const float*> pointers;
    for (int c = 0; c < input.ColourChannels(); ++c) planes.push_back(FloatPlane(input, c));
    for (const auto& plane : planes) pointers.push_back(plane.data());
    TensorSettings tensor;
    tensor.sigma = 0.8;
    tensor.rho = 2.0;
    tensor.contrast = 0.1;
    // One set of coefficients is computed from the colour planes together and then used for each
    // of them. The single thread here is enough because the result must not depend on the thread
    // count.
    const DiffusionCoefficients coefficients = ComputeDiffusionCoefficients(pointers, 36, 28, tensor, 1);
    Image expected = ConvertImage(input, SampleType::kF32);
    for (size_t c = 0; c < planes.size(); ++c)
      expected.f32[c] = DirectDiffusion(routines().diffuseFloat, planes[c], 36, 28, coefficients, 6, 0.15, 0.3);
    const bool png = type == SampleType::kU16;
    // The settings repeat those of the direct call above and must be changed together with them.
    // PNG cannot hold floats, so its expected image is converted to 16 bits last, after the
    // diffusion has run in float.
    ExpectTool(input, png ? "in.png" : "in.tif",
               {"diffuse", "--iterations", "6", "--time-step", "0.15", "--fidelity", "0.3", "--sigma", "0.8", "--rho",
                "2", "--contrast", "0.1"},
               png ? "out.png" : "out.tif", png ? ConvertImage(expected, SampleType::kU16) : expected);
  }
}

INSTANTIATE_TEST_SUITE_P(Modules, EndToEnd, testing::Values(BRISAN_MODULE_PATH, BRISAN_PROBE_MODULE_PATH),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Converting to std::string compares the characters of the paths;
                           // comparing the two pointers would not be reliable. The names returned
                           // must differ, since they end the test names.
                           return std::string(info.param) == BRISAN_MODULE_PATH ? "Brisan" : "Probe";
                         });

// The probe module's results are known without the tool, so a wrong
// margin, alignment, mapping or kernel record shows even where the tool and
// the direct call could share a mistake.
TEST(EndToEndProbe, ResultsMatchTheProbesOwnArithmetic) {
  ScratchFolder folder;
  Image input = Image::Make(5, 4, 1, SampleType::kU8);
  // Row y starts at 50 * y, and the last sample is 190, so no value wraps in a byte.
  for (size_t i = 0; i < 20; ++i) input.u8[0][i] = uint8_t(10 * i);
  WriteImage(folder.Path("in.png"), input);
  const ToolRun median = RunTool({"median", "--radius", "1", "--module", BRISAN_PROBE_MODULE_PATH, "--tile", "2",
                                  folder.Path("in.png"), folder.Path("median.png")});
  ASSERT_EQ(median.exitCode, 0) << median.err;
  // Pixel (0, 0): rows -1, 0, 1 and columns -1, 0, 1, edges replicated.
  const int window[9] = {0, 0, 10, 0, 0, 10, 50, 50, 60};
  int sum = 0;
  // The factors 1 to 9 tie the result to the order of the window: 30 + 60 + 350 + 400 + 540 =
  // 1380, and 1380 % 251 = 125. A transposed window would give 1140 and so 136.
  for (int k = 0; k < 9; ++k) sum += window[k] * (k + 1);
  EXPECT_EQ(ReadImage(folder.Path("median.png")).u8[0][0], sum % 251);

  // The weights sum to 1, so the default divisor changes nothing, and a byte survives the trip to
  // the host range and back exactly.
  const ToolRun convolve = RunTool({"convolve", "--kernel", "0 1", "--module", BRISAN_PROBE_MODULE_PATH,
                                    folder.Path("in.png"), folder.Path("convolve.png")});
  ASSERT_EQ(convolve.exitCode, 0) << convolve.err;
  // Width 2: the window is the pixel to the left and the pixel itself; the
  // weight 1 falls on the pixel itself, so the image comes back.
  EXPECT_TRUE(SameImage(input, ReadImage(folder.Path("convolve.png"))));
}

}  // namespace
}  // namespace brisan_tool_test
