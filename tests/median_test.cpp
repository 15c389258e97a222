// The 8-bit and 16-bit square-window medians, as the host sees them through
// `filt` slots 22 and 71: every destination pixel against the plain
// reference and, on small windows, against a sort of the window; nothing
// outside the destination rectangle written, nothing outside the source
// margin read; and the host calls each call makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_records.h"
#include "host/host_slots.h"
#include "tests/allocation_counter.h"
#include "tests/guarded_plane.h"
#include "tests/limited_stack_thread.h"
#include "tests/module_under_test.h"
#include "tests/page_guarded_plane.h"
#include "tests/reference/median_reference.h"

namespace brisan_test {
namespace {

using brisan::RoutineParams;
using hostsim::CallKind;

// What tells the two depths apart.
template <typename Pixel>
struct Depth;

template <>
struct Depth<uint8_t> {
  static constexpr unsigned kMax = 255;        // largest valid value
  static constexpr unsigned kStoredMax = 255;  // largest value a pixel can hold
  static constexpr const char* kName = "Median8";
  static brisan::Median8Fn* Routine(const StartedModule& m) { return m.routines.median8; }
  static void Reference(const uint8_t* source, uint8_t* destination, int rows, int columns, int32_t sourceRowBytes,
                        int32_t destinationRowBytes, int radius) {
    brisan_reference::Median8Reference(source, destination, rows, columns, sourceRowBytes, destinationRowBytes, radius);
  }
};

template <>
struct Depth<uint16_t> {
  static constexpr unsigned kMax = 32768;
  static constexpr unsigned kStoredMax = 65535;
  static constexpr const char* kName = "Median16";
  static brisan::Median16Fn* Routine(const StartedModule& m) { return m.routines.median16; }
  static void Reference(const uint16_t* source, uint16_t* destination, int rows, int columns, int32_t sourceRowBytes,
                        int32_t destinationRowBytes, int radius) {
    brisan_reference::Median16Reference(source, destination, rows, columns, sourceRowBytes, destinationRowBytes,
                                        radius);
  }
};

// The parameter record with every byte but the radius set to junk: the
// routines read the radius alone.
RoutineParams ParamsWithRadius(int32_t radius) {
  RoutineParams params;
  std::memset(&params, 0xA5, sizeof params);
  params.radius = radius;
  return params;
}

// Kinds of source data.
enum class Data {
  kUniform,    // every valid value equally likely
  kFewValues,  // two to four distinct values, ties everywhere
  kExtremes,   // only 0 and the largest valid value
  kSmooth,     // a slow ramp with a little noise
  kAnyStored,  // every value a pixel can hold (16-bit: also above 32768)
  kDistinct,   // no value twice within 128 rows of up to 256 pixels
  kRising,     // rising from left to right, no value twice within 96 rows
  kRamp,       // steep ramps up and down across the value range, a little noise
  kFewMiddle,  // low and high values in a checkerboard, one in 16 from a narrow range between
  kGentle,     // a gentle slope under noise several groups of values wide, as in photographs
};

const char* DataName(Data data) {
  switch (data) {
    case Data::kUniform:
      return "uniform";
    case Data::kFewValues:
      return "few values";
    case Data::kExtremes:
      return "extremes";
    case Data::kSmooth:
      return "smooth";
    case Data::kAnyStored:
      return "any stored value";
    case Data::kDistinct:
      return "distinct";
    case Data::kRising:
      return "rising";
    case Data::kRamp:
      return "ramp";
    case Data::kFewMiddle:
      return "few middle values";
    case Data::kGentle:
      return "gentle slope";
  }
  return "?";
}

template <typename Pixel>
std::function<Pixel(int, int)> Generator(Data data, std::mt19937& random) {
  const unsigned max = Depth<Pixel>::kMax;
  switch (data) {
    case Data::kUniform:
      return [&random, max](int, int) { return static_cast<Pixel>(random() % (max + 1)); };
    case Data::kFewValues: {
      std::vector<Pixel> values;
      const int count = 2 + static_cast<int>(random() % 3);
      for (int i = 0; i < count; ++i) values.push_back(static_cast<Pixel>(random() % (max + 1)));
      values[0] = 0;
      return [&random, values](int, int) { return values[random() % values.size()]; };
    }
    case Data::kExtremes:
      return [&random, max](int, int) { return static_cast<Pixel>(random() % 2 ? max : 0); };
    case Data::kSmooth: {
      const int slope = 1 + static_cast<int>(random() % 5);
      return [&random, max, slope](int y, int x) {
        const int64_t v = int64_t{(y + x) * slope} * (max / 256 + 1) + static_cast<int>(random() % 7) - 3;
        return static_cast<Pixel>(std::clamp<int64_t>(v + max / 2, 0, max));
      };
    }
    case Data::kAnyStored:
      return [&random](int, int) { return static_cast<Pixel>(random() % (Depth<Pixel>::kStoredMax + 1)); };
    case Data::kRising:
      // 96 values to a column, from column -128 on; distinct within a
      // region of up to 96 rows and 341 columns (8-bit: the low byte).
      return [max](int y, int x) {
        const int64_t v = (int64_t{x} + 128) * 96 + (int64_t{y} + 960) % 96;
        return static_cast<Pixel>(std::clamp<int64_t>(v, 0, max));
      };
    case Data::kRamp: {
      // Up and down by `slope` steps of 1/256 of the range a column, so
      // that the median passes from one group of values to the next at
      // nearly every pixel, in both directions.
      const int slope = 3 + static_cast<int>(random() % 14);
      return [&random, max, slope](int y, int x) {
        const int64_t period = 2 * 256;
        const int64_t t = ((int64_t{x} + 4096) * slope + y) % period;
        const int64_t step = t < 256 ? t : period - 1 - t;
        const int64_t v = step * (max / 256 + 1) + static_cast<int>(random() % 3) - 1;
        return static_cast<Pixel>(std::clamp<int64_t>(v, 0, max));
      };
    }
    case Data::kFewMiddle: {
      // As many low values as high ones in every window, but for the few
      // taken by values of four groups of 16 between them (of 4, 8-bit):
      // the medians fall among those, from one group to the next as the
      // window moves, and the outer rows of a window hold a handful of each.
      const unsigned middle = max / 2 & ~15u, width = sizeof(Pixel) == 1 ? 16 : 64;
      return [&random, max, middle, width](int y, int x) {
        if (random() % 16 == 0) return static_cast<Pixel>(middle + random() % width);
        if ((x + y) % 2 == 0) return static_cast<Pixel>(random() % middle);
        return static_cast<Pixel>(middle + width + random() % (max - middle - width + 1));
      };
    }
    case Data::kGentle: {
      // 1/4096 of the range a pixel, under noise of 1/64 of it (16-bit: 8
      // and 512 values): the median stays within a group of 128 values for
      // many columns, and the outer rows of a window hold many of its values.
      const int64_t step = max / 4096 + 1, noise = max / 64 + 1;
      return [&random, max, step, noise](int y, int x) {
        const int64_t v = max / 4 + int64_t{x + y} * step + static_cast<int64_t>(random() % noise);
        return static_cast<Pixel>(std::clamp<int64_t>(v, 0, max));
      };
    }
    case Data::kDistinct: {
      // Positions y * 256 + x, distinct modulo max + 1 within 128 rows,
      // times a factor prime to max + 1 (8-bit: only the low byte counts).
      const int64_t offset = random() % (max + 1);
      return [max, offset](int y, int x) {
        const int64_t position = (int64_t{y} + 512) * 256 + (x + 128) + offset;
        return static_cast<Pixel>((position * 7) % (max + 1));
      };
    }
  }
  return nullptr;
}

struct MedianCase {
  int rows = 1;
  int columns = 1;
  int radius = 0;
  Data data = Data::kUniform;
  bool sourceBottomUp = false;
  bool destinationBottomUp = false;
  int sourcePadding = 0;
  int destinationPadding = 0;
  bool poisonHigh = false;  // the band around the source margin: 0 or the largest stored value
  uint32_t seed = 1;

