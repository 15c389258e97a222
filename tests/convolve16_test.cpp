// Convolve16 as the host sees it: pixels, strips, hand-offs and host calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include "convolve/convolve16_internal.h"
#include "hostsim/host.h"
#include "tests/guarded_plane.h"
#include "tests/module_under_test.h"
#include "tests/page_guarded_plane.h"
#include "tests/reference/convolve16_reference.h"
#include "tests/reference/sparse_kernel.h"

namespace brisan_test {
namespace {

using brisan::KernelDescriptor;
using brisan_reference::BoxWeights;
using brisan_reference::DiscWeights;
using brisan_reference::KernelOptions;
using brisan_reference::SparseKernel;
using brisan_reference::WeightMatrix;
using hostsim::CallKind;
using hostsim::HostCall;

// Each GuardedPlane destination is filled with this value before the call, so a place outside the
// rectangle that holds anything else afterwards has been written to.
constexpr uint16_t kCanary = 0xBEEF;

// The recorder keeps call arguments as int64_t values, so plane pointers are brought into the same
// form before they are compared with them.
int64_t Address(const void* pointer) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(pointer)); }

// The source margin a kernel's windows need around the rectangle.
PlaneShape SourceShape(const KernelDescriptor& kernel, int rows, int columns) {
  PlaneShape shape;
  shape.rows = rows;
  shape.columns = columns;
  // The margins before and after add up to the kernel size less one. An even size has its larger
  // part first: a height of 4 needs 2 rows above and 1 below, a height of 3 needs 1 and 1, and a
  // height of 1 needs none.
  shape.marginTop = kernel.height >> 1;
  shape.marginBottom = kernel.height - 1 - (kernel.height >> 1);
  shape.marginLeft = kernel.width >> 1;
  shape.marginRight = kernel.width - 1 - (kernel.width >> 1);
  shape.guard = 3;
  return shape;
}

// No margin is set, so the guard begins right beside the rectangle and a write one pixel too far
// lands in it. The copy tests use this shape for sources too, since a copy reads no window around
// a pixel.
PlaneShape DestinationShape(int rows, int columns, bool bottomUp, int padding) {
  PlaneShape shape;
  shape.rows = rows;
  shape.columns = columns;
  shape.guard = 4;
  shape.padding = padding;
  shape.bottomUp = bottomUp;
  return shape;
}

// RandomRun draws one of these by casting a number below 5, so a new enumerator also needs that
// limit raised.
enum class Pixels { kUniform, kBright, kUpTo32768, kSparseBright, kSmall };

uint16_t RandomPixel(std::mt19937& rng, Pixels kind) {
  switch (kind) {
    case Pixels::kUniform: return static_cast<uint16_t>(rng());
    // Seven pixels in eight are 65535 and the others lie between 65532 and 65535, which keeps
    // window sums close to their maximum without making all windows equal.
    case Pixels::kBright: return rng() % 8 == 0 ? static_cast<uint16_t>(65535 - rng() % 4) : 65535;
    // The remainder runs up to and including 32768, the first value that a signed 16-bit reading
    // would turn negative.
    case Pixels::kUpTo32768: return static_cast<uint16_t>(rng() % 32769);
    case Pixels::kSparseBright: return rng() % 5 == 0 ? 65535 : 0;
    case Pixels::kSmall: return static_cast<uint16_t>(rng() % 16);
  }
  // Only a value outside the enumeration gets here; the return gives the function a result on that
  // path too.
  return 0;
}

// Destination pixel rows of the rectangle, as written.
std::vector<uint16_t> Rectangle(const GuardedPlane<uint16_t>& plane) {
  // Pixels are gathered by row and column index and not in memory order, so a bottom-up plane can
  // be compared directly with a top-down one. A rectangle without rows or columns gives an empty
  // vector.
  std::vector<uint16_t> pixels;
  for (int y = 0; y < plane.shape().rows; ++y)
    for (int x = 0; x < plane.shape().columns; ++x) pixels.push_back(plane.at(y, x));
  return pixels;
}

// Counts of 512 and below, zero and negative ones included, still make one strip. Above that the
// division rounds up: 513 gives 1024 / 512 = 2, 1024 gives 1535 / 512 = 2, and 1025 gives 1536 /
// 512 = 3.
int Strips(int columns) { return columns <= 512 ? 1 : (columns + 511) / 512; }

// The fill counts of a call: for each strip, left to right, one per row.
std::vector<int64_t> ExpectedFillCounts(int rows, int columns) {
  std::vector<int64_t> counts;
  for (int strip = 0; strip < Strips(columns); ++strip) {
    // The last strip takes what is left: 1025 columns split into 512, 512 and 1. The lower limit
    // of 0 turns a negative column count into one empty strip.
    const int stripColumns = std::max(0, std::min(512, columns - 512 * strip));
    // Each column of a strip has 8 bytes in the accumulator, so a full strip clears 4096 bytes for
    // every row.
    for (int y = 0; y < rows; ++y) counts.push_back(int64_t{stripColumns} * 8);
  }
  return counts;
}

// A recorded fill holds its address, byte count and value in that order; only the byte count is
// taken here.
std::vector<int64_t> FillCounts(const std::vector<HostCall>& calls) {
  std::vector<int64_t> counts;
  for (const HostCall& call : calls) counts.push_back(call.args[1]);
  return counts;
}

// One call of the installed routine on a fresh source with the margin the
// kernel needs, compared with the plain reference and, for a consistent
// kernel, with the convolution by its formula. Outside the margin the source
// holds `poison`, which must change nothing; around the destination
// rectangle nothing may be written.
struct CallShape {
  int rows = 1;
  int columns = 1;
  bool sourceBottomUp = false;
  bool destinationBottomUp = false;
  // The destination gets one more than this, so the two planes do not share the same padding.
  int padding = 0;
  bool oddStrides = false;  // byte strides one more than the planes' (the routine rounds down)
  Pixels pixels = Pixels::kUniform;
  uint16_t poison = 0x7777;
};

// Runs the routine and the plain versions on one source, each into a canary-filled plane of the
// same shape. Pass `consistent` as true only if the difference list describes the weights, since
// the formula works from the weights alone. A failed ASSERT leaves just this function, so a caller
// that loops has to ask HasFatalFailure itself.
void ExpectLikeReference(StartedModule& m, const SparseKernel& kernel, const CallShape& run, bool consistent,
                         std::mt19937& rng) {
  const KernelDescriptor& descriptor = kernel.descriptor();
  PlaneShape sourceShape = SourceShape(descriptor, run.rows, run.columns);
  sourceShape.bottomUp = run.sourceBottomUp;
  sourceShape.padding = run.padding + (run.oddStrides ? 1 : 0);
  GuardedPlane<uint16_t> source(sourceShape, run.poison);
  // The pixels come from the caller's generator, so adding or removing a draw here changes the
  // kernels and sizes of all later trials that share it.
  source.FillMargin([&](int, int) { return RandomPixel(rng, run.pixels); });

  PlaneShape destinationShape = DestinationShape(run.rows, run.columns, run.destinationBottomUp, run.padding + 1);
  GuardedPlane<uint16_t> destination(destinationShape, kCanary);
  GuardedPlane<uint16_t> reference(destinationShape, kCanary);
  GuardedPlane<uint16_t> direct(destinationShape, kCanary);
  // The odd byte has to vanish by rounding down, not toward zero: 101 becomes 100, and a bottom-up
  // stride of -99 must become -100.
  const int32_t odd = run.oddStrides ? 1 : 0;
  const int32_t sourceRowBytes = source.rowBytes() + odd;
  const int32_t destinationRowBytes = destination.rowBytes() + odd;

  // One started module serves many calls, so the record of the previous call has to go before this
  // one's fills are counted.
  m.host.recorder().Clear();
  m.routines.convolve16(source.origin(), destination.origin(), run.rows, run.columns, sourceRowBytes,
                        destinationRowBytes, kernel.params());
  brisan_reference::Convolve16Reference(source.origin(), reference.origin(), run.rows, run.columns, sourceRowBytes,
                                        destinationRowBytes, descriptor);
  // The result is taken once and held against both plain versions, so a mismatch with only the
  // second points at the difference list and not at the routine's steps.
  const std::vector<uint16_t> got = Rectangle(destination);
  ASSERT_EQ(got, Rectangle(reference)) << "differs from the plain reference";
  if (consistent) {
    brisan_reference::Convolve16Direct(source.origin(), direct.origin(), run.rows, run.columns, sourceRowBytes,
                                       destinationRowBytes, descriptor);
    ASSERT_EQ(got, Rectangle(direct)) << "differs from the convolution by its formula";
  }
  EXPECT_TRUE(destination.OutsideRectangleIs(kCanary)) << "written outside the destination rectangle";

  // The total equals the number of fills only if no other kind of host call was made.
  EXPECT_EQ(m.host.recorder().Calls().size(), m.host.recorder().Count(CallKind::kFill)) << "a call other than fills";
  const std::vector<HostCall> fills = m.host.recorder().CallsOf(CallKind::kFill);
  // Order matters as well as the counts: 2 rows of 600 columns must give 4096, 4096, 704, 704,
  // because the first strip is finished for all rows before the second begins.
  EXPECT_EQ(FillCounts(fills), ExpectedFillCounts(run.rows, run.columns));
  for (const HostCall& fill : fills) EXPECT_EQ(fill.args[2], 0) << "fill value";
}

