// The tool's parts on their own: the kernel record, kernel specs, value
// mappings, image files, tiling and the diffusion coefficients.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "tools/diffusion_tensor.h"
#include "tools/errors.h"
#include "tools/image_io.h"
#include "tools/kernel_spec.h"
#include "tools/module_files.h"
#include "tools/operations.h"
#include "tools/tests/tool_test_support.h"
#include "tools/tiling.h"

namespace brisan_tool_test {
namespace {

using namespace brisan_tool;

// The kernel record the tool hands Convolve16 for a matrix.
struct Record {
  explicit Record(const WeightMatrix& matrix) : kernel(matrix, 1) {}
  const brisan::KernelDescriptor& d() const { return kernel.descriptor(); }
  // The descriptor stores two numbers per row, the first column of the span and the column after
  // its last. A full row of width 3 therefore reads {0, 3}, and the row must be below the kernel's
  // height.
  std::vector<int32_t> Span(int row) const { return {d().spans[2 * row], d().spans[2 * row + 1]}; }
  // (column, change) pairs of one row of the difference list.
  std::vector<int16_t> Entries(int row) const {
    // The list holds the rows one after another, each as a count followed by that many pairs. Rows
    // differ in length, so the way to a row leads through those before it: a count of 2 means a
    // step of 1 + 2 * 2 = 5 values. A negative count is treated as 0 here.
    const int16_t* list = d().differences;
    for (int r = 0; r < row; ++r) list += 1 + 2 * std::max<int>(*list, 0);
    return std::vector<int16_t>(list + 1, list + 1 + 2 * std::max<int>(*list, 0));
  }
  // The descriptor is reached through this member, so a Record has to stay alive while a test
  // reads spans or differences from it.
  SparseKernel kernel;
};

TEST(KernelRecord, SingleWeightHasSpanAndTwoChanges) {
  const Record record(ParseKernelSpec("1"));
  EXPECT_EQ(record.d().height, 1);
  EXPECT_EQ(record.d().width, 1);
  EXPECT_EQ(record.d().weightRowBytes, 1);
  EXPECT_EQ(record.d().weights[0], 1);
  EXPECT_EQ(record.Span(0), (std::vector<int32_t>{0, 1}));
  // The leading 2 is the count, then come the pairs (0, -1) and (1, 1). A rise in weight is stored
  // as a negative change and a fall as a positive one, so the closing change lands at column 1,
  // one past the single weight.
  EXPECT_EQ(record.kernel.differences(), (std::vector<int16_t>{2, 0, -1, 1, 1}));
}

TEST(KernelRecord, BoxRowsChangeAtBothEnds) {
  const Record record(ParseKernelSpec("box:3"));
  for (int r = 0; r < 3; ++r) {
    EXPECT_EQ(record.Span(r), (std::vector<int32_t>{0, 3}));
    // Inside the run of equal weights nothing changes, so three ones need no more pairs than a
    // single one: -1 where the run starts and +1 at column 3, just past it.
    EXPECT_EQ(record.Entries(r), (std::vector<int16_t>{0, -1, 3, 1}));
  }
}

TEST(KernelRecord, SpansCoverNonZeroWeightsAndEmptyRowsHaveNone) {
  const Record record(ParseKernelSpec("0 2 2 5 0; 0 0 0 0 0"));
  // Weights sit in columns 1 to 3, and the end is exclusive, hence {1, 4}.
  EXPECT_EQ(record.Span(0), (std::vector<int32_t>{1, 4}));
  // An empty row is recognised by start and end being equal; which column they name is left open.
  EXPECT_EQ(record.Span(1)[0], record.Span(1)[1]);
  // Going from 0 to 2 at column 1 gives -2, column 2 repeats the 2 and is not listed, 2 to 5 at
  // column 3 gives -3, and 5 back to 0 at column 4 gives +5.
  EXPECT_EQ(record.Entries(0), (std::vector<int16_t>{1, -2, 3, -3, 4, 5}));
  EXPECT_EQ(record.Entries(1), (std::vector<int16_t>{}));
  // The margins of a 2 x 5 kernel add up to one less than its size: 1 + 0 rows and 2 + 2 columns.
  // With an even height the spare row goes to the top.
  const Margins margins = KernelMargins(record.d());
  EXPECT_EQ(margins.top, 1);
  EXPECT_EQ(margins.bottom, 0);
  EXPECT_EQ(margins.left, 2);
  EXPECT_EQ(margins.right, 2);
}

// Summing a row's changes from the left gives back its weights, and the
// changes add up to 0: what the routine's running sum relies on.
TEST(KernelRecord, ChangesRebuildTheWeightsOfRandomKernels) {
  // The fixed seed makes a failing trial come back with the same kernel on the next run.
  std::mt19937 random(7);
  for (int trial = 0; trial < 200; ++trial) {
    WeightMatrix matrix{int32_t(1 + random() % 9), int32_t(1 + random() % 12), {}};
    matrix.weights.resize(size_t(matrix.height) * matrix.width);
    // At least a third of the weights are expected to be 0, which yields gaps inside rows, zeros
    // at the ends and, in narrow kernels, rows that are wholly empty.
    for (uint8_t& w : matrix.weights) w = random() % 3 == 0 ? 0 : uint8_t(random() % 256);
    const Record record(matrix);
    for (int r = 0; r < matrix.height; ++r) {
      const std::vector<int16_t> entries = record.Entries(r);
      // One slot more than the row has weights, because a weight in the last column is closed by a
      // change at column width.
      std::vector<int> change(matrix.width + 1, 0);
      for (size_t i = 0; i < entries.size(); i += 2) {
        ASSERT_GE(entries[i], 0);
        ASSERT_LE(entries[i], matrix.width);
        // Zero marks a slot as unused. That works because the next check rejects a change of 0, so
        // a filled slot is always non-zero and a repeated column shows up here.
        ASSERT_EQ(change[entries[i]], 0) << "column listed twice";
        ASSERT_NE(entries[i + 1], 0);
        change[entries[i]] = entries[i + 1];
      }
      int weight = 0;
      for (int k = 0; k <= matrix.width; ++k) {
        // Changes carry the opposite sign of the step in weight, so they are subtracted. At k ==
        // width there is no weight left and the sum must be back at 0.
        weight -= change[k];
        ASSERT_EQ(weight, k < matrix.width ? matrix.at(r, k) : 0) << "row " << r << " column " << k;
      }
      // This checks that no weight falls outside the span, not that the span is as tight as it
      // could be; the test above pins the exact ends.
      for (int k = 0; k < matrix.width; ++k)
        if (matrix.at(r, k) != 0) {
          ASSERT_GE(k, record.Span(r)[0]);
          ASSERT_LT(k, record.Span(r)[1]);
        }
    }
  }
}

TEST(KernelSpec, MatricesAndShapes) {
  // Semicolons part the rows, while commas and runs of blanks both part the weights, also at the
  // ends of the text and around a semicolon.
  const WeightMatrix matrix = ParseKernelSpec(" 1 2 1; 2,4,2 ;1 2   1 ");
  EXPECT_EQ(matrix.height, 3);
  EXPECT_EQ(matrix.width, 3);
  EXPECT_EQ(matrix.weights, (std::vector<uint8_t>{1, 2, 1, 2, 4, 2, 1, 2, 1}));
  // Both ends of the 8-bit weight range are accepted; 256 is refused in the next test.
  EXPECT_EQ(ParseKernelSpec("0 255").weights, (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(ParseKernelSpec("box:2").weights, (std::vector<uint8_t>{1, 1, 1, 1}));

  const WeightMatrix disc = ParseKernelSpec("disc:7");
  ASSERT_EQ(disc.width, 7);
  int inside = 0;
  for (uint8_t w : disc.weights) inside += w;
  // Offsets from the middle count when dx^2 + dy^2 <= 12.25. The three middle rows hold 7 cells
  // each, the rows at distance 2 hold 5 each and the outermost rows 3 each: 21 + 10 + 6 = 37.
  EXPECT_EQ(inside, 37);  // centres within 3.5 of the middle
  EXPECT_EQ(disc.weights[0], 0);
  // The middle of the top row lies 3 from the centre and is inside, whereas the corner checked
  // above lies about 4.24 away and is not.
  EXPECT_EQ(disc.weights[3], 1);
  EXPECT_EQ(disc.weights[3 * 7 + 3], 1);

  const WeightMatrix gauss = ParseKernelSpec("gauss:15");
  ASSERT_EQ(gauss.height, 15);
  // The peak is scaled to the largest weight a byte can hold.
  EXPECT_EQ(gauss.weights[7 * 15 + 7], 255);
  for (int r = 0; r < 15; ++r)
    for (int k = 0; k < 15; ++k) {
      // Symmetry about the diagonal together with the top-to-bottom symmetry below also implies
      // left-to-right symmetry, so that needs no check of its own.
      EXPECT_EQ(gauss.weights[r * 15 + k], gauss.weights[k * 15 + r]);
      EXPECT_EQ(gauss.weights[r * 15 + k], gauss.weights[(14 - r) * 15 + k]);
      // Weights may repeat but must not fall on the way to the middle column. The left half is
      // enough, since the symmetry checks carry the result to the right half.
      if (k > 0 && k <= 7) {
        EXPECT_LE(gauss.weights[r * 15 + k - 1], gauss.weights[r * 15 + k]);
      }
    }
  EXPECT_EQ(ParseKernelSpec("gauss:1").weights, (std::vector<uint8_t>{255}));
}

TEST(KernelSpec, RejectsWhatTheRecordCannotHold) {
  // The list goes through blank specs, rows of unequal length, weights out of range or not whole
  // numbers, an empty row between two semicolons, an unknown shape, and sizes that are 0, too
  // large, absent, negative or followed by a stray letter.
  for (const char* spec : {"", " ; ", "1 2; 3", "1 256", "1 -1", "1 x", "1.5", "1;;1", "blob:3", "box:0", "box:256",
                           "disc:", "gauss:-3", "box:3x"}) {
    SCOPED_TRACE(spec);
    EXPECT_THROW(ParseKernelSpec(spec), UsageError);
  }
  // Each weight here is valid and the single row is well formed, so the width of 256 alone has to
  // cause the error.
  std::string wide;
  for (int i = 0; i < 256; ++i) wide += "1 ";
  EXPECT_THROW(ParseKernelSpec(wide), UsageError);
}

TEST(ValueMapping, EndsSurviveAndRoundTripsAreTight) {
  EXPECT_EQ(FileToHost16(0), 0);
  // White is 65535 in a file but 32768 in the host's range, so the two scales differ by a factor
  // just under 2.
  EXPECT_EQ(FileToHost16(65535), 32768);
  EXPECT_EQ(HostToFile16(0), 0);
  EXPECT_EQ(HostToFile16(32768), 65535);
  EXPECT_EQ(HostToFile16(40000), 65535);  // results above the host's white show as white
  // The file scale is the finer one, so going through it loses nothing for any host value up to
  // white.
  for (int h = 0; h <= 32768; ++h) ASSERT_EQ(FileToHost16(HostToFile16(uint16_t(h))), h);
  // In this direction 65536 values share 32769, so neighbours fall together and the way back can
  // miss by one, but by no more.
  for (int v = 0; v <= 65535; ++v) ASSERT_LE(std::abs(HostToFile16(FileToHost16(uint16_t(v))) - v), 1);
  for (int v = 0; v <= 255; ++v) {
    ASSERT_EQ(HostToByte(ByteToHost16(uint8_t(v))), v);
    // Bytes scale with rounding to the nearest host value: 128 * 32768 / 255 = 16448.25 becomes
    // 16448, and 255 becomes exactly 32768.
    ASSERT_EQ(ByteToHost16(uint8_t(v)), std::lround(v * 32768.0 / 255.0));
    ASSERT_EQ(UnitToByte(ByteToUnit(uint8_t(v))), v);
  }
  for (int v = 0; v <= 65535; ++v) ASSERT_EQ(UnitToWord(WordToUnit(uint16_t(v))), v);
  // Float input may be anything: NaN and negative values have to end at 0 and values above 1 at
  // the top of the range, rather than wrap round in the conversion to an integer.
  EXPECT_EQ(UnitToByte(std::nanf("")), 0);
  EXPECT_EQ(UnitToByte(-3.0f), 0);
  EXPECT_EQ(UnitToWord(7.0f), 65535);
}

TEST(ImageFiles, PngAndTiffRoundTripEveryLayout) {
  ScratchFolder folder;
  struct Case {
    int channels;
    SampleType type;
    const char* name;
  };
  const Case cases[] = {{1, SampleType::kU8, "a.png"},  {2, SampleType::kU8, "b.png"},  {3, SampleType::kU8, "c.png"},
                        {4, SampleType::kU8, "d.png"},  {1, SampleType::kU16, "e.png"}, {2, SampleType::kU16, "f.png"},
                        {3, SampleType::kU16, "g.png"}, {4, SampleType::kU16, "h.png"}, {1, SampleType::kF32, "i.tif"},
                        {3, SampleType::kF32, "j.tiff"}, {4, SampleType::kF32, "k.TIF"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // TIFF support depends on the build. Without it the float cases are passed over, while the PNG
    // cases still run.
    if (c.type == SampleType::kF32 && !TiffSupported()) continue;
    Image image = MakeTestImage(13, 7, c.channels, c.type, 11);
    if (c.type == SampleType::kF32) image.f32[0][5] = -2.5f, image.f32[0][6] = 1e30f;  // kept as they are
    WriteImage(folder.Path(c.name), image);
    EXPECT_TRUE(SameImage(image, ReadImage(folder.Path(c.name))));
  }
}

TEST(ImageFiles, IntegerTiffIsReadAndOutputsFollowTheExtension) {
  if (!TiffSupported()) GTEST_SKIP() << "built without TIFF";
  EXPECT_EQ(OutputFormatFor("x/y.PNG"), FileFormat::kPng);
  EXPECT_EQ(OutputFormatFor("y.tiff"), FileFormat::kTiff);
  EXPECT_EQ(OutputFormatFor("y.JPG"), FileFormat::kJpeg);
  EXPECT_EQ(OutputFormatFor("y.jpeg"), FileFormat::kJpeg);
  EXPECT_THROW(OutputFormatFor("y.bmp"), UsageError);
  EXPECT_THROW(OutputFormatFor("png"), UsageError);
  // The container decides the sample type: float samples become 16-bit in a PNG, and even 8-bit
  // samples are written as float in a TIFF.
  EXPECT_EQ(WrittenSampleType(FileFormat::kPng, SampleType::kF32), SampleType::kU16);
  EXPECT_EQ(WrittenSampleType(FileFormat::kTiff, SampleType::kU8), SampleType::kF32);
}

TEST(ImageFiles, UnreadableFilesAreUsageErrors) {
  ScratchFolder folder;
  WriteFileBytes(folder.Path("text.png"), "not an image at all");
  WriteFileBytes(folder.Path("empty.png"), "");
  const Image image = MakeTestImage(20, 20, 3, SampleType::kU8, 1);
  WriteImage(folder.Path("whole.png"), image);
  const std::string whole = ReadFileBytes(folder.Path("whole.png"));
  // The first half starts like a proper PNG, so the reader has to notice the missing rest instead
  // of returning a partly filled image.
  WriteFileBytes(folder.Path("cut.png"), whole.substr(0, whole.size() / 2));
  for (const char* name : {"text.png", "empty.png", "cut.png", "missing.png"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(ReadImage(folder.Path(name)), UsageError);
  }
  EXPECT_THROW(ReadImage(folder.Path("")), UsageError);  // the folder itself
}

TEST(ImageFiles, AtomicWriteReplacesWholeAndLeavesNoTemporary) {
  ScratchFolder folder;
  WriteFileBytes(folder.Path("out.png"), "old");
  WriteFileAtomically(folder.Path("out.png"), std::vector<uint8_t>{'n', 'e', 'w'});
  EXPECT_EQ(ReadFileBytes(folder.Path("out.png")), "new");
  EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"out.png"}));
  // The parent folder does not exist, which is reported as a Failure, not as the UsageError that
  // unreadable input gives. The listing afterwards shows that the failed attempt left nothing
  // behind.
  EXPECT_THROW(WriteFileAtomically(folder.Path("no/such/out.png"), {1}), Failure);
  EXPECT_EQ(folder.Entries(), (std::vector<std::string>{"out.png"}));
}

TEST(Tiling, TilesCoverEveryPixelOnce) {
  // The sizes cover single pixels, tiles that do not divide 37 x 23 evenly (7 x 5 leaves 2 columns
  // and 3 rows over), tiles larger than the image in one or both directions, and the default
  // value.
  for (TileSize tile : {TileSize{1, 1}, TileSize{7, 5}, TileSize{64, 64}, TileSize{1000, 3}, TileSize{}}) {
    const int width = 37, height = 23;
    std::vector<int> covered(width * height, 0);
    for (const Rectangle& r : CutIntoTiles(width, height, tile))
      for (int y = r.y; y < r.y + r.height; ++y)
        for (int x = r.x; x < r.x + r.width; ++x) ++covered[y * width + x];
    // A 0 here would be a gap between tiles and a 2 an overlap.
    for (int count : covered) ASSERT_EQ(count, 1);
  }
}

TEST(Tiling, DefaultRectanglesGiveEveryThreadWork) {
  EXPECT_EQ(DefaultTile(4000, 3000, 3, 8, false).width, kDefaultTileSide);
  const TileSize small = DefaultTile(480, 320, 3, 15, false);
  // The tile count times the 3 passed in must reach 60, which is four pieces for each of the 15
  // threads.
  EXPECT_GE(CutIntoTiles(480, 320, small).size() * 3, 60u);
  const TileSize rows = DefaultTile(480, 320, 3, 15, true);
  // With the last argument true, tiles span the whole image width, so the work can be divided by
  // height alone.
  EXPECT_EQ(rows.width, 480);
  EXPECT_GE(CutIntoTiles(480, 320, rows).size() * 3, 60u);
  // Three rows cannot be shared among 64 threads; the height must stop at 1 and not be divided
  // down to 0.
  EXPECT_GE(DefaultTile(5, 3, 1, 64, true).height, 1);
}

TEST(Tiling, PaddingReplicatesEdgesEvenBeyondTheImage) {
  const std::vector<uint8_t> plane = {1, 2, 3, 4, 5, 6};  // 3 x 2
  // The margins are top 3, bottom 1, left 2 and right 4. The right one is wider than the image
  // itself, so the edge sample has to be repeated and cannot be looked up at a mirrored or shifted
  // place.
  const Samples<uint8_t> padded = PadPlane(plane.data(), 3, 2, Margins{3, 1, 2, 4}, 2);
  const int width = 3 + 2 + 4;
  ASSERT_EQ(padded.size(), size_t(width * (2 + 3 + 1)));
  const std::vector<uint8_t> top = {1, 1, 1, 2, 3, 3, 3, 3, 3};
  const std::vector<uint8_t> bottom = {4, 4, 4, 5, 6, 6, 6, 6, 6};
  // Rows 0 to 3 are three copies above the image plus its first row; rows 4 and 5 are its second
  // row plus one copy below.
  for (int y = 0; y < 6; ++y)
    EXPECT_EQ(std::vector<uint8_t>(padded.begin() + y * width, padded.begin() + (y + 1) * width), y < 4 ? top : bottom)
        << "row " << y;
}

TEST(BlurSettings, WeightTableFallsLinearlyToZeroAtTheDistance) {
  const std::vector<float> table = RangeWeightTable(51);  // D = 0.5 of white = 16384
  // The table is indexed by signed difference, from -32768 to 32768, so difference 0 sits in the
  // middle and there are 2 * 32768 + 1 entries.
  const float* entry0 = table.data() + 32768;
  ASSERT_EQ(table.size(), 65537u);
  EXPECT_EQ(entry0[0], 1.0f);
  // Half the distance gives half the weight: 1 - 8192 / 16384 = 0.5.
  EXPECT_EQ(entry0[8192], 0.5f);
  EXPECT_EQ(entry0[-8192], 0.5f);
  EXPECT_EQ(entry0[16384], 0.0f);
  EXPECT_EQ(entry0[-32768], 0.0f);
  EXPECT_EQ(entry0[32768], 0.0f);
  for (int d = 1; d <= 32768; ++d) {
    ASSERT_EQ(entry0[d], entry0[-d]);
    ASSERT_LE(entry0[d], entry0[d - 1]);
  }
  // The setting is linear with 255 standing for 2.5 times white, which is how 51 comes to 0.5
  // above.
  EXPECT_DOUBLE_EQ(ThresholdDistance(255), 2.5);
}

// The tensor's quadratic form along a direction is the diffusion strength
// in that direction; with the routine's sign of the mixed term, that is
// (kh dx^2 + kv dy^2 - 2 km dx dy) for a unit direction (dx, dy).
double Strength(const DiffusionCoefficients& k, size_t i, double dx, double dy) {
  // For (s, -s) with s^2 = 0.5 this comes to (kh + kv) / 2 + km, and for (s, s) to (kh + kv) / 2 -
  // km. A positive mixed term therefore favours the diagonal from bottom left to top right, as y
  // grows downwards.
  return k.horizontal[i] * dx * dx + k.vertical[i] * dy * dy - 2.0 * k.mixed[i] * dx * dy;
}

TEST(DiffusionCoefficients, FlatAreasSmoothEveryWayAndEdgesOnlyAlong) {
  const int width = 40, height = 40;
  const Samples<float> flat(width * height, 0.5f);
  const DiffusionCoefficients even = ComputeDiffusionCoefficients({flat.data()}, width, height, TensorSettings{}, 2);
  // Without a gradient there is no direction to prefer, so both axes get full strength and the
  // mixed term vanishes, at the image borders as well.
  for (size_t i = 0; i < flat.size(); ++i) {
    ASSERT_FLOAT_EQ(even.horizontal[i], 1.0f);
    ASSERT_FLOAT_EQ(even.vertical[i], 1.0f);
    ASSERT_FLOAT_EQ(even.mixed[i], 0.0f);
  }
  // A vertical edge, and a diagonal one running from top right to bottom left.
  Samples<float> vertical(width * height), diagonal(width * height);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      vertical[y * width + x] = x < width / 2 ? 0.0f : 1.0f;
      diagonal[y * width + x] = x + y < width ? 0.0f : 1.0f;
    }
  // This is pixel (20, 20), the first bright one in both images: column 20 starts the bright half,
  // and 20 + 20 = 40 is the first sum not below the width.
  const size_t middle = size_t(height / 2) * width + width / 2;
  const DiffusionCoefficients v = ComputeDiffusionCoefficients({vertical.data()}, width, height, TensorSettings{}, 2);
  // Crossing a vertical edge means moving horizontally, so that strength must be small while the
  // one along the edge stays near 1.
  EXPECT_LT(v.horizontal[middle], 0.1f);
  EXPECT_GT(v.vertical[middle], 0.95f);
  EXPECT_NEAR(v.mixed[middle], 0.0f, 1e-6);
  const DiffusionCoefficients d = ComputeDiffusionCoefficients({diagonal.data()}, width, height, TensorSettings{}, 2);
  const double s = std::sqrt(0.5);
  EXPECT_GT(Strength(d, middle, s, -s), 0.95);  // along the edge
  EXPECT_LT(Strength(d, middle, s, s), 0.1);    // across it
  // Far from any edge the image is flat again.
  EXPECT_NEAR(v.horizontal[3 * width + 2], 1.0f, 1e-3);
}

TEST(DiffusionCoefficients, SameWhateverTheThreadCount) {
  const Image image = MakeTestImage(50, 31, 3, SampleType::kF32, 5);
  const std::vector<const float*> planes = {image.f32[0].data(), image.f32[1].data(), image.f32[2].data()};
  const DiffusionCoefficients one = ComputeDiffusionCoefficients(planes, 50, 31, TensorSettings{}, 1);
  const DiffusionCoefficients many = ComputeDiffusionCoefficients(planes, 50, 31, TensorSettings{}, 7);
  // The floats are compared for exact equality, so how the work is split must not change the order
  // in which any value is summed or rounded. 31 rows do not divide evenly among 7 threads.
  EXPECT_EQ(one.horizontal, many.horizontal);
  EXPECT_EQ(one.mixed, many.mixed);
  EXPECT_EQ(one.vertical, many.vertical);
}

TEST(ModuleFiles, TellsLibrariesApart) {
  const std::string so = ReadFileBytes(BRISAN_MODULE_PATH);
  EXPECT_EQ(DescribeLibraryFile(std::vector<uint8_t>(so.begin(), so.end())), "ELF 64-bit shared object, x86-64");
  EXPECT_FALSE(ReadWindowsModule(std::vector<uint8_t>(so.begin(), so.end())));
  // Two bytes are enough to be taken for a PE file but hold none of its headers, so the
  // description has to stop there without reading on.
  EXPECT_EQ(DescribeLibraryFile({'M', 'Z'}), "PE file (not a 64-bit DLL)");
  EXPECT_EQ(DescribeLibraryFile({1, 2, 3}), "not a library file");
}

TEST(ModuleFiles, ReadsTheWindowsBuildsResources) {
  const std::string dll = ReadFileBytes(BRISAN_WINDOWS_MODULE_PATH);
  // The Windows build is optional for this test run; an empty result from reading it skips the
  // test instead of failing it.
  if (dll.empty()) GTEST_SKIP() << "no Windows build at " << BRISAN_WINDOWS_MODULE_PATH;
  const auto facts = ReadWindowsModule(std::vector<uint8_t>(dll.begin(), dll.end()));
  ASSERT_TRUE(facts);
  EXPECT_EQ(facts->machine, "x86-64");
  EXPECT_EQ(facts->exports, (std::vector<std::string>{"PluginMain"}));
  EXPECT_EQ(facts->exportedName, "Brisan.7QX");
  EXPECT_EQ(facts->fileVersion, "26.8.0.1");
  EXPECT_NE(facts->propertyList.find("\"Name\": \"Brisan Routines\""), std::string::npos);
  // The flag stays false when the key is absent, so the check after the loop catches a missing
  // entry as well as a wrong value.
  bool description = false;
  for (const auto& [key, value] : facts->versionStrings)
    if (key == "FileDescription") description = value == "Brisan Routines Extension";
  EXPECT_TRUE(description);
  // This has to stop the test when the list is empty, because back() on an empty vector is
  // undefined.
  ASSERT_FALSE(facts->strings.empty());
  EXPECT_EQ(facts->strings.back().second, "Brisan Routines");
}

}  // namespace
}  // namespace brisan_tool_test