  std::string Describe() const {
    std::ostringstream text;
    text << rows << "x" << columns << " radius " << radius << ", " << DataName(data) << ", source "
         << (sourceBottomUp ? "bottom-up" : "top-down") << " +" << sourcePadding << ", destination "
         << (destinationBottomUp ? "bottom-up" : "top-down") << " +" << destinationPadding << ", band "
         << (poisonHigh ? "high" : "low") << ", seed " << seed;
    return text.str();
  }
};

template <typename Pixel>
Pixel Canary() {
  return static_cast<Pixel>(sizeof(Pixel) == 1 ? 0x5A : 0xA55A);
}

// A source plane with the case's margin and data, and a destination plane
// filled with a canary, rectangle included.
template <typename Pixel>
struct Planes {
  explicit Planes(const MedianCase& c)
      : source(SourceShape(c), Poison(c)), destination(DestinationShape(c), Canary<Pixel>()) {
    std::mt19937 random(c.seed);
    source.FillMargin(Generator<Pixel>(c.data, random));
  }

  static PlaneShape SourceShape(const MedianCase& c) {
    PlaneShape shape = PlaneShape::WithMargin(c.rows, c.columns, std::max(c.radius, 0));
    shape.padding = c.sourcePadding;
    shape.bottomUp = c.sourceBottomUp;
    return shape;
  }
  static PlaneShape DestinationShape(const MedianCase& c) {
    PlaneShape shape = PlaneShape::WithMargin(c.rows, c.columns, 0);
    shape.padding = c.destinationPadding;
    shape.bottomUp = c.destinationBottomUp;
    return shape;
  }
  static Pixel Poison(const MedianCase& c) { return static_cast<Pixel>(c.poisonHigh ? Depth<Pixel>::kStoredMax : 0); }

  GuardedPlane<Pixel> source;
  GuardedPlane<Pixel> destination;
};

template <typename Pixel>
void RunModule(const StartedModule& m, Planes<Pixel>& planes, const MedianCase& c) {
  const RoutineParams params = ParamsWithRadius(c.radius);
  Depth<Pixel>::Routine(m)(planes.source.origin(), planes.destination.origin(), c.rows, c.columns,
                           planes.source.rowBytes(), planes.destination.rowBytes(), &params);
}

// The reference's result for the rectangle, row after row.
template <typename Pixel>
std::vector<Pixel> ReferenceResult(GuardedPlane<Pixel>& source, const MedianCase& c) {
  std::vector<Pixel> result(static_cast<size_t>(c.rows) * c.columns);
  Depth<Pixel>::Reference(source.origin(), result.data(), c.rows, c.columns, source.rowBytes(),
                          static_cast<int32_t>(c.columns * sizeof(Pixel)), c.radius);
  return result;
}

unsigned Clamped(unsigned v, unsigned max) { return std::min(v, max); }

// The median of one window by sorting it, values above the largest valid
// one counting as that value.
template <typename Pixel>
unsigned SortedWindowMedian(const GuardedPlane<Pixel>& source, int y, int x, int radius) {
  const int r = std::max(radius, 0);
  std::vector<unsigned> values;
  values.reserve(static_cast<size_t>(2 * r + 1) * (2 * r + 1));
  for (int wy = y - r; wy <= y + r; ++wy)
    for (int wx = x - r; wx <= x + r; ++wx) values.push_back(Clamped(source.at(wy, wx), Depth<Pixel>::kMax));
  auto middle = values.begin() + values.size() / 2;
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

template <typename Pixel>
std::vector<Pixel> SortedResult(const GuardedPlane<Pixel>& source, const MedianCase& c) {
  std::vector<Pixel> result;
  for (int y = 0; y < c.rows; ++y)
    for (int x = 0; x < c.columns; ++x)
      result.push_back(static_cast<Pixel>(SortedWindowMedian(source, y, x, c.radius)));
  return result;
}

template <typename Pixel>
testing::AssertionResult RectangleEquals(const GuardedPlane<Pixel>& destination, const std::vector<Pixel>& expected,
                                         const MedianCase& c, const char* what) {
  int mismatches = 0;
  std::ostringstream text;
  for (int y = 0; y < c.rows; ++y) {
    for (int x = 0; x < c.columns; ++x) {
      const unsigned got = destination.at(y, x);
      const unsigned want = expected[static_cast<size_t>(y) * c.columns + x];
      if (got != want && mismatches++ < 5)
        text << "\n  (" << y << ", " << x << "): " << got << ", " << what << " " << want;
    }
  }
  if (mismatches == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << Depth<Pixel>::kName << " " << c.Describe() << ": " << mismatches
                                     << " pixels differ from the " << what << text.str();
}

// Runs one case on the module and checks it against the reference (and the
// sort of each window when asked), the canaries and the host-call record.
template <typename Pixel>
void CheckCase(const MedianCase& c, bool alsoSort) {
  StartedModule m;
  Planes<Pixel> planes(c);
  RunModule(m, planes, c);
  EXPECT_TRUE(RectangleEquals(planes.destination, ReferenceResult(planes.source, c), c, "reference"));
  if (alsoSort) {
    EXPECT_TRUE(RectangleEquals(planes.destination, SortedResult(planes.source, c), c, "sort"));
  }
  EXPECT_TRUE(planes.destination.OutsideRectangleIs(Canary<Pixel>()))
      << Depth<Pixel>::kName << " " << c.Describe() << ": wrote outside the rectangle";
  const size_t starts = sizeof(Pixel) == 2 ? 0 : (c.radius > 127 ? 2 : 1);
  EXPECT_EQ(m.host.recorder().Calls().size(), starts) << Depth<Pixel>::kName << " " << c.Describe();
}

// Bottom-up planes and a high or low band around the margin, varied with the
// case's seed.
void VaryPlanesBySeed(MedianCase& c) {
  c.sourceBottomUp = c.seed % 2;
  c.destinationBottomUp = c.seed % 3 == 0;
  c.poisonHigh = c.seed % 4 < 2;
}

template <typename Pixel>
void ForEachPath(const std::function<void()>& body) {
  ForEachTestedCodePath([&] {
    body();
  });
}

// Random cases: sizes, strides and data shapes, at the given radii.
template <typename Pixel>
std::vector<MedianCase> RandomCases(const std::vector<int>& radii, int perRadius, int maxRows, int maxColumns,
                                    uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<MedianCase> cases;
  const Data kinds[] = {Data::kUniform, Data::kFewValues, Data::kExtremes, Data::kSmooth, Data::kAnyStored};
  for (int radius : radii) {
    for (int i = 0; i < perRadius; ++i) {
      MedianCase c;
      c.radius = radius;
      c.rows = 1 + static_cast<int>(random() % maxRows);
      c.columns = 1 + static_cast<int>(random() % maxColumns);
      c.data = kinds[random() % 5];
      c.sourceBottomUp = random() % 2;
      c.destinationBottomUp = random() % 3 == 0;
      c.sourcePadding = random() % 2 ? static_cast<int>(random() % 40) : 0;
      c.destinationPadding = random() % 2 ? static_cast<int>(random() % 40) : 0;
      c.poisonHigh = random() % 2;
      c.seed = random();
      cases.push_back(c);
    }
  }
  return cases;
}

template <typename Pixel>
class MedianTest : public testing::Test {};
using Depths = testing::Types<uint8_t, uint16_t>;
class DepthNames {
 public:
  template <typename Pixel>
  static std::string GetName(int) {
    return Depth<Pixel>::kName;
  }
};
TYPED_TEST_SUITE(MedianTest, Depths, DepthNames);

TYPED_TEST(MedianTest, SmallWindowsMatchReferenceAndSort) {
  const auto cases = RandomCases<TypeParam>({0, 1, 2, 3, 4}, 24, 20, 80, 11);
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, true);
  });
}

TYPED_TEST(MedianTest, MiddleRadiiMatchReference) {
  const auto cases = RandomCases<TypeParam>({5, 6, 7, 10, 13, 16, 20, 31, 40}, 8, 24, 90, 12);
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, false);
  });
}