// Adds only the weights inside each row's span, whose end is exclusive. Rows are stepped by
// weightRowBytes, so padding bytes between them stay out of the sum, and 64 bits leave room for
// any kernel built here.
uint64_t EffectiveWeightSum(const KernelDescriptor& kernel) {
  uint64_t sum = 0;
  for (int r = 0; r < kernel.height; ++r)
    for (int k = kernel.spans[2 * r]; k < kernel.spans[2 * r + 1]; ++k)
      sum += kernel.weights[int64_t{r} * kernel.weightRowBytes + k];
  return sum;
}

// ---------------------------------------------------------------------------
// Fixed cases whose results follow by hand.

struct WorkedExample {
  const char* name;
  WeightMatrix weights;
  uint32_t divisor;
  std::vector<uint16_t> window;  // the source rows of the one destination pixel's window
  // The rounded quotient (sum + floor(divisor / 2)) / divisor, cut to its low 16 bits.
  uint16_t expected;
};

// The examples sit on both sides of a rounding step: (13 + 4) / 9 is 1 while (14 + 4) / 9 is 2,
// and (3 + 1) / 2 is 2. In the wrapping case 255 * 65535 = 16711425 keeps its low 16 bits, 65281,
// and is not clamped to 65535.
TEST(Convolve16, WorkedExamples) {
  const WorkedExample examples[] = {
      {"3x3 ones / 9, pixel sum 13", BoxWeights(3, 3, 1), 9, {1, 1, 1, 1, 5, 1, 1, 1, 1}, 1},
      {"3x3 ones / 9, pixel sum 14", BoxWeights(3, 3, 1), 9, {1, 1, 1, 1, 6, 1, 1, 1, 1}, 2},
      {"sum 3 / 2 takes the half upward", BoxWeights(1, 1, 3), 2, {1}, 2},
      {"sum 4 / 3", BoxWeights(1, 1, 4), 3, {1}, 1},
      {"sum 255 * 65535 / 1 wraps past 65535", BoxWeights(1, 1, 255), 1, {65535}, 65281},
      {"3x3 of 255 at 65535, divisor the weight sum", BoxWeights(3, 3, 255), 9 * 255,
       std::vector<uint16_t>(9, 65535), 65535},
  };
  ForEachTestedCodePath([&] {
    for (const WorkedExample& example : examples) {
      SCOPED_TRACE(example.name);
      // The module is started inside the callback, as in each test that goes through the code
      // paths, so every path works with a module started while it is selected.
      StartedModule m;
      SparseKernel kernel(example.weights, example.divisor);
      const int h = example.weights.height, w = example.weights.width;
      GuardedPlane<uint16_t> source(SourceShape(kernel.descriptor(), 1, 1), 0x7777);
      // Shifts window coordinates, which start at minus half the kernel size, to an index from 0.
      // For a 3x3 kernel (-1, -1) maps to 0, the pixel itself to 4 and (1, 1) to 8.
      source.FillMargin([&](int y, int x) { return example.window[(y + (h >> 1)) * w + x + (w >> 1)]; });
      GuardedPlane<uint16_t> destination(DestinationShape(1, 1, false, 0), kCanary);
      m.routines.convolve16(source.origin(), destination.origin(), 1, 1, source.rowBytes(), destination.rowBytes(),
                            kernel.params());
      EXPECT_EQ(destination.at(0, 0), example.expected);
      EXPECT_TRUE(destination.OutsideRectangleIs(kCanary));
    }
  });
}

// With weight 1 and divisor 1 the rounding term is 0, so each quotient is the source pixel itself
// and any shift in position shows up as a wrong value.
TEST(Convolve16, OneByOneKernelOfOneCopiesTheSource) {
  // Span (0, 1); difference list: count 2, entries (0, -1) and (1, 1).
  SparseKernel kernel(1, 1, 1, {1}, 1, {0, 1}, {2, 0, -1, 1, 1});
  std::mt19937 rng(11);
  ForEachTestedCodePath([&] {
    StartedModule m;
    // 600 columns need a second strip, so the copy must also continue correctly past column 512.
    for (int columns : {1, 17, 600}) {
      GuardedPlane<uint16_t> source(SourceShape(kernel.descriptor(), 3, columns), 0x7777);
      source.FillMargin([&](int, int) { return static_cast<uint16_t>(rng()); });
      // The destination is bottom-up while the source is top-down, so a row order mixed up between
      // the two strides would be seen.
      GuardedPlane<uint16_t> destination(DestinationShape(3, columns, true, 2), kCanary);
      m.routines.convolve16(source.origin(), destination.origin(), 3, columns, source.rowBytes(),
                            destination.rowBytes(), kernel.params());
      EXPECT_EQ(Rectangle(destination), Rectangle(source)) << columns << " columns";
      EXPECT_TRUE(destination.OutsideRectangleIs(kCanary));
    }
  });
}

TEST(Convolve16, RowsWithoutEntriesTakeOnlyTheirCountWord) {
  // Three kernel rows; the middle one has no weight and a count of 0 or
  // below. The entries of the last row must still be found.
  std::mt19937 rng(12);
  WeightMatrix weights = BoxWeights(3, 4, 0);
  for (int k = 0; k < 4; ++k) weights.at(0, k) = static_cast<uint8_t>(10 + k), weights.at(2, k) = 200;
  // A count of 0 or below means no entries. Stepping over twice the count as given would move
  // backward for a negative one, by 6 words for -3, and the last row would be read from the wrong
  // place.
  for (int16_t emptyCount : {0, -1, -3, -32768}) {
    SCOPED_TRACE(emptyCount);
    KernelOptions options;
    options.emptyRowCount = emptyCount;
    SparseKernel kernel(weights, 900, options);
    // Row 0 holds 10, 11, 12, 13 and so has five entries: one at each of its four columns and one
    // at column 4, where the weight falls back to 0. With its count word they take 11 words, so
    // word 11 is the count of the middle row.
    ASSERT_EQ(kernel.differences()[1 + 2 * 5], emptyCount);
    ForEachTestedCodePath([&] {
      StartedModule m;
      CallShape run;
      run.rows = 2;
      run.columns = 40;
      // The list still describes the weights whatever the empty row's count says, so the formula
      // applies as well.
      ExpectLikeReference(m, kernel, run, true, rng);
    });
  }
}