// Widths around every vector width a path may use, and rows long enough to
// cross any strip a path may cut them into.
TYPED_TEST(MedianTest, WidthsAroundVectorsAndStripsMatchReference) {
  std::vector<MedianCase> cases;
  uint32_t seed = 100;
  for (int radius : {1, 2, 3, 4, 5, 6, 7, 8, 21}) {
    for (int columns : {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 47, 63, 64, 65, 97, 128, 129}) {
      MedianCase c;
      c.rows = 3;
      c.columns = columns;
      c.radius = radius;
      c.seed = ++seed;
      c.sourcePadding = columns % 5;
      c.poisonHigh = columns % 2;
      cases.push_back(c);
    }
    for (int columns : {600, 1100, 2500}) {
      MedianCase c;
      c.rows = 2;
      c.columns = columns;
      c.radius = radius;
      c.seed = ++seed;
      c.data = Data::kSmooth;
      cases.push_back(c);
    }
  }
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, false);
  });
}

// Radii around those whose windows are taken on ranks, tile by tile: sizes
// that end tiles and blocks of rows anywhere, regions whose values are all
// distinct, values at and above 32768, and few distinct values.
TYPED_TEST(MedianTest, RankedTilesMatchReference) {
  std::vector<MedianCase> cases;
  uint32_t seed = 300;
  const int shapes[][2] = {{1, 1},  {1, 150}, {4, 1},   {5, 17},  {8, 95},  {9, 76},
                           {37, 64}, {60, 97}, {70, 230}, {101, 33}, {3, 400}, {13, 41}};
  const Data kinds[] = {Data::kDistinct, Data::kUniform, Data::kAnyStored, Data::kFewValues, Data::kExtremes};
  for (int radius : {6, 7, 8, 10, 13, 16, 19, 21, 22}) {
    for (const auto& shape : shapes) {
      MedianCase c;
      c.radius = radius;
      c.rows = shape[0];
      c.columns = shape[1];
      c.seed = ++seed;
      c.data = kinds[seed % 5];
      VaryPlanesBySeed(c);
      c.sourcePadding = static_cast<int>(seed % 7);
      cases.push_back(c);
    }
  }
  // Regions of distinct values rising across the tile: the medians take
  // ranks from the lowest to the highest groups of the region.
  for (int radius : {7, 12, 20}) {
    MedianCase c;
    c.radius = radius;
    c.rows = 60;
    c.columns = 120;
    c.seed = ++seed;
    c.data = Data::kDistinct;
    cases.push_back(c);
  }
  // Values rising across full regions: the medians near a tile's right
  // edge take ranks from the highest groups.
  const int risingCases[][3] = {{20, 7, 200}, {20, 60, 200}, {15, 9, 250}, {10, 21, 280}, {7, 40, 300}};
  for (const auto& shape : risingCases) {
    MedianCase c;
    c.radius = shape[0];
    c.rows = shape[1];
    c.columns = shape[2];
    c.seed = ++seed;
    c.data = Data::kRising;
    cases.push_back(c);
  }
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, false);
  });
}

// Radius 127 is the last served with 16-bit counters, 128 the first of the
// wide worker; both against a plain sort of each window.
TYPED_TEST(MedianTest, RadiiAroundTheWideWorkerMatchSort) {
  std::vector<MedianCase> cases;
  uint32_t seed = 200;
  for (int radius : {126, 127, 128, 129, 200}) {
    for (Data data : {Data::kUniform, Data::kFewValues, Data::kExtremes, Data::kAnyStored}) {
      MedianCase c;
      c.rows = 2;
      c.columns = 3;
      c.radius = radius;
      c.data = data;
      c.seed = ++seed;
      c.sourceBottomUp = seed % 2;
      c.poisonHigh = seed % 3 == 0;
      cases.push_back(c);
    }
  }
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, true);
  });
}

TYPED_TEST(MedianTest, LargeRadiiOnSmallImagesMatchReference) {
  const auto cases = RandomCases<TypeParam>({60, 127, 128, 150}, 3, 4, 40, 13);
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, false);
  });
}

// The column histograms of the 8-bit median serve radii 7 to 127 in strips
// of 464 - 2r destination columns at most. Rows of one pixel, of a strip
// less one, of a strip, of a strip and one, of two strips and one, and many
// strips wide; rising and falling ramps whose medians change group at
// nearly every pixel; odd strides, bottom-up planes.
TYPED_TEST(MedianTest, StripsOfColumnHistogramsMatchReference) {
  std::vector<MedianCase> cases;
  uint32_t seed = 600;
  for (int radius : {7, 8, 31, 64, 100, 126, 127}) {
    const int strip = 464 - 2 * radius;
    for (int columns : {1, 2, strip - 1, strip, strip + 1, 2 * strip + 1, 5 * strip + 3}) {
      for (Data data : {Data::kRamp, Data::kUniform}) {
        MedianCase c;
        c.rows = radius > 60 ? 3 : 6;
        c.columns = columns;
        c.radius = radius;
        c.data = data;
        c.seed = ++seed;
        VaryPlanesBySeed(c);
        c.sourcePadding = 1 + 2 * static_cast<int>(seed % 4);  // odd byte strides for 8-bit pixels
        c.destinationPadding = static_cast<int>(seed % 3);
        cases.push_back(c);
      }
    }
  }
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, false);
  });
}

// From radius 128 the 8-bit median takes column histograms of sixteen bins
// in strips of min(256, 1024 - 2r) destination columns and bands of
// 57344 / (strip width) rows, up to radius 480; beyond it another method.
// Widths around a strip, several strips, and rows of more than one band.
TYPED_TEST(MedianTest, WideStripsAndBandsMatchReference) {
  std::vector<MedianCase> cases;
  uint32_t seed = 700;
  for (int radius : {128, 129, 200, 255, 300, 480, 481}) {
    const int strip = std::min(256, 1024 - 2 * radius);
    for (int columns : {1, strip - 1, strip, strip + 1, 3 * strip + 1}) {
      MedianCase c;
      c.rows = 2;
      c.columns = std::max(columns, 1);
      c.radius = radius;
      c.data = seed % 2 ? Data::kRamp : Data::kUniform;
      c.seed = ++seed;
      VaryPlanesBySeed(c);
      c.sourcePadding = 1 + 2 * static_cast<int>(seed % 3);
      cases.push_back(c);
    }
  }
  // Two bands of 224 rows, with medians in many groups; and medians that
  // stay within a group of values for many columns, where the 16-bit blocks
  // keep the outer rows' counts of the whole group.
  struct Picture {
    int radius;
    int rows;
    Data data;
  };
  const Picture pictures[] = {{128, 230, Data::kRamp},  {128, 230, Data::kSmooth}, {128, 230, Data::kGentle},
                              {150, 19, Data::kGentle}, {255, 19, Data::kGentle}};
  for (const Picture& picture : pictures) {
    MedianCase c;
    c.rows = picture.rows;
    c.columns = 256;
    c.radius = picture.radius;
    c.data = picture.data;
    c.seed = ++seed;
    c.sourceBottomUp = true;
    cases.push_back(c);
  }
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, false);
  });
}

// The row blocks (16-bit pixels from radius 21, 8-bit ones beyond 480) go
// left to right and right to left in turn, each block taking over the
// histograms of the block above where it ended. Three hand-overs and a
// shorter last block, which starts anew, in blocks of 2, 6, 8 and 12 rows;
// values above the range (16-bit) on the path that clamps them.
TYPED_TEST(MedianTest, BlocksTakingOverTheBlockAboveMatchReference) {
  std::vector<MedianCase> cases;
  uint32_t seed = 800;
  const int blocks[][2] = {{21, 6}, {40, 6}, {127, 6}, {128, 8}, {200, 8}, {481, 12}, {512, 2}};
  for (const auto& block : blocks) {
    const int radius = block[0], rowsPerBlock = block[1];
    if (sizeof(TypeParam) == 1 && radius <= 480) continue;
    for (int columns : {1, 2, 37}) {
      for (Data data : {Data::kRamp, Data::kUniform, Data::kAnyStored}) {
        MedianCase c;
        c.rows = 3 * rowsPerBlock + 2;
        c.columns = columns;
        c.radius = radius;
        c.data = data;
        c.seed = ++seed;
        VaryPlanesBySeed(c);
        c.sourcePadding = static_cast<int>(seed % 5);
        cases.push_back(c);
      }
    }
  }
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, false);
  });
}

// Random images of every kind at radii across the column histograms' range.
TYPED_TEST(MedianTest, RandomCasesAcrossColumnHistogramRadiiMatchReference) {
  std::vector<MedianCase> cases = RandomCases<TypeParam>({7, 9, 25, 50, 90, 127}, 4, 12, 500, 14);
  for (MedianCase& c : cases)
    if (c.seed % 3 == 0) c.data = Data::kRamp;
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, false);
  });
}

// Medians among a few values of four groups of 16 (see kFewMiddle), found
// where the outer rows of each window hold one to four of them: rows as
// long as windows of every remainder by the lanes of a vector, so that a
// value may lie in the lanes of a row's last vector not yet seen.
TYPED_TEST(MedianTest, FewValuesAroundTheMedianMatchReference) {
  std::vector<MedianCase> cases;
  uint32_t seed = 900;
  for (int radius : {21, 22, 25, 28, 33, 40, 47, 64, 90, 127}) {
    MedianCase c;
    c.rows = 24;
    c.columns = 50;
    c.radius = radius;
    c.data = Data::kFewMiddle;
    c.seed = ++seed;
    VaryPlanesBySeed(c);
    cases.push_back(c);
  }
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, false);
  });
}