// ---------------------------------------------------------------------------
// Random consistent kernels: the module, the plain reference and the
// convolution by its formula agree.

enum class Shape { kDense, kDisc, kSparse, kRuns, kEmptyRows, kBox, kZero };

// Starts from all zeros and lets the shape decide which weights are set. The shapes differ in how
// many entries a row's difference list gets, from none to about one per column.
WeightMatrix RandomWeights(std::mt19937& rng, int height, int width, Shape shape) {
  WeightMatrix m = BoxWeights(height, width, 0);
  // Drawn from 1 to 255 and never 0, so zero weights appear only where a shape puts them on
  // purpose.
  auto weight = [&]() { return static_cast<uint8_t>(1 + rng() % 255); };
  switch (shape) {
    case Shape::kDense:
      for (uint8_t& w : m.weights) w = rng() % 5 == 0 ? 0 : weight();
      break;
    case Shape::kDisc: {
      // The disc is made for the larger of the two sizes and its top left part is used, so a
      // kernel that is not square gets a cut disc that is not symmetric.
      const WeightMatrix disc = DiscWeights(std::max(height, width), weight());
      for (int r = 0; r < height; ++r)
        for (int k = 0; k < width; ++k) m.at(r, k) = disc.at(r, k);
      break;
    }
    case Shape::kSparse:
      for (uint8_t& w : m.weights) w = rng() % 9 == 0 ? weight() : 0;
      break;
    case Shape::kRuns:
      for (int r = 0; r < height; ++r) {
        uint8_t w = weight();
        for (int k = 0; k < width; ++k) {
          // A weight lasts until a one-in-four draw replaces it, and a third of the replacements
          // are 0. This gives stretches of equal weights, with entries only where one ends.
          if (rng() % 4 == 0) w = rng() % 3 == 0 ? 0 : weight();
          m.at(r, k) = w;
        }
      }
      break;
    case Shape::kEmptyRows:
      // Rows that are passed over keep their zeros, so their lists consist of a count word alone,
      // mixed at random among rows with entries.
      for (int r = 0; r < height; ++r)
        if (rng() % 2 == 0)
          for (int k = 0; k < width; ++k) m.at(r, k) = weight();
      break;
    case Shape::kBox: {
      const uint8_t w = weight();
      for (uint8_t& v : m.weights) v = w;
      break;
    }
    // Without any weight each sum is 0, and so is each quotient, whatever the source holds.
    case Shape::kZero: break;
  }
  return m;
}

// The result is never 0, because a zero divisor makes the routine copy instead of convolve and the
// check for fills only would fail.
uint32_t RandomDivisor(std::mt19937& rng, uint64_t weightSum) {
  // A kernel without weights has the sum 0, which would be a zero divisor in the first case and a
  // division by zero in the remainder of the third.
  const uint64_t sum = std::max<uint64_t>(weightSum, 1);
  switch (rng() % 6) {
    case 0: return static_cast<uint32_t>(sum);                         // equal to the weight sum
    case 1: return static_cast<uint32_t>(sum + 1 + rng() % (sum + 1));  // above it
    case 2: return static_cast<uint32_t>(1 + rng() % sum);              // at most it: quotients may wrap
    case 3: return 1;
    case 4: return 0xFFFFFFFFu - rng() % 3;
    // The product can pass 32 bits, so it is capped before the cast; a plain cast could wrap, even
    // to 0.
    default: return static_cast<uint32_t>(std::min<uint64_t>(sum * (1 + rng() % 70000), 0xFFFFFFFFu));  // far above
  }
}

// The counts stand closely on both sides of 8, 16 and 32 and of the strip limits 512 and 1024,
// where an error in handling the last few columns would appear.
const int kColumnCounts[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 18, 24, 31, 32, 33, 100, 511, 512, 513, 1024, 1025};

// Builds a kernel whose difference list matches its weights while the layout varies: span choice,
// entry order, count word of empty rows and row padding. None of these may change a result.
std::unique_ptr<SparseKernel> RandomConsistentKernel(std::mt19937& rng) {
  const int sizes[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 11, 12, 15, 16, 17};
  const int height = rng() % 10 == 0 ? 31 : sizes[rng() % std::size(sizes)];
  const int width = rng() % 10 == 0 ? 33 : sizes[rng() % std::size(sizes)];
  // The limit 7 is the number of Shape enumerators and has to grow with them.
  const WeightMatrix weights = RandomWeights(rng, height, width, static_cast<Shape>(rng() % 7));
  KernelOptions options;
  options.wideSpans = rng() % 3 == 0;
  if (rng() % 4 == 0) options.randomSpans = &rng;
  if (rng() % 2 == 0) options.shuffle = &rng;
  const int16_t emptyCounts[] = {0, -1, -3, -32768};
  options.emptyRowCount = emptyCounts[rng() % 4];
  options.rowPadding = rng() % 3 == 0 ? static_cast<int32_t>(rng() % 9) : 0;
  // Padding bytes get a random value, so a weight read past a row's end would change sums instead
  // of adding 0.
  options.rowPaddingValue = static_cast<uint8_t>(rng());
  // The kernel is built with a provisional divisor of 1, because the wanted one depends on the
  // weights inside the spans, and those exist only after construction. The next statement replaces
  // it in the descriptor.
  auto kernel = std::make_unique<SparseKernel>(weights, 1, options);
  kernel->descriptor().divisor = RandomDivisor(rng, EffectiveWeightSum(kernel->descriptor()));
  return kernel;
}

CallShape RandomRun(std::mt19937& rng) {
  CallShape run;
  run.rows = 1 + rng() % 4;
  // A quarter of the runs take any width from 1 to 1100, so widths missing from the table are
  // reached too, some with a third strip.
  run.columns = rng() % 4 == 0 ? static_cast<int>(1 + rng() % 1100) : kColumnCounts[rng() % std::size(kColumnCounts)];
  run.sourceBottomUp = rng() % 2 == 0;
  run.destinationBottomUp = rng() % 2 == 0;
  run.padding = rng() % 3 == 0 ? static_cast<int>(rng() % 5) : 0;
  run.oddStrides = rng() % 5 == 0;
  // The limit 5 matches the number of Pixels enumerators.
  run.pixels = static_cast<Pixels>(rng() % 5);
  // The poison changes from run to run, so a read outside the margin is unlikely to go unnoticed
  // because the value happens to fit.
  run.poison = static_cast<uint16_t>(rng());
  return run;
}

TEST(Convolve16, ConsistentKernelsMatchTheFormula) {
  ForEachTestedCodePath([&] {
    StartedModule m;
    // The generator is seeded anew for each code path, so all paths go through the same 160 trials
    // and a failing trial number can be compared between them.
    std::mt19937 rng(20240601);
    for (int trial = 0; trial < 160; ++trial) {
      const auto kernel = RandomConsistentKernel(rng);
      const CallShape run = RandomRun(rng);
      const KernelDescriptor& k = kernel->descriptor();
      SCOPED_TRACE(testing::Message() << "trial " << trial << ": kernel " << k.height << "x" << k.width
                                      << " divisor " << k.divisor << ", " << run.rows << "x" << run.columns);
      ExpectLikeReference(m, *kernel, run, true, rng);
      // A fatal failure inside the helper does not stop this loop. Leaving here keeps the first
      // failing trial from being followed by many more.
      if (HasFatalFailure()) return;
    }
  });
}