// Two values, the window of each pixel holding a number of low values
// around the middle rank g: g + 1 or more low values give the low value,
// g or fewer the high one. The low values fill the first `low` pixels of
// the margin row by row, so that along the row each window holds a few
// fewer; values in neighbouring groups, and in one group.
TYPED_TEST(MedianTest, TwoValuesAtTheMiddleRankMatchSort) {
  const unsigned max = Depth<TypeParam>::kMax;
  const unsigned pairs[][2] = {{15, 16}, {16, 17}, {0, max}, {127, 128}};
  for (int radius : {7, 20, 127, 128, 200, 255}) {
    const int side = 2 * radius + 1;
    const int rank = side * side / 2;
    for (const auto& pair : pairs) {
      for (int low : {rank - side, rank - 1, rank, rank + 1, rank + 2, rank + side}) {
        MedianCase c;
        c.rows = 2;
        c.columns = 5;
        c.radius = radius;
        ForEachPath<TypeParam>([&] {
          StartedModule m;
          Planes<TypeParam> planes(c);
          const int stored = c.columns + 2 * radius;
          planes.source.FillMargin([&](int y, int x) {
            const int index = (y + radius) * stored + (x + radius);
            return static_cast<TypeParam>(index < low ? pair[0] : pair[1]);
          });
          RunModule(m, planes, c);
          EXPECT_TRUE(RectangleEquals(planes.destination, SortedResult(planes.source, c), c, "sort"))
              << low << " low values from the first, " << pair[0] << " and " << pair[1];
        });
      }
    }
  }
}

// A margin of one value gives that value at every pixel, on every path.
template <typename Pixel>
void ExpectFlatValue(const MedianCase& c, unsigned value) {
  ForEachPath<Pixel>([&] {
    StartedModule m;
    Planes<Pixel> planes(c);
    planes.source.FillMargin([&](int, int) { return static_cast<Pixel>(value); });
    RunModule(m, planes, c);
    EXPECT_TRUE(RectangleEquals(planes.destination,
                                std::vector<Pixel>(static_cast<size_t>(c.rows) * c.columns, static_cast<Pixel>(value)),
                                c, "flat value"));
  });
}

// A margin filled by `fill(y, x)` gives the reference's result, on every
// path, and nothing outside the rectangle is written.
template <typename Pixel>
void ExpectReferenceOfMargin(const MedianCase& c, const std::function<Pixel(int, int)>& fill) {
  ForEachPath<Pixel>([&] {
    StartedModule m;
    Planes<Pixel> planes(c);
    planes.source.FillMargin(fill);
    RunModule(m, planes, c);
    EXPECT_TRUE(RectangleEquals(planes.destination, ReferenceResult(planes.source, c), c, "reference"));
    EXPECT_TRUE(planes.destination.OutsideRectangleIs(Canary<Pixel>()));
  });
}

// A flat window of 65025 equal values at radius 127: the 16-bit counters
// hold the full count, and a column of 255 equal values its byte counter;
// and the same at 128 with 66049 (columns of 257). Rows of two pixels and
// of two strips of column histograms.
TYPED_TEST(MedianTest, FlatLargestWindowsGiveTheirValue) {
  for (int radius : {127, 128}) {
    for (unsigned value : {0u, 1u, 15u, 16u, Depth<TypeParam>::kMax - 1, Depth<TypeParam>::kMax}) {
      for (int columns : {2, 300}) {
        MedianCase c;
        c.rows = 2;
        c.columns = columns;
        c.radius = radius;
        ExpectFlatValue<TypeParam>(c, value);
      }
    }
  }
}

// Flat windows of the wide worker: from radius 128 a band of rows shared by
// a block of destination rows may hold 65536 and more of one value (66049
// at radius 128 in a block of one row, 130321 at 180, 131769 at 181, 261121
// at 255), so that a 16-bit count of it passes 0 once or more. Blocks of
// one, two and six rows and one more.
TYPED_TEST(MedianTest, FlatWideWindowsGiveTheirValue) {
  for (int radius : {128, 180, 181, 255}) {
    for (unsigned value : {0u, 127u, 128u, 200u, Depth<TypeParam>::kMax}) {
      for (int rows : {1, 2, 7}) {
        MedianCase c;
        c.rows = rows;
        c.columns = 3;
        c.radius = radius;
        ExpectFlatValue<TypeParam>(c, value);
      }
    }
  }
}

// One value filling the left of the margin, and other values of its group
// of 128 (or, for the last value, anything) to the right from a column a
// little past r + 1 that moves with the row: as the window slides right,
// the value's count falls from the whole window through 65536 (and at
// radius 255 through 131072 and 196608) while the median stays in its
// group; 16 rows take two blocks, the second sliding left, where the count
// rises through them.
TYPED_TEST(MedianTest, DominantValueLeavingWideWindowsMatchesReference) {
  if (sizeof(TypeParam) == 1) GTEST_SKIP() << "8-bit windows of these radii hold no group this full";
  for (int radius : {128, 180, 181, 255}) {
    for (unsigned value : {0u, 1000u, Depth<TypeParam>::kMax}) {
      for (int rows : {1, 2, 7, 16}) {
        MedianCase c;
        c.rows = rows;
        c.columns = 2 * radius + 12;
        c.radius = radius;
        SCOPED_TRACE("value " + std::to_string(value));
        std::mt19937 random(static_cast<uint32_t>(radius * 7 + rows));
        const unsigned group = value >> 7 << 7;
        ExpectReferenceOfMargin<TypeParam>(c, [&](int y, int x) {
          if (x < radius + 3 + (y + 1000) % 5) return static_cast<TypeParam>(value);
          const unsigned other = value == Depth<TypeParam>::kMax ? random() % (value + 1) : group + random() % 128;
          return static_cast<TypeParam>(other);
        });
      }
    }
  }
}

// Rows of one value but for one pixel in 257 of another group, among rows of
// a second value of the same sixteen: under a window of 257 or 513 columns
// such a row holds the first value 256 or 512 times, a multiple of 256, and
// which of the two values is the median turns on each window's count of the
// first.
TYPED_TEST(MedianTest, RowsHoldingAValueAMultipleOf256TimesMatchReference) {
  if (sizeof(TypeParam) == 1) GTEST_SKIP() << "8-bit rows are not counted by sixteens";
  for (int radius : {128, 256}) {
    for (uint32_t salt : {1u, 2u}) {
      MedianCase c;
      c.rows = 20;
      c.columns = 30;
      c.radius = radius;
      SCOPED_TRACE("salt " + std::to_string(salt));
      ExpectReferenceOfMargin<TypeParam>(c, [&](int y, int x) {
        const bool first = ((static_cast<uint32_t>(y + 1000) * 0x9E3779B1u + salt * 0x7F4A7C15u) >> 17) & 1;
        if (!first) return static_cast<TypeParam>(1001);
        return static_cast<TypeParam>((x + 1000 * 257) % 257 == 0 ? 5000 : 1000);
      });
    }
  }
}

// One source row of a single value among rows of random values around it:
// under a window of 257 or more columns that row holds the value 256 times
// or more, the only group of 16 of any row that does. The value lies a few
// below the median, in its sixteen, so that where a block's extra rows take
// the row in, the median turns on counting it in full.
TYPED_TEST(MedianTest, OneRowHoldingAValue256TimesMatchesReference) {
  if (sizeof(TypeParam) == 1) GTEST_SKIP() << "8-bit rows are not counted by sixteens";
  for (int radius : {128, 200}) {
    MedianCase c;
    c.rows = 24;
    c.columns = 40;
    c.radius = radius;
    SCOPED_TRACE("radius " + std::to_string(radius));
    std::mt19937 random(static_cast<uint32_t>(radius));
    ExpectReferenceOfMargin<TypeParam>(c, [&](int y, int) {
      if (y == 11 - radius) return static_cast<TypeParam>(995);
      return static_cast<TypeParam>(900 + random() % 201);
    });
  }
}

// At radius 511, the largest whose windows the wide worker counts in 16 bits
// with carries, up to 15 values can each fill 65536 of the window's 1046529
// places: fifteen stripes of 68 columns (69564 values each; the first of 71)
// make all of them that full at once. The counts pass 65536 from left to
// right, and the last stripe to do so holds the median; radius 512 is
// counted in 32 bits.
TYPED_TEST(MedianTest, FifteenFullValuesAtRadius511MatchReference) {
  if (sizeof(TypeParam) == 1) GTEST_SKIP() << "8-bit windows this wide are counted in other ways";
  for (int radius : {511, 512}) {
    MedianCase c;
    c.rows = 1;
    c.columns = 6;
    c.radius = radius;
    ExpectReferenceOfMargin<TypeParam>(c, [&](int, int x) {
      const int column = x + radius;
      const int stripe = column < 71 ? 0 : std::min(1 + (column - 71) / 68, 14);
      // the eighth value of fifteen in the last stripe
      const int order = stripe == 14 ? 7 : stripe == 7 ? 14 : stripe;
      return static_cast<TypeParam>(1000 + 131 * order + (order % 3 == 0 ? 5 : 0));
    });
  }
}

// Radius 1 over 9, 1, 8, 2, 7, 3, 6, 4, 5 gives 5; and an outlier in a flat
// area disappears.
TYPED_TEST(MedianTest, WorkedExamples) {
  const unsigned max = Depth<TypeParam>::kMax;
  ForEachPath<TypeParam>([&] {
    StartedModule m;
    MedianCase c;
    c.radius = 1;
    Planes<TypeParam> planes(c);
    const unsigned nine[3][3] = {{9, 1, 8}, {2, 7, 3}, {6, 4, 5}};
    planes.source.FillMargin([&](int y, int x) { return static_cast<TypeParam>(nine[y + 1][x + 1]); });
    RunModule(m, planes, c);
    EXPECT_EQ(planes.destination.at(0, 0), 5u);

    MedianCase flat;
    flat.rows = 5;
    flat.columns = 40;
    flat.radius = 1;
    Planes<TypeParam> outlier(flat);
    outlier.source.FillMargin([&](int y, int x) { return static_cast<TypeParam>(y == 2 && x == 20 ? max : 7); });
    RunModule(m, outlier, flat);
    EXPECT_TRUE(RectangleEquals(outlier.destination, std::vector<TypeParam>(5 * 40, 7), flat, "flat area"));
  });
}

// Radius 0 is the pixel itself, and a radius below 0 is served as radius 0:
// a copy that reads no pixel of the guard band around the rectangle.
TYPED_TEST(MedianTest, RadiusZeroAndNegativeRadiiCopy) {
  for (int radius : {0, -1, -128, INT32_MIN}) {
    MedianCase c;
    c.rows = 9;
    c.columns = 45;
    c.radius = radius;
    c.data = Data::kAnyStored;
    c.sourceBottomUp = radius % 2 != 0;
    ForEachPath<TypeParam>([&] {
      StartedModule m;
      Planes<TypeParam> planes(c);
      RunModule(m, planes, c);
      std::vector<TypeParam> copy;
      for (int y = 0; y < c.rows; ++y)
        for (int x = 0; x < c.columns; ++x)
          copy.push_back(static_cast<TypeParam>(Clamped(planes.source.at(y, x), Depth<TypeParam>::kMax)));
      EXPECT_TRUE(RectangleEquals(planes.destination, copy, c, "source"));
      EXPECT_TRUE(planes.destination.OutsideRectangleIs(Canary<TypeParam>()));
    });
  }
}

// Values above 32768 count as 32768: never outside the histograms.
TYPED_TEST(MedianTest, StoredValuesAboveTheRangeCountAsItsTop) {
  std::vector<MedianCase> cases;
  for (int radius : {1, 2, 3, 9, 128}) {
    MedianCase c;
    c.rows = radius > 100 ? 2 : 12;
    c.columns = radius > 100 ? 3 : 50;
    c.radius = radius;
    c.data = Data::kAnyStored;
    c.seed = 300 + radius;
    cases.push_back(c);
  }
  ForEachPath<TypeParam>([&] {
    for (const MedianCase& c : cases) CheckCase<TypeParam>(c, true);
    // Every value at the top of what a pixel holds.
    MedianCase top;
    top.rows = 4;
    top.columns = 33;
    top.radius = 2;
    StartedModule m;
    Planes<TypeParam> planes(top);
    planes.source.FillMargin([](int, int) { return static_cast<TypeParam>(Depth<TypeParam>::kStoredMax); });
    RunModule(m, planes, top);
    EXPECT_TRUE(RectangleEquals(planes.destination,
                                std::vector<TypeParam>(4 * 33, static_cast<TypeParam>(Depth<TypeParam>::kMax)), top,
                                "top of the range"));
  });
}

// The same image stored bottom-up gives the same result as stored top-down.
TYPED_TEST(MedianTest, BottomUpPlanesMatchTopDown) {
  for (int radius : {1, 2, 4, 11}) {
    ForEachPath<TypeParam>([&] {
      MedianCase c;
      c.rows = 13;
      c.columns = 37;
      c.radius = radius;
      c.seed = 400 + radius;
      StartedModule m;
      Planes<TypeParam> topDown(c);
      RunModule(m, topDown, c);
      MedianCase flipped = c;
      flipped.sourceBottomUp = flipped.destinationBottomUp = true;
      Planes<TypeParam> bottomUp(flipped);
      RunModule(m, bottomUp, flipped);
      std::vector<TypeParam> expected;
      for (int y = 0; y < c.rows; ++y)
        for (int x = 0; x < c.columns; ++x) expected.push_back(topDown.destination.at(y, x));
      EXPECT_TRUE(RectangleEquals(bottomUp.destination, expected, flipped, "top-down result"));
    });
  }
}