TEST(Convolve16, EveryStripWidthMatchesTheFormula) {
  // Seeded once outside the callback, so each code path continues the sequence and sees other
  // pixels.
  std::mt19937 rng(31);
  const WeightMatrix shapes[] = {BoxWeights(3, 3, 1), DiscWeights(7, 1), DiscWeights(8, 200),
                                 brisan_reference::GaussianLikeWeights(5), BoxWeights(1, 6, 9)};
  ForEachTestedCodePath([&] {
    StartedModule m;
    for (const WeightMatrix& weights : shapes) {
      // Dividing by the weight sum makes each result a weighted mean, which cannot pass 65535, so
      // no quotient wraps in this test.
      SparseKernel kernel(weights, static_cast<uint32_t>(weights.Sum()));
      for (int columns : {1, 511, 512, 513, 1024, 1025}) {
        SCOPED_TRACE(testing::Message() << weights.height << "x" << weights.width << ", " << columns << " columns");
        CallShape run;
        run.rows = 3;
        run.columns = columns;
        run.pixels = Pixels::kUniform;
        ExpectLikeReference(m, kernel, run, true, rng);
      }
    }
  });
}

TEST(Convolve16, HugeSumsStayExact) {
  // 31 x 31 weights of 255 over pixels of 65535: sums near 2^34, so quotients
  // by small divisors exceed 16 and even 32 bits.
  std::mt19937 rng(41);
  SparseKernel kernel(BoxWeights(31, 31, 255), 1);
  ForEachTestedCodePath([&] {
    StartedModule m;
    // The full weight sum is 961 * 255 = 245055. For a window of 65535 throughout, that divisor
    // gives back 65535, the divisor 3 gives 5353226475, which needs more than 32 bits, and
    // 0xFFFFFFFF gives 4 after rounding.
    for (uint32_t divisor : {1u, 3u, 255u, 961u * 255u, 961u * 255u - 1u, 0x80000001u, 0xFFFFFFFFu}) {
      SCOPED_TRACE(divisor);
      // Neither the weights nor the difference list depend on the divisor, so one kernel serves
      // all of them.
      kernel.descriptor().divisor = divisor;
      for (Pixels pixels : {Pixels::kBright, Pixels::kSparseBright}) {
        CallShape run;
        run.rows = 2;
        run.columns = 70;
        run.pixels = pixels;
        ExpectLikeReference(m, kernel, run, true, rng);
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Difference lists that do not describe the weights: the module still
// computes exactly what the steps of the plain version give, whatever the
// changes (any 16-bit value), their number and their order.

std::unique_ptr<SparseKernel> RandomArbitraryKernel(std::mt19937& rng) {
  const int height = 1 + rng() % 9;
  const int width = 1 + rng() % 20;
  std::vector<uint8_t> weights(static_cast<size_t>(height) * width);
  for (uint8_t& w : weights) w = static_cast<uint8_t>(rng());
  std::vector<int32_t> spans;
  for (int r = 0; r < height; ++r) {
    // Both ends are drawn from 0 to width inclusive, so a span may be empty or cover the whole
    // row.
    int first = rng() % (width + 1), end = rng() % (width + 1);
    // Puts the ends in order, as a span is a first column followed by an exclusive end.
    if (first > end) std::swap(first, end);
    spans.push_back(first);
    spans.push_back(end);
  }
  const int changeKind = rng() % 4;
  auto change = [&]() -> int16_t {
    switch (changeKind) {
      // From -255 to 255, the range that differences of two 8-bit weights can have. The other
      // kinds go beyond it.
      case 0: return static_cast<int16_t>(static_cast<int>(rng() % 511) - 255);
      case 1: return static_cast<int16_t>(rng());
      case 2: {
        const int16_t extremes[] = {-32768, -32767, 32767, 32766, -1, 1, 0};
        return extremes[rng() % std::size(extremes)];
      }
      // The two branches meet in an unsigned type, where a negative value becomes a very large
      // one; the cast to 16 bits brings back the value from -29999 to 29999.
      default: return static_cast<int16_t>(rng() % 2 == 0 ? rng() % 30000 : -static_cast<int>(rng() % 30000));
    }
  };
  std::vector<int16_t> list;
  for (int r = 0; r < height; ++r) {
    // Counts run from -4 to 2 * width + 3, so a row can have no entries with a negative count
    // word, or more entries than it has columns.
    const int count = static_cast<int>(rng() % (2 * width + 8)) - 4;
    list.push_back(static_cast<int16_t>(count));
    for (int e = 0; e < count; ++e) {
      // Column `width` is allowed because a run that reaches the row's end is closed there.
      // Columns may repeat and come in any order.
      list.push_back(static_cast<int16_t>(rng() % (width + 1)));
      list.push_back(change());
    }
  }
  const uint32_t divisors[] = {1, 2, 3, 7, 255, 65535, 65536, 1000003, 0x7FFFFFFFu, 0xFFFFFFFFu};
  // The index limit is the length of the divisor table above. None of its values is 0, so each of
  // these kernels convolves.
  return std::make_unique<SparseKernel>(height, width, width, std::move(weights), divisors[rng() % 10],
                                        std::move(spans), std::move(list));
}

TEST(Convolve16, ArbitraryDifferenceListsMatchTheReference) {
  ForEachTestedCodePath([&] {
    StartedModule m;
    std::mt19937 rng(51);
    for (int trial = 0; trial < 160; ++trial) {
      const auto kernel = RandomArbitraryKernel(rng);
      CallShape run = RandomRun(rng);
      SCOPED_TRACE(testing::Message() << "trial " << trial << ": " << run.rows << "x" << run.columns);
      // The weights are random and unrelated to the list, so only the plain reference, which
      // follows the list, can be compared.
      ExpectLikeReference(m, *kernel, run, false, rng);
      if (HasFatalFailure()) return;
    }
  });
}

TEST(Convolve16, LongListsOfLargeChanges) {
  // Many entries with changes near the 16-bit limits, of one sign, so that
  // sums of a few of them already exceed 32 bits.
  std::mt19937 rng(61);
  // One entry of -32768 over a pixel of 65535 contributes 2147450880 in size. Two make 4294901760,
  // still just below 2^32, and a third passes it.
  for (int16_t change : {int16_t{-32768}, int16_t{32767}, int16_t{30000}, int16_t{-255}}) {
    SCOPED_TRACE(change);
    const int height = 5, width = 12;
    std::vector<int16_t> list;
    for (int r = 0; r < height; ++r) {
      list.push_back(40);
      for (int e = 0; e < 40; ++e) {
        // The 13 columns from 0 to 12 are gone through in turn, so 40 entries name column 0 four
        // times and each other column three times. Repeated columns have to add up.
        list.push_back(static_cast<int16_t>(e % (width + 1)));
        list.push_back(change);
      }
    }
    std::vector<int32_t> spans;
    for (int r = 0; r < height; ++r) spans.insert(spans.end(), {0, width});
    SparseKernel kernel(height, width, width, std::vector<uint8_t>(height * width, 255), 977, spans, list);
    ForEachTestedCodePath([&] {
      StartedModule m;
      for (int columns : {5, 40, 512}) {
        CallShape run;
        run.rows = 2;
        run.columns = columns;
        run.pixels = Pixels::kBright;
        ExpectLikeReference(m, kernel, run, false, rng);
      }
    });
  }
}

// ---------------------------------------------------------------------------
// Nothing outside the windows is read: the source's stored pixels are
// exactly the windows' union, between inaccessible pages, so that a read of
// one pixel too many, before the first window or after the last, faults.

void ExpectExactWindows(StartedModule& m, const SparseKernel& kernel, int planeRows, int planeColumns,
                        GuardSide side, bool consistent) {
  // Runs one call on a source that stores just the pixels its windows need and compares the result
  // pixel by pixel. An access outside shows up as a fault, not as a wrong value.
  const KernelDescriptor& k = kernel.descriptor();
  const int top = k.height >> 1, bottom = k.height - 1 - top, left = k.width >> 1, right = k.width - 1 - left;
  // The page-guarded plane takes one margin for all four sides, so the largest is used and the
  // rectangle is enlarged below to use up the rest.
  const int margin = std::max(std::max(top, bottom), std::max(left, right));
  PageGuardedPlane<uint16_t> source(planeRows, planeColumns, margin, side);
  std::mt19937 rng(planeRows * 7 + planeColumns);
  source.Fill([&](int, int) { return static_cast<uint16_t>(rng()); });
  // The rectangle whose windows cover the stored pixels exactly.
  const int rows = planeRows + 2 * margin - top - bottom;
  // For a 4x6 kernel and a 2x1 plane the margin is 3 and 8x7 pixels are stored. The rectangle
  // becomes 5x2, and with 3 more rows and 5 more columns for the windows it needs exactly 8x7.
  const int columns = planeColumns + 2 * margin - left - right;
  // Moves the first pixel so that its window begins at the first stored pixel. In the 4x6 case
  // this is position (-1, 0), whose window starts at (-3, -3).
  const uint16_t* origin = &source.at(top - margin, left - margin);
  // Without a margin the destination is as tightly bounded as the source, so a write past its
  // guarded side faults as well.
  PageGuardedPlane<uint16_t> destination(rows, columns, 0, side);
  // The expected pixels are packed without padding, which is why the plain versions get a
  // destination stride of columns * 2 bytes.
  std::vector<uint16_t> expected(static_cast<size_t>(rows) * columns);
  m.routines.convolve16(origin, destination.origin(), rows, columns, source.rowBytes(), destination.rowBytes(),
                        kernel.params());
  if (consistent) {
    brisan_reference::Convolve16Direct(origin, expected.data(), rows, columns, source.rowBytes(), columns * 2, k);
  } else {
    brisan_reference::Convolve16Reference(origin, expected.data(), rows, columns, source.rowBytes(), columns * 2, k);
  }
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x)
      ASSERT_EQ(destination.at(y, x), expected[static_cast<size_t>(y) * columns + x]) << "pixel " << y << ", " << x;
}

TEST(Convolve16, ReadsOnlyTheWindows) {
  std::mt19937 rng(91);
  std::vector<std::unique_ptr<SparseKernel>> kernels;
  // The sizes include a single pixel, even heights and widths, whose windows are not centred, and
  // kernels of one row or one column, which need a margin in one direction only.
  for (auto [h, w] : {std::pair{1, 1}, std::pair{3, 3}, std::pair{4, 6}, std::pair{6, 4}, std::pair{2, 16},
                      std::pair{1, 41}, std::pair{41, 1}})
    kernels.push_back(std::make_unique<SparseKernel>(RandomWeights(rng, h, w, Shape::kDense), 5000));
  kernels.push_back(std::make_unique<SparseKernel>(DiscWeights(31, 1), 755));
  kernels.push_back(std::make_unique<SparseKernel>(brisan_reference::GaussianLikeWeights(15), 40000));
  KernelOptions wide;
  wide.wideSpans = true;
  kernels.push_back(std::make_unique<SparseKernel>(BoxWeights(5, 8, 200), 1, wide));  // sums past 2^32
  ForEachTestedCodePath([&] {
    StartedModule m;
    // The host calls are not examined in this test, only the pixels and the memory touched, so
    // recording is switched off.
    m.host.SetRecording(false);
    for (const auto& kernel : kernels) {
      SCOPED_TRACE(testing::Message() << kernel->descriptor().height << "x" << kernel->descriptor().width);
      // Memory is protected in whole pages, so a block of arbitrary size can touch an inaccessible
      // page exactly at one end only. Running both sides checks both ends.
      for (GuardSide side : {GuardSide::kAfter, GuardSide::kBefore}) {
        // With 600 columns the source is also read at the border between two strips.
        for (int planeColumns : {1, 9, 17, 40, 600}) {
          ExpectExactWindows(m, *kernel, 2, planeColumns, side, true);
          if (HasFatalFailure()) return;
        }
      }
    }
    // Difference lists that reach the first and the last column of every
    // row's window (columns 0 and width).
    for (int trial = 0; trial < 12; ++trial) {
      const auto kernel = RandomArbitraryKernel(rng);
      for (GuardSide side : {GuardSide::kAfter, GuardSide::kBefore}) {
        ExpectExactWindows(m, *kernel, 2, 1 + static_cast<int>(rng() % 80), side, false);
        if (HasFatalFailure()) return;
      }
    }
  });
}

// ---------------------------------------------------------------------------
// Strips, fills and the rectangle-copy hand-off.

TEST(Convolve16, FillsOncePerRowOfEveryStrip) {
  SparseKernel kernel(BoxWeights(3, 3, 1), 9);
  for (int columns : {1, 511, 512, 513, 1024, 1025}) {
    SCOPED_TRACE(testing::Message() << columns << " columns");
    // A new module for each width makes the record start empty, so no Clear is needed before the
    // call.
    StartedModule m;
    GuardedPlane<uint16_t> source(SourceShape(kernel.descriptor(), 3, columns), 0);
    GuardedPlane<uint16_t> destination(DestinationShape(3, columns, false, 0), kCanary);
    m.routines.convolve16(source.origin(), destination.origin(), 3, columns, source.rowBytes(),
                          destination.rowBytes(), kernel.params());
    const std::vector<HostCall> calls = m.host.recorder().Calls();
    // Once every call is known to be a fill, the whole record can be read as fills below.
    ASSERT_EQ(calls.size(), m.host.recorder().Count(CallKind::kFill));
    EXPECT_EQ(FillCounts(calls), ExpectedFillCounts(3, columns));
    for (const HostCall& call : calls) {
      EXPECT_EQ(call.args[2], 0);
      // 4096 bytes are 512 columns of 8 bytes, the size of a full strip.
      EXPECT_LE(call.args[1], 4096);
      // The accumulator is the routine's own, not a plane.
      EXPECT_FALSE(call.args[0] >= Address(&destination.at(-4, -4)) &&
                   call.args[0] <= Address(&destination.at(3 + 3, columns + 3)));
    }
  }
}

TEST(Convolve16, ZeroOrNegativeColumnsWriteNothing) {
  SparseKernel kernel(DiscWeights(5, 3), 60);
  ForEachTestedCodePath([&] {
    {
      // 0 columns: a fill of 0 bytes per row; pixel 0's window (one column
      // past an empty rectangle's margin) may be read, nothing is written.
      StartedModule m;
      GuardedPlane<uint16_t> source(SourceShape(kernel.descriptor(), 4, 1), 0x7777);
      // The rectangle has no columns, so the whole plane counts as outside and any write is found.
      GuardedPlane<uint16_t> destination(DestinationShape(4, 0, false, 1), kCanary);
      m.routines.convolve16(source.origin(), destination.origin(), 4, 0, source.rowBytes(), destination.rowBytes(),
                            kernel.params());
      // Zero columns still make one strip, hence one empty fill for each of the 4 rows.
      EXPECT_EQ(FillCounts(m.host.recorder().Calls()), std::vector<int64_t>(4, 0));
      EXPECT_TRUE(destination.OutsideRectangleIs(kCanary));
    }
    // The values lie on both sides of a multiple of the strip width, and the smallest one has no
    // positive counterpart in 32 bits, so arithmetic on the column count must not depend on
    // negating it.
    for (int32_t columns : {-1, -512, -513, std::numeric_limits<int32_t>::min()}) {
      // Negative columns: the same fills as for 0, and no pixel is read or
      // written (the planes are null).
      SCOPED_TRACE(columns);
      StartedModule m;
      m.routines.convolve16(nullptr, nullptr, 3, columns, 1000, 1000, kernel.params());
      EXPECT_EQ(FillCounts(m.host.recorder().Calls()), std::vector<int64_t>(3, 0));
      for (const HostCall& call : m.host.recorder().Calls()) EXPECT_EQ(call.kind, CallKind::kFill);
    }
  });
}

// The kernel is usable here, so without rows there is nothing to clear and no call at all. An
// unusable kernel behaves differently: it makes one copy call even for 0 rows.
TEST(Convolve16, NoRowsCallsNothing) {
  SparseKernel kernel(BoxWeights(3, 3, 1), 9);
  for (int32_t rows : {0, -1, std::numeric_limits<int32_t>::min()}) {
    for (int32_t columns : {0, 5, 1025}) {
      SCOPED_TRACE(testing::Message() << rows << " rows, " << columns << " columns");
      StartedModule m;
      // The planes have one real row and at least one column, so a row processed by mistake would
      // have a place to show.
      GuardedPlane<uint16_t> source(SourceShape(kernel.descriptor(), 1, std::max(columns, 1)), 0x7777);
      GuardedPlane<uint16_t> destination(DestinationShape(1, std::max(columns, 1), false, 0), kCanary);
      m.routines.convolve16(source.origin(), destination.origin(), rows, columns, source.rowBytes(),
                            destination.rowBytes(), kernel.params());
      EXPECT_TRUE(m.host.recorder().Calls().empty());
      EXPECT_TRUE(destination.OutsideRectangleIs(kCanary));
      // Checks the rectangle itself, which the check for the outside leaves out: its single row
      // must still hold the canary.
      EXPECT_EQ(Rectangle(destination), std::vector<uint16_t>(std::max(columns, 1), kCanary));
    }
  }
}

// The rectangle copies expected for one call with an unusable kernel: per
// strip, pieces of at most 32767 rows (one piece for 32767 rows or fewer,
// with the row count as given).
std::vector<std::vector<int64_t>> ExpectedCopies(const uint16_t* source, uint16_t* destination, int32_t rows,
                                                 int32_t columns, int32_t sourceRowBytes,
                                                 int32_t destinationRowBytes) {
  std::vector<std::vector<int64_t>> copies;
  for (int strip = 0; strip < Strips(columns); ++strip) {
    const int64_t stripColumns = std::max(0, std::min(512, columns - 512 * strip));
    // Strides are in bytes, so the strip's start is turned into a byte pointer once its offset in
    // pixels has been added.
    const auto* from = reinterpret_cast<const uint8_t*>(source + 512 * strip);
    const auto* to = reinterpret_cast<const uint8_t*>(destination + 512 * strip);
    if (rows <= 32767) {
      // The arguments stand in the order source, destination, rows, bytes per row, source stride,
      // destination stride. Row counts below -32768 are raised to it.
      copies.push_back({Address(from), Address(to), std::max(rows, -32768), stripColumns * 2, sourceRowBytes,
                        destinationRowBytes});
      continue;
    }
    // 70000 rows give pieces of 32767, 32767 and 4466. The counter has 64 bits because stepping
    // past a row count near the 32-bit limit would overflow a smaller one.
    for (int64_t row = 0; row < rows; row += 32767)
      copies.push_back({Address(from + row * sourceRowBytes), Address(to + row * destinationRowBytes),
                        std::min<int64_t>(32767, rows - row), stripColumns * 2, sourceRowBytes,
                        destinationRowBytes});
  }
  return copies;
}

// A divisor of 0, or a height or width of 0 or below, keeps a kernel from being used for a
// convolution.
struct UnusableKernel {
  const char* name;
  int32_t height, width;
  uint32_t divisor;
};

TEST(Convolve16, UnusableKernelsCopyEachStrip) {
  const UnusableKernel kernels[] = {
      {"divisor 0", 3, 3, 0},  {"width 0", 3, 0, 9},      {"height 0", 0, 3, 9},
      {"width -1", 3, -1, 9},  {"height -7", -7, 3, 9},   {"all three", 0, 0, 0},
  };
  struct Size {
    int32_t rows, columns;
  };
  // The sizes give one, two and three strips. With 0 columns one copy of 0 bytes per row is still
  // expected.
  const Size sizes[] = {{3, 1000}, {2, 1}, {2, 512}, {2, 513}, {4, 1025}, {3, 0}};
  std::mt19937 rng(71);
  for (const UnusableKernel& unusable : kernels) {
    // Weights and lists that would convolve if they were used.
    SparseKernel kernel(DiscWeights(3, 1), 5);
    // Only the descriptor is changed after a valid kernel was built, so the routine has to decide
    // by these three values.
    kernel.descriptor().height = unusable.height;
    kernel.descriptor().width = unusable.width;
    kernel.descriptor().divisor = unusable.divisor;
    for (const Size& size : sizes) {
      for (bool bottomUp : {false, true}) {
        SCOPED_TRACE(testing::Message() << unusable.name << ", " << size.rows << "x" << size.columns
                                        << (bottomUp ? " bottom-up" : ""));
        StartedModule m;
        PlaneShape shape = DestinationShape(size.rows, size.columns, bottomUp, 3);
        GuardedPlane<uint16_t> source(shape, 0x7777);
        source.FillMargin([&](int, int) { return static_cast<uint16_t>(rng()); });
        // The destination runs in the opposite direction and has other padding than the source, so
        // strides exchanged between the two would show both in the pixels and in the recorded
        // arguments.
        shape.bottomUp = !bottomUp;
        shape.padding = 1;
        GuardedPlane<uint16_t> destination(shape, kCanary);
        m.routines.convolve16(source.origin(), destination.origin(), size.rows, size.columns, source.rowBytes(),
                              destination.rowBytes(), kernel.params());
        EXPECT_EQ(Rectangle(destination), Rectangle(source));
        EXPECT_TRUE(destination.OutsideRectangleIs(kCanary));
        std::vector<std::vector<int64_t>> copies;
        for (const HostCall& call : m.host.recorder().Calls()) {
          ASSERT_EQ(call.kind, CallKind::kRectangleCopy);
          // The full argument list is kept, so the comparison below also covers the number of
          // arguments and the order of the copies.
          copies.push_back(call.args);
        }
        EXPECT_EQ(copies, ExpectedCopies(source.origin(), destination.origin(), size.rows, size.columns,
                                         source.rowBytes(), destination.rowBytes()));
      }
    }
  }
}

TEST(Convolve16, ThousandColumnsWithDivisorZeroMakeTwoCopies) {
  SparseKernel kernel(BoxWeights(3, 3, 1), 0);
  StartedModule m;
  GuardedPlane<uint16_t> source(DestinationShape(2, 1000, false, 0), 1);
  GuardedPlane<uint16_t> destination(DestinationShape(2, 1000, false, 0), kCanary);
  // The strides differ from the planes' own on purpose: they must reach the host unchanged. The
  // guard rows take up the shift of the second row, and only the arguments are compared.
  m.routines.convolve16(source.origin(), destination.origin(), 2, 1000, 2100, 2200, kernel.params());
  const std::vector<HostCall> calls = m.host.recorder().Calls();
  ASSERT_EQ(calls.size(), 2u);
  // The first strip has 512 columns or 1024 bytes; the second has the remaining 488 columns or 976
  // bytes and starts 512 pixels further on.
  const std::vector<int64_t> first = {Address(source.origin()), Address(destination.origin()), 2, 1024, 2100, 2200};
  const std::vector<int64_t> second = {Address(source.origin() + 512), Address(destination.origin() + 512), 2, 976,
                                       2100, 2200};
  EXPECT_EQ(calls[0].args, first);
  EXPECT_EQ(calls[1].args, second);
}

TEST(Convolve16, TallCopiesArriveWhole) {
  // A strip copy of more than 32767 rows is split into pieces that fit a
  // 16-bit row count, so that every row is copied; 32767 rows are one copy.
  SparseKernel kernel(BoxWeights(3, 3, 1), 0);
  struct Size {
    int32_t rows, columns;
  };
  // 32768 rows split into 32767 and 1. 32769 rows of 516 columns make four copies: pieces of 32767
  // and 2 rows for the first strip, then the same for the 4 remaining columns.
  for (const Size size : {Size{32767, 3}, Size{32768, 3}, Size{70000, 2}, Size{32769, 516}}) {
    for (bool bottomUp : {false, true}) {
      SCOPED_TRACE(testing::Message() << size.rows << "x" << size.columns << (bottomUp ? " bottom-up" : ""));
      StartedModule m;
      PlaneShape shape = DestinationShape(size.rows, size.columns, bottomUp, 0);
      shape.guard = 1;
      GuardedPlane<uint16_t> source(shape, 0x7777);
      // The values repeat after 65536 pixels, which is 32768 rows of 2 columns. A piece misplaced
      // by 32767 rows therefore still differs from the right one.
      uint16_t next = 1;
      source.FillMargin([&](int, int) { return next++; });
      GuardedPlane<uint16_t> destination(shape, kCanary);
      m.routines.convolve16(source.origin(), destination.origin(), size.rows, size.columns, source.rowBytes(),
                            destination.rowBytes(), kernel.params());
      EXPECT_TRUE(Rectangle(destination) == Rectangle(source)) << "not every row was copied";
      EXPECT_TRUE(destination.OutsideRectangleIs(kCanary));
      std::vector<std::vector<int64_t>> copies;
      for (const HostCall& call : m.host.recorder().Calls()) copies.push_back(call.args);
      EXPECT_EQ(copies, ExpectedCopies(source.origin(), destination.origin(), size.rows, size.columns,
                                       source.rowBytes(), destination.rowBytes()));
    }
  }
}

TEST(Convolve16, UnusableKernelCopiesOddCountsAsPinned) {
  // Row counts of 0 or below copy nothing; counts the 16-bit field cannot
  // hold are pinned to -32768 rather than wrapped to a positive count.
  SparseKernel kernel(BoxWeights(3, 3, 1), 0);
  struct Case {
    int32_t rows, columns;
    // What the host must receive for the row count and the bytes per row, both after pinning.
    int64_t rowsPassed, bytesPassed;
  };
  // Cut to 16 bits, -40000 would become 25536 and that many rows would be copied. Negative column
  // counts become 0 bytes while the row count stays as it is.
  const Case cases[] = {{0, 10, 0, 20},          {-5, 10, -5, 20},        {-32768, 10, -32768, 20},
                        {-40000, 10, -32768, 20}, {-70000, 10, -32768, 20}, {3, -1, 3, 0},
                        {3, -100000, 3, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " rows, " << c.columns << " columns");
    StartedModule m;
    GuardedPlane<uint16_t> source(DestinationShape(3, 10, false, 0), 1);
    GuardedPlane<uint16_t> destination(DestinationShape(3, 10, false, 0), kCanary);
    m.routines.convolve16(source.origin(), destination.origin(), c.rows, c.columns, source.rowBytes(),
                          destination.rowBytes(), kernel.params());
    const std::vector<HostCall> calls = m.host.recorder().Calls();
    // None of these cases is split, so one call is expected even where nothing can be copied.
    ASSERT_EQ(calls.size(), 1u);
    const std::vector<int64_t> expected = {Address(source.origin()), Address(destination.origin()), c.rowsPassed,
                                           c.bytesPassed, source.rowBytes(), destination.rowBytes()};
    EXPECT_EQ(calls[0].args, expected);
    EXPECT_EQ(Rectangle(destination), std::vector<uint16_t>(30, kCanary));
  }
}

// ---------------------------------------------------------------------------
// The exact division used by every path (white box: the linked module's).

TEST(Convolve16, DividerMatchesHardwareDivision) {
  using brisan::convolve16::Divide;
  using brisan::convolve16::DivideBelow2To32;
  using brisan::convolve16::MakeDivider;
  std::mt19937_64 rng(81);
  std::vector<uint32_t> divisors;
  // Small divisors are tried without gaps; larger ones are sampled.
  for (uint32_t d = 1; d <= 600; ++d) divisors.push_back(d);
  // Takes each power of two with its neighbours up to 2 away, where the shift a divider needs
  // changes. For bit 1 the delta -2 gives 0, which the loop below passes over.
  for (int bit = 1; bit < 32; ++bit)
    for (int64_t delta = -2; delta <= 2; ++delta) divisors.push_back(static_cast<uint32_t>((int64_t{1} << bit) + delta));
  divisors.push_back(0xFFFFFFFFu);
  divisors.push_back(0xFFFFFFFEu);
  // The random shift spreads the divisors over many magnitudes, and setting the lowest bit keeps
  // them from being 0.
  for (int i = 0; i < 400; ++i) divisors.push_back(static_cast<uint32_t>(rng() >> (rng() % 32)) | 1u);
  for (uint32_t d : divisors) {
    if (d == 0) continue;
    const auto divider = MakeDivider(d);
    // The fixed dividends lie around the divisor, around 2^32 and at the top of the 64-bit range.
    std::vector<uint64_t> dividends = {0, 1, d - 1ull, d, d + 1ull, 0xFFFFFFFFull, 0x100000000ull,
                                       0xFFFFFFFFFFFFFFFFull, 0xFFFFFFFFFFFFFFFEull, 0x8000000000000000ull};
    for (int i = 0; i < 24; ++i) {
      const uint64_t n = rng() >> (rng() % 64);
      dividends.push_back(n);
      // The quotient changes at a multiple of the divisor, so the numbers just before it, at it
      // and at the end of its step are the ones an inexact reciprocal gets wrong first.
      const uint64_t multiple = (n / d) * d;
      dividends.push_back(multiple);
      // For a multiple of 0 this wraps to 2^64 - 1, which is as good a dividend as any other.
      dividends.push_back(multiple - 1);
      dividends.push_back(multiple + d - 1);
    }
    for (uint64_t n : dividends) {
      ASSERT_EQ(Divide(divider, n), n / d) << n << " / " << d;
      // The shorter division is defined only for dividends below 2^32, so larger ones are kept
      // from it.
      if (n < 0x100000000ull) {
        ASSERT_EQ(DivideBelow2To32(divider, n), n / d) << n << " / " << d << " (32-bit)";
      }
    }
  }
}

TEST(Convolve16, BoundedDividerMatchesHardwareDivision) {
  using brisan::convolve16::DivideBelowBound;
  using brisan::convolve16::MakeBoundedDivider;
  std::mt19937_64 rng(82);
  EXPECT_EQ(MakeBoundedDivider(1, 1000).magic, 0u) << "divisor 1 has no magic below 2^32";
  EXPECT_EQ(MakeBoundedDivider(9, 0x100000000ull).magic, 0u) << "bounds of 2^32 and above have none";
  int found = 0, tried = 0;
  for (int i = 0; i < 3000; ++i) {
    const uint32_t d = i < 300 ? static_cast<uint32_t>(i + 1) : static_cast<uint32_t>(rng() >> (rng() % 33)) | 1u;
    // The second bound is the largest rounded sum of a 3x3 kernel of ones with divisor 9: 9 *
    // 65535 + 4 = 589819. The last is 2^32 - 1 plus half the divisor, so it stays within 32 bits
    // only for divisor 1.
    const uint64_t bounds[] = {0xFFFFFFFFull, 9ull * 65535 + 4, rng() % 0x100000000ull, rng() % 100000000,
                               (uint64_t{d} >> 1) + 65537ull * 65535};
    for (uint64_t bound : bounds) {
      if (bound > 0xFFFFFFFFull) continue;
      ++tried;
      const auto divider = MakeBoundedDivider(d, bound);
      // A magic of 0 means that no multiplier fits this divisor and bound, and the division must
      // not be called with it. Such pairs count as tried but not as found.
      if (divider.magic == 0) continue;
      ++found;
      ASSERT_GE(divider.shift, 32u);
      std::vector<uint64_t> dividends = {0, 1, bound, bound - (bound > 0), d - 1ull, d};
      for (int k = 0; k < 16; ++k) {
        const uint64_t n = rng() % (bound + 1);
        dividends.push_back(n);
        dividends.push_back((n / d) * d);
        dividends.push_back((n / d) * d + d - 1);
        // If the bound is below the divisor this wraps to a huge number, which the check against
        // the bound below drops.
        dividends.push_back((bound / d) * d - 1);
      }
      for (uint64_t n : dividends) {
        // The result is promised only up to the bound, and d or d - 1 may lie above it.
        if (n > bound) continue;
        ASSERT_EQ(DivideBelowBound(divider, n), n / d) << n << " / " << d << " below " << bound;
      }
    }
  }
  // Without this the test would also pass if no multiplier were ever found, as then no division
  // would be compared.
  EXPECT_GT(found, tried / 2) << "the bounded division should serve most divisors";
}

// Which kernels may be computed modulo 2^32: only those whose running sums
// are the convolution itself and stay below 2^32.
TEST(Convolve16, ThirtyTwoBitRowsOnlyForConsistentBoundedKernels) {
  using brisan::convolve16::RunningSumsFit32Bits;
  std::mt19937 rng(83);
  WeightMatrix weights = DiscWeights(7, 3);
  // One weight that differs from the disc's 3 gives the middle row a change between two nonzero
  // weights.
  weights.at(3, 0) = 9;
  auto fits = [](const SparseKernel& kernel) {
    uint64_t bound = 0;
    return RunningSumsFit32Bits(kernel.descriptor(), bound);
  };
  {
    SparseKernel kernel(weights, 100);
    EXPECT_TRUE(fits(kernel));
  }
  {
    KernelOptions options;
    options.shuffle = &rng;
    options.wideSpans = true;
    options.emptyRowCount = -3;
    // Entry order, wide spans and a negative count for empty rows leave the sums as they are, so
    // they must not rule out 32 bits.
    EXPECT_TRUE(fits(SparseKernel(weights, 100, options)));
  }
  // Each row's list: count, then (column, change) pairs. Row 0 of the 7x7
  // disc of 3 has weights in columns 2 to 4: entries (2, -3) and (5, 3).
  SparseKernel base(weights, 100);
  // This refers to the list inside `base`, which therefore has to outlive the two lambdas below.
  const std::vector<int16_t>& list = base.differences();
  ASSERT_EQ(std::vector<int16_t>(list.begin(), list.begin() + 5), (std::vector<int16_t>{2, 2, -3, 5, 3}));
  // Builds a kernel with the same weights and spans but another list, so a changed answer can come
  // only from the list.
  auto withList = [&](std::vector<int16_t> changed) {
    std::vector<uint8_t> bytes(weights.weights);
    std::vector<int32_t> spans;
    for (int r = 0; r < 7; ++r) spans.insert(spans.end(), {base.descriptor().spans[2 * r], base.descriptor().spans[2 * r + 1]});
    return std::make_unique<SparseKernel>(7, 7, 7, bytes, 100, spans, std::move(changed));
  };
  // Replaces the five words of row 0, its count and two pairs, and keeps the rest from word 5 on.
  // The new row may be shorter or longer, since the rows simply follow one another.
  auto edited = [&](std::initializer_list<int16_t> row0) {
    std::vector<int16_t> changed(row0);
    changed.insert(changed.end(), list.begin() + 5, list.end());
    return withList(changed);
  };
  EXPECT_TRUE(fits(*edited({2, 5, 3, 2, -3})));       // order does not matter
  EXPECT_FALSE(fits(*edited({2, 2, -3, 5, 4})));      // a wrong change
  EXPECT_FALSE(fits(*edited({2, 2, -3, 2, -3})));     // one column twice, one missing
  EXPECT_FALSE(fits(*edited({1, 2, -3})));            // a change missing
  EXPECT_FALSE(fits(*edited({3, 2, -3, 5, 3, 4, 0})));  // a change of 0
  EXPECT_FALSE(fits(*edited({2, 2, -3, 8, 3})));      // a column past the kernel
  {
    SparseKernel kernel(weights, 100);
    // The rounding term is 2147483647, and the small weights add only a few million, so the total
    // stays well below 2^32.
    kernel.descriptor().divisor = 0xFFFFFFFFu;  // floor(divisor / 2) alone is near 2^31
    EXPECT_TRUE(fits(kernel));
  }
  {
    auto kernel = withList(std::vector<int16_t>(list));
    // Only the descriptor's width changes; the stored weights still have 7 columns.
    kernel->descriptor().width = 1025;  // wider than the consistency check serves
    EXPECT_FALSE(fits(*kernel));
  }
  // Sums up to floor(divisor / 2) + 65537 * 65535 = 2^32 - 1 with divisor 1.
  WeightMatrix heavy = BoxWeights(17, 16, 255);
  // Sixteen full rows give 16 * 16 * 255 = 65280, and the last row adds 255 and 2, which makes
  // 65537.
  heavy.at(16, 15) = 2;
  for (int k = 0; k < 14; ++k) heavy.at(16, k) = 0;
  ASSERT_EQ(heavy.Sum(), 65537u);
  EXPECT_TRUE(fits(SparseKernel(heavy, 1)));
  // Half of divisor 2 adds 1 to the largest sum, giving exactly 2^32, one more than fits.
  EXPECT_FALSE(fits(SparseKernel(heavy, 2)));
}

TEST(Convolve16, SumsAtTheTopOf32Bits) {
  // Weight sum 65537 over pixels of 65535: running sums reach exactly
  // 2^32 - 1 with divisor 1 (rows computed modulo 2^32), and 2^32 with
  // divisor 2 or 3 (rows computed in 64 bits).
  WeightMatrix heavy = BoxWeights(17, 16, 255);
  heavy.at(16, 15) = 2;
  for (int k = 0; k < 14; ++k) heavy.at(16, k) = 0;
  std::mt19937 rng(84);
  ForEachTestedCodePath([&] {
    StartedModule m;
    // For a window of 65535 throughout, divisor 65537 gives 65535, while 65536 gives (4294967295 +
    // 32768) / 65536 = 65536, whose low 16 bits are 0.
    for (uint32_t divisor : {1u, 2u, 3u, 65537u, 65536u}) {
      SCOPED_TRACE(divisor);
      SparseKernel kernel(heavy, divisor);
      for (Pixels pixels : {Pixels::kBright, Pixels::kUniform}) {
        CallShape run;
        run.rows = 2;
        run.columns = 45;
        run.pixels = pixels;
        ExpectLikeReference(m, kernel, run, true, rng);
      }
    }
  });
}

TEST(Convolve16, EntryCountsAroundTheRegisterLimit) {
  // Lists of 0 to 14 entries (rows of one run each: two entries a row, and
  // rows without weight), which the vector paths split into register-held
  // pairs differently.
  std::mt19937 rng(85);
  ForEachTestedCodePath([&] {
    StartedModule m;
    // At most 7 of the 8 rows are used here, which leaves the last row free for the extra run.
    for (int rowsWithWeight = 0; rowsWithWeight <= 7; ++rowsWithWeight) {
      for (bool oddEntry : {false, true}) {
        // The run in columns 1 to 3 gives each used row an entry at column 1 and one at column 4,
        // both inside the kernel's 5 columns.
        WeightMatrix weights = BoxWeights(8, 5, 0);
        for (int r = 0; r < rowsWithWeight; ++r)
          for (int k = 1; k < 4; ++k) weights.at(r, k) = static_cast<uint8_t>(10 + r);
        // A run to the row's end has one entry inside the kernel's columns
        // and one at column `width`.
        if (oddEntry) weights.at(7, 4) = 7, weights.at(7, 3) = 7;
        // Without any weight the divisor becomes 1; a divisor of 0 would lead to copies instead of
        // the fills that the helper expects.
        SparseKernel kernel(weights, static_cast<uint32_t>(std::max<uint64_t>(1, weights.Sum())));
        SCOPED_TRACE(testing::Message() << kernel.Entries() << " entries");
        for (int columns : {17, 18, 24, 31, 32, 33, 47, 512}) {
          CallShape run;
          run.rows = 2;
          run.columns = columns;
          ExpectLikeReference(m, kernel, run, true, rng);
        }
      }
    }
  });
}

}  // namespace
}  // namespace brisan_test