// The band around the source margin (and the padding of each row) takes no
// part: filling it with 0 or with the largest value changes nothing.
TYPED_TEST(MedianTest, BandAroundTheMarginChangesNothing) {
  for (int radius : {1, 2, 3, 6, 25}) {
    ForEachPath<TypeParam>([&] {
      MedianCase c;
      c.rows = 7;
      c.columns = 70;
      c.radius = radius;
      c.sourcePadding = 9;
      c.seed = 500 + radius;
      StartedModule m;
      Planes<TypeParam> low(c);
      RunModule(m, low, c);
      std::vector<TypeParam> first;
      for (int y = 0; y < c.rows; ++y)
        for (int x = 0; x < c.columns; ++x) first.push_back(low.destination.at(y, x));
      Planes<TypeParam> high(c);
      high.source.FillOutsideMargin(static_cast<TypeParam>(Depth<TypeParam>::kStoredMax));
      RunModule(m, high, c);
      EXPECT_TRUE(RectangleEquals(high.destination, first, c, "result with a low band"));
      EXPECT_TRUE(RectangleEquals(high.destination, ReferenceResult(high.source, c), c, "reference"));
    });
  }
}

// Reads and writes of a call that has nothing to compute: any pixel access
// through these pointers would fault.
TYPED_TEST(MedianTest, NothingToComputeTouchesNoPixel) {
  auto* source = reinterpret_cast<const TypeParam*>(uintptr_t{64});
  auto* destination = reinterpret_cast<TypeParam*>(uintptr_t{128});
  struct Empty {
    int rows, columns, radius;
  };
  for (const Empty& e : {Empty{0, 10, 3}, Empty{0, 10, 128}, Empty{0, 1, 0}, Empty{-5, 10, 2}, Empty{10, 0, 2},
                         Empty{10, -3, 2}, Empty{0, 0, 200}}) {
    ForEachPath<TypeParam>([&] {
      StartedModule m;
      const RoutineParams params = ParamsWithRadius(e.radius);
      Depth<TypeParam>::Routine(m)(source, destination, e.rows, e.columns, 4096, 4096, &params);
      const size_t starts = sizeof(TypeParam) == 2 ? 0 : (e.radius > 127 ? 2 : 1);
      EXPECT_EQ(m.host.recorder().Calls().size(), starts) << e.rows << " x " << e.columns << " radius " << e.radius;
    });
  }
}

// The `core` slot 0 call: made by the 8-bit routine with its first four
// arguments as received, once, and once more from radius 128, both before
// any pixel is written; never by the 16-bit routine.
struct StartCheck {
  std::function<void(const void*, void*, int32_t, int32_t)> onCall;
};
StartCheck* g_startCheck = nullptr;
void CheckingRoutineStart(const void* source, void* destination, int32_t rows, int32_t columns) {
  if (g_startCheck != nullptr) g_startCheck->onCall(source, destination, rows, columns);
}

TYPED_TEST(MedianTest, HostCallsComeFirstWithTheCallersArguments) {
  for (int radius : {-7, 0, 1, 2, 3, 20, 127, 128, 129, 300}) {
    for (int rows : {0, 3}) {
      ForEachPath<TypeParam>([&] {
        MedianCase c;
        c.rows = rows;
        c.columns = 5;
        c.radius = radius;
        StartedModule m;
        Planes<TypeParam> planes(c);
        std::vector<std::vector<int64_t>> calls;
        StartCheck check{[&](const void* source, void* destination, int32_t r, int32_t columns) {
          calls.push_back({reinterpret_cast<intptr_t>(source), reinterpret_cast<intptr_t>(destination), r, columns});
          EXPECT_TRUE(planes.destination.OutsideRectangleIs(Canary<TypeParam>()));
          for (int y = 0; y < c.rows; ++y)
            for (int x = 0; x < c.columns; ++x)
              EXPECT_EQ(planes.destination.at(y, x), Canary<TypeParam>()) << "pixel written before the host call";
        }};
        g_startCheck = &check;
        const void* previous = m.host.Table(brisan::suite::kCore)->slots[brisan::core_slot::kRoutineStart];
        m.host.Table(brisan::suite::kCore)->slots[brisan::core_slot::kRoutineStart] =
            reinterpret_cast<void*>(&CheckingRoutineStart);
        RunModule(m, planes, c);
        m.host.Table(brisan::suite::kCore)->slots[brisan::core_slot::kRoutineStart] = const_cast<void*>(previous);
        g_startCheck = nullptr;

        const std::vector<int64_t> expected = {reinterpret_cast<intptr_t>(planes.source.origin()),
                                               reinterpret_cast<intptr_t>(planes.destination.origin()), c.rows,
                                               c.columns};
        const size_t count = sizeof(TypeParam) == 2 ? 0 : (radius > 127 ? 2 : 1);
        ASSERT_EQ(calls.size(), count) << "radius " << radius << ", rows " << rows;
        for (const auto& call : calls) EXPECT_EQ(call, expected);
        EXPECT_TRUE(m.host.recorder().Calls().empty()) << "no other host call";
      });
    }
  }
}

// The record of the stand-in host itself for the same calls.
TYPED_TEST(MedianTest, HostRecordOfEachCall) {
  for (int radius : {0, 5, 128}) {
    ForEachPath<TypeParam>([&] {
      MedianCase c;
      c.rows = 4;
      c.columns = 6;
      c.radius = radius;
      StartedModule m;
      Planes<TypeParam> planes(c);
      RunModule(m, planes, c);
      const auto calls = m.host.recorder().Calls();
      const size_t count = sizeof(TypeParam) == 2 ? 0 : (radius > 127 ? 2 : 1);
      ASSERT_EQ(calls.size(), count);
      for (const auto& call : calls) {
        EXPECT_EQ(call.kind, CallKind::kRoutineStart);
        EXPECT_EQ(call.args, (std::vector<int64_t>{reinterpret_cast<intptr_t>(planes.source.origin()),
                                                   reinterpret_cast<intptr_t>(planes.destination.origin()), 4, 6}));
      }
    });
  }
}

// The source margin and the destination rectangle end exactly at (or begin
// just after) pages that may not be touched: a read or write of one pixel
// beyond them faults.
TYPED_TEST(MedianTest, MarginsEndingAtInaccessiblePagesSuffice) {
  for (GuardSide side : {GuardSide::kAfter, GuardSide::kBefore}) {
    for (int radius : {0, 1, 2, 3, 6, 7, 8, 12, 128}) {
      // A single row is one band of the whole window, down to the last
      // stored row.
      const std::vector<int> rowCounts = radius > 100 ? std::vector<int>{1, 2} : std::vector<int>{5};
      for (int columns : {1, 5, 17, 40}) {
        for (int rows : rowCounts) {
          ForEachPath<TypeParam>([&] {
            StartedModule m;
            PageGuardedPlane<TypeParam> source(rows, columns, radius, side);
            PageGuardedPlane<TypeParam> destination(rows, columns, 0, side);
            std::mt19937 random(static_cast<uint32_t>(radius * 1000 + columns));
            source.Fill(
                [&](int, int) { return static_cast<TypeParam>(random() % (Depth<TypeParam>::kStoredMax + 1)); });
            const RoutineParams params = ParamsWithRadius(radius);
            Depth<TypeParam>::Routine(m)(source.origin(), destination.origin(), rows, columns, source.rowBytes(),
                                         destination.rowBytes(), &params);
            std::vector<TypeParam> expected(static_cast<size_t>(rows) * columns);
            Depth<TypeParam>::Reference(source.origin(), expected.data(), rows, columns, source.rowBytes(),
                                        static_cast<int32_t>(columns * sizeof(TypeParam)), radius);
            for (int y = 0; y < rows; ++y)
              for (int x = 0; x < columns; ++x)
                ASSERT_EQ(destination.at(y, x), expected[static_cast<size_t>(y) * columns + x])
                    << "radius " << radius << ", " << columns << " columns, (" << y << ", " << x << ")";
          });
        }
      }
    }
  }
}

// Every method of every path runs within the stack the host must offer for
// the median, about 130 KB (the wide 16-bit histograms take 132104 bytes);
// a thread with a little more than that is enough.
TYPED_TEST(MedianTest, RunsWithinTheStackBudget) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers enlarge every frame";
#else
  constexpr size_t kStack = 136000 + 16 * 1024;  // the module's budget and room for the test's own frames
  for (int radius : {0, 1, 2, 7, 8, 20, 127, 128, 300}) {
    MedianCase c;
    c.rows = 3;
    c.columns = 40;
    c.radius = radius;
    ForEachPath<TypeParam>([&] {
      StartedModule m;
      Planes<TypeParam> planes(c);
      RunWithStack(kStack, [&] { RunModule(m, planes, c); });
      EXPECT_TRUE(RectangleEquals(planes.destination, ReferenceResult(planes.source, c), c, "reference"));
    });
  }
#endif
}

void QuietRoutineStart(const void*, void*, int32_t, int32_t) {}

TYPED_TEST(MedianTest, AllocatesNoHeapMemory) {
  if (!AllocationCountingAvailable()) GTEST_SKIP() << "allocations cannot be counted here";
  for (int radius : {0, 1, 2, 7, 8, 20, 128}) {
    MedianCase c;
    c.rows = 4;
    c.columns = 40;
    c.radius = radius;
    ForEachPath<TypeParam>([&] {
      StartedModule m;
      // The stand-in host's own hook allocates for its record.
      m.host.Table(brisan::suite::kCore)->slots[brisan::core_slot::kRoutineStart] =
          reinterpret_cast<void*>(&QuietRoutineStart);
      Planes<TypeParam> planes(c);
      const size_t before = AllocationCount();
      RunModule(m, planes, c);
      EXPECT_EQ(AllocationCount(), before) << "radius " << radius;
    });
  }
}

// Concurrent calls for different rectangles of one source, each on its own
// thread, give what the same calls give one after another.
TYPED_TEST(MedianTest, ReentrancyConcurrentCallsMatchCallsInTurn) {
  const int radii[] = {1, 3, 9, 130};
  MedianCase c;
  c.rows = 12;
  c.columns = 64;
  c.radius = 130;
  c.seed = 77;
  ForEachTestedCodePath([&] {
    StartedModule m;
    m.host.SetRecording(false);
    Planes<TypeParam> planes(c);
    std::vector<std::vector<TypeParam>> inTurn, together(4);
    for (int radius : radii) {
      MedianCase part = c;
      part.radius = radius;
      inTurn.push_back(ReferenceResult(planes.source, part));
    }
    std::vector<std::vector<TypeParam>> outputs(4, std::vector<TypeParam>(static_cast<size_t>(c.rows) * c.columns));
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
      workers.emplace_back([&, t] {
        const RoutineParams params = ParamsWithRadius(radii[t]);
        for (int repeat = 0; repeat < 3; ++repeat)
          Depth<TypeParam>::Routine(m)(planes.source.origin(), outputs[t].data(), c.rows, c.columns,
                                       planes.source.rowBytes(), static_cast<int32_t>(c.columns * sizeof(TypeParam)),
                                       &params);
      });
    }
    for (std::thread& worker : workers) worker.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(outputs[t], inTurn[t]) << "radius " << radii[t];
  });
}

// Windows of more than 2^32 values (radius 32768 and more): no counter may
// overflow. Rows of the source all alias one row (a stride of 0), so the
// margin takes little memory; each call still counts 2^32 values, hence
// only on request.
TYPED_TEST(MedianTest, WindowsOfMoreThan2To32Values) {
  if (std::getenv("BRISAN_LONG_TESTS") == nullptr) GTEST_SKIP() << "set BRISAN_LONG_TESTS=1 to run";
  const int radius = 32768;
  const int columns = 3;
  std::vector<TypeParam> row(static_cast<size_t>(2 * radius + columns), 0);
  const unsigned max = Depth<TypeParam>::kMax;
  // A flat row, then one with a third of the values high.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1)
      for (size_t i = 0; i < row.size(); i += 3) row[i] = static_cast<TypeParam>(max);
    StartedModule m;
    TypeParam out[columns] = {};
    const RoutineParams params = ParamsWithRadius(radius);
    Depth<TypeParam>::Routine(m)(row.data() + radius, out, 1, columns, 0, 0, &params);
    for (int x = 0; x < columns; ++x) {
      std::vector<TypeParam> window(row.begin() + x, row.begin() + x + 2 * radius + 1);
      std::nth_element(window.begin(), window.begin() + radius, window.end());
      EXPECT_EQ(out[x], window[radius]) << "pass " << pass << ", x " << x;
    }
  }
}

}  // namespace
}  // namespace brisan_test
