// RangeBlur16 as the host sees it through `filt` slot 156: bit-for-bit
// against the plain reference on both paths and every code path, the fixed
// cases worked out by hand, what it reads and writes, and its host calls.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/guarded_plane.h"
#include "tests/page_guarded_plane.h"
#include "tests/module_under_test.h"
#include "tests/reference/range_blur16_reference.h"

namespace brisan_test {
namespace {

using hostsim::CallKind;
using hostsim::HostCall;

constexpr int kTableOffset = 32768;  // index of entry 0 in the stored table

// The host's weight table: 65537 floats for differences -32768 to 32768.
class WeightTable {
 public:
  WeightTable() : entries_(65537, 0.0f) {}
  explicit WeightTable(const std::function<float(int)>& weight) : entries_(65537) {
    for (int d = -32768; d <= 32768; ++d) entries_[d + kTableOffset] = weight(d);
  }
  float& operator[](int d) { return entries_[d + kTableOffset]; }
  const float* zero() const { return entries_.data() + kTableOffset; }

 private:
  std::vector<float> entries_;
};

enum class TableShape {
  kFalling,
  kAsymmetric,
  kWithZeros,
  kAllZeros,
  kJagged,
  kSignedJagged,
  kWild,
  kNarrowFalling,
  kJaggedMiddle,
  kOddEntriesInTails,
  kOneValue,
  kOneOddEntry,
  kCancelling,
  kCancellingMiddle,
  kMirroredMiddle,
  kMirroredButOne,
  kOrderMarks,
  kMirroredOrderMarks,
  kJaggedWithInfinities,
  kInfiniteFarOff,
  kSubnormal,
  kHuge,
  kHugeOverLimit
};
const char* TableShapeName(TableShape shape) {
  switch (shape) {
    case TableShape::kFalling: return "falling";
    case TableShape::kAsymmetric: return "asymmetric";
    case TableShape::kWithZeros: return "with-zeros";
    case TableShape::kAllZeros: return "all-zeros";
    case TableShape::kJagged: return "jagged";
    case TableShape::kSignedJagged: return "signed-jagged";
    case TableShape::kWild: return "wild";
    case TableShape::kNarrowFalling: return "narrow-falling";
    case TableShape::kJaggedMiddle: return "jagged-middle";
    case TableShape::kOddEntriesInTails: return "odd-entries-in-tails";
    case TableShape::kOneValue: return "one-value";
    case TableShape::kOneOddEntry: return "one-odd-entry";
    case TableShape::kCancelling: return "cancelling";
    case TableShape::kCancellingMiddle: return "cancelling-middle";
    case TableShape::kMirroredMiddle: return "mirrored-middle";
    case TableShape::kMirroredButOne: return "mirrored-but-one";
    case TableShape::kOrderMarks: return "order-marks";
    case TableShape::kMirroredOrderMarks: return "mirrored-order-marks";
    case TableShape::kJaggedWithInfinities: return "jagged-with-infinities";
    case TableShape::kInfiniteFarOff: return "infinite-far-off";
    case TableShape::kSubnormal: return "subnormal";
    case TableShape::kHuge: return "huge";
    case TableShape::kHugeOverLimit: return "huge-over-limit";
  }
  return "?";
}

WeightTable MakeTable(TableShape shape, uint32_t seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> unit(0.0f, 1.0f);
  switch (shape) {
    case TableShape::kFalling: {
      const double sigma = 200.0 + 3000.0 * unit(random);
      return WeightTable([&](int d) { return static_cast<float>(std::exp(-double(d) * d / (2 * sigma * sigma))); });
    }
    case TableShape::kAsymmetric: {
      const double below = 100.0 + 2000.0 * unit(random), above = 500.0 + 6000.0 * unit(random);
      return WeightTable([&](int d) {
        const double s = d >= 0 ? below : above;
        return static_cast<float>(0.3 + 0.7 * std::exp(-std::abs(double(d)) / s));
      });
    }
    case TableShape::kWithZeros:
      return WeightTable([&](int d) {
        return (random() % 3 == 0 || std::abs(d) > 9000) ? 0.0f : 1.0f / (1.0f + float(std::abs(d)) / 700.0f);
      });
    case TableShape::kAllZeros:
      return WeightTable();
    case TableShape::kJagged:
      // Magnitudes over many octaves: the order of the sums shows in the low bits.
      return WeightTable([&](int) { return std::ldexp(0.5f + unit(random), -static_cast<int>(random() % 20)); });
    case TableShape::kSignedJagged:
      return WeightTable([&](int) {
        const float magnitude = std::ldexp(0.5f + unit(random), -static_cast<int>(random() % 20));
        return random() % 2 ? magnitude : -magnitude;
      });
    case TableShape::kWild:
      // Negative, huge, tiny, infinite and not-a-number entries: results
      // must still be computed as defined and stay in 0 to 32768.
      return WeightTable([&](int) {
        switch (random() % 16) {
          case 0: return -unit(random);
          case 1: return 3.0e38f;
          case 2: return std::numeric_limits<float>::infinity();
          case 3: return std::numeric_limits<float>::quiet_NaN();
          case 4: return 1.0e-40f;
          case 5: return -0.0f;
          default: return unit(random);
        }
      });
    case TableShape::kJaggedWithInfinities:
      // Finite but for one entry in 64, infinite or not a number: an entry
      // whose count is 0 must add nothing, even where its weight is one of
      // these.
      return WeightTable([&](int) {
        const uint32_t kind = random() % 128;
        if (kind == 0) return std::numeric_limits<float>::infinity();
        if (kind == 1) return -std::numeric_limits<float>::quiet_NaN();
        return std::ldexp(0.5f + unit(random), -static_cast<int>(random() % 20));
      });
    case TableShape::kInfiniteFarOff:
      // Jagged within 16000 either way, infinite below and not a number
      // above: with rare far-off samples, which leave and enter windows of
      // values close together, only entries whose count is 0 meet these.
      return WeightTable([&](int d) {
        if (d <= -16000) return std::numeric_limits<float>::infinity();
        if (d >= 16000) return std::numeric_limits<float>::quiet_NaN();
        return std::ldexp(0.5f + unit(random), -static_cast<int>(random() % 20));
      });
    case TableShape::kSubnormal:
      // Either sign, from 2^-118 down to where they round to 0: products
      // and sums that cross between normal and subnormal numbers.
      return WeightTable([&](int) {
        const float magnitude = std::ldexp(0.5f + unit(random), -118 - static_cast<int>(random() % 36));
        return random() % 4 == 0 ? -magnitude : magnitude;
      });
    case TableShape::kHuge:
    case TableShape::kHugeOverLimit: {
      // Either sign, up to 2^67 (sums close to 2^102), or up to 2^90,
      // where sums 2^24 times larger than the true ones would overflow; one
      // entry in eight subnormal.
      const int octaves = shape == TableShape::kHuge ? 28 : 51;
      return WeightTable([&, octaves](int) {
        const int exponent = random() % 8 == 0 ? -130 - static_cast<int>(random() % 19)
                                               : 40 + static_cast<int>(random() % octaves);
        const float magnitude = std::ldexp(0.5f + unit(random), exponent);
        return random() % 4 == 0 ? -magnitude : magnitude;
      });
    }
    case TableShape::kCancelling:
      // Entries of 2^60 and -2^60 among small ones: a small term added
      // while a large one is in a sum is lost, added after two large ones
      // cancelled it counts, so the order of the terms shows in the results.
      return WeightTable([&](int) {
        const uint32_t kind = random() % 10;
        if (kind < 3) return std::ldexp(1.0f, 60);
        if (kind < 6) return -std::ldexp(1.0f, 60);
        return 0.5f + unit(random);
      });
    // Tables whose ends are long runs of one value, bit for bit, and what
    // lies right beside those runs.
    case TableShape::kNarrowFalling: {
      // Zero beyond a few thousand either way.
      const double sigma = 150.0 + 300.0 * unit(random);
      return WeightTable([&](int d) { return static_cast<float>(std::exp(-double(d) * d / (2 * sigma * sigma))); });
    }
    case TableShape::kJaggedMiddle: {
      // Different constants at the two ends, jagged entries between them,
      // the first and the last jagged entry right beside the runs.
      // Every remainder of the run lengths modulo 8 over eight seeds in a row.
      const int low = -2000 - static_cast<int>(seed % 8) - 8 * static_cast<int>(random() % 1000);
      const int high = 1000 + static_cast<int>(seed * 3 % 8) + 8 * static_cast<int>(random() % 1000);
      return WeightTable([&, low, high](int d) {
        if (d < low) return 0.25f;
        if (d > high) return 0.5f;
        return std::ldexp(0.5f + unit(random), -static_cast<int>(random() % 20));
      });
    }
    case TableShape::kOddEntriesInTails: {
      // Runs of +0.0 broken by entries that differ only in their bits
      // (-0.0) or are tiny, far out and at the very ends.
      WeightTable table(
          [](int d) { return std::abs(d) > 2500 ? 0.0f : 1.0f / (1.0f + float(std::abs(d)) / 300.0f); });
      table[-32768] = 1.0e-30f;
      table[-20000] = -0.0f;
      table[-2600] = 0.125f;
      table[19000] = 1.0e-38f;
      table[32767] = 0.75f;
      return table;
    }
    case TableShape::kCancellingMiddle: {
      // Short constant ends around cancelling entries (as kCancelling).
      const int low = -28000 - static_cast<int>(random() % 4000), high = 28000 + static_cast<int>(random() % 4000);
      return WeightTable([&, low, high](int d) {
        if (d < low || d > high) return 0.0f;
        const uint32_t kind = random() % 10;
        if (kind < 3) return std::ldexp(1.0f, 60);
        if (kind < 6) return -std::ldexp(1.0f, 60);
        return 0.5f + unit(random);
      });
    }
    case TableShape::kMirroredMiddle:
    case TableShape::kMirroredButOne: {
      // Entry -d equal to entry d bit for bit: cancelling and jagged entries
      // out to a few thousand either way, a constant beyond (its run length
      // varying modulo 8 with the seed). The second shape breaks the mirror
      // at one entry, in the middle or at either end.
      const int last = 1500 + static_cast<int>(seed % 8) + 8 * static_cast<int>(random() % 1000);
      std::vector<float> half(32769);
      for (int d = 0; d <= 32768; ++d) {
        const uint32_t kind = random() % 10;
        half[d] = d > last ? 0.125f
                  : kind < 2 ? std::ldexp(1.0f, 60)
                  : kind < 4 ? -std::ldexp(1.0f, 60)
                             : std::ldexp(0.5f + unit(random), -static_cast<int>(random() % 20));
      }
      WeightTable table([&](int d) { return half[std::abs(d)]; });
      if (shape == TableShape::kMirroredButOne) {
        const int spots[] = {-1, -(1 + static_cast<int>(random() % last)), 1 + static_cast<int>(random() % last),
                             -32768, 32768, last + 1};
        const int d = spots[seed % 6];
        table[d] = table[d] == std::ldexp(1.0f, 60) ? -std::ldexp(1.0f, 60) : std::ldexp(1.0f, 60);
      }
      return table;
    }
    case TableShape::kOrderMarks:
    case TableShape::kMirroredOrderMarks: {
      // For the data of that name: around a background of 1000, entries of
      // 2^60, 2^60 and -2^61 for the marks of 3000, 5000 and 4000, whose
      // terms cancel exactly, and 1 for the mark of 1500; 2^-10 elsewhere.
      // The second shape has the same entries at the opposite differences
      // too, symmetric bit for bit.
      WeightTable table([](int) { return std::ldexp(1.0f, -10); });
      const bool mirrored = shape == TableShape::kMirroredOrderMarks;
      auto set = [&](int d, float w) {
        table[d] = w;
        if (mirrored) table[-d] = w;
      };
      set(1000 - 3000, std::ldexp(1.0f, 60));
      set(1000 - 5000, std::ldexp(1.0f, 60));
      set(1000 - 4000, -std::ldexp(1.0f, 61));
      set(1000 - 1500, 1.0f);
      return table;
    }
    case TableShape::kOneValue:
      return WeightTable([](int) { return 0.375f; });
    case TableShape::kOneOddEntry: {
      // One value everywhere but at one entry.
      WeightTable table([](int) { return 0.0625f; });
      table[static_cast<int>(random() % 4001) - 2000] = 0.5f;
      return table;
    }
  }
  return WeightTable();
}

enum class DataShape { kNoise, kNarrow, kPattern, kSmooth, kFlat, kExtremes, kOrderMarks, kRareFarOff };
const char* DataShapeName(DataShape shape) {
  switch (shape) {
    case DataShape::kNoise: return "noise";
    case DataShape::kNarrow: return "narrow";
    case DataShape::kPattern: return "pattern";
    case DataShape::kSmooth: return "smooth";
    case DataShape::kFlat: return "flat";
    case DataShape::kExtremes: return "extremes";
    case DataShape::kOrderMarks: return "order-marks";
    case DataShape::kRareFarOff: return "rare-far-off";
  }
  return "?";
}

// Sample values for (y, x) of a source plane, margin included.
std::function<uint16_t(int, int)> MakeData(DataShape shape, uint32_t seed, int radius = 1, bool fullPrecision = true) {
  auto random = std::make_shared<std::mt19937>(seed);
  switch (shape) {
    case DataShape::kNoise:
      return [random](int, int) { return static_cast<uint16_t>((*random)() % 32769); };
    case DataShape::kNarrow: {
      const uint32_t base = (*random)() % 30000, spread = 1 + (*random)() % 200;
      return [random, base, spread](int, int) { return static_cast<uint16_t>(base + (*random)() % spread); };
    }
    case DataShape::kPattern: {
      // Rows of three kinds: columns repeating every 2r + 1 samples, so that
      // the same value leaves and enters on one step; columns repeating a
      // little more slowly, so that values leave the window and come back;
      // and noise that drops values often enough to compact the list.
      const int quick = 2 * radius + 1;
      const int slow = quick + 1 + static_cast<int>((*random)() % 5);
      const int height = 2 * radius + 64;
      auto quickValues = std::make_shared<std::vector<uint16_t>>(static_cast<size_t>(quick * height));
      auto slowValues = std::make_shared<std::vector<uint16_t>>(static_cast<size_t>(slow * height));
      for (auto& value : *quickValues) value = static_cast<uint16_t>((*random)() % 32769);
      for (auto& value : *slowValues) value = static_cast<uint16_t>((*random)() % 32769);
      const uint32_t noiseRange = fullPrecision ? 2500 : 32769;
      return [=](int y, int x) {
        const int row = ((y % height) + height) % height;
        switch (row % 3) {
          case 0: return (*quickValues)[static_cast<size_t>((((x % quick) + quick) % quick) * height + row)];
          case 1: return (*slowValues)[static_cast<size_t>((((x % slow) + slow) % slow) * height + row)];
          default: return static_cast<uint16_t>((*random)() % noiseRange);
        }
      };
    }
    case DataShape::kSmooth:
      return [random](int y, int x) {
        const double v = 16000 + 9000 * std::sin(x * 0.11 + y * 0.03) + 5000 * std::cos(y * 0.07) +
                         static_cast<double>((*random)() % 600);
        return static_cast<uint16_t>(std::clamp(v, 0.0, 32768.0));
      };
    case DataShape::kFlat: {
      const uint16_t value = static_cast<uint16_t>((*random)() % 32769);
      return [value](int, int) { return value; };
    }
    case DataShape::kOrderMarks: {
      // A background of 1000 with groups of marks: 3000, 5000 and 4000 side
      // by side in one row, 1500 below the first. With the tables of the
      // same name a window's sums are huge until the third mark's terms
      // cancel them exactly; what is left are the terms after it, in raster
      // order the 1500 and the background below and right of the group,
      // and in any other order other terms. The groups repeat closely
      // enough that every window holds one, and land on every column of a
      // vector's width and on both rows of a pair of rows. A mark of 32768
      // beside the 1500, whose entries lie in the tables' constant ends,
      // spreads the centres of the lanes around it widely.
      const int across = 2 * radius + 3, down = std::max(2 * radius - 1, 3);
      return [across, down](int y, int x) -> uint16_t {
        const int row = ((y % down) + down) % down, column = ((x % across) + across) % across;
        if (row == 0 && column < 3) return column == 0 ? 3000 : column == 1 ? 5000 : 4000;
        if (row == 1 && column < 2) return column == 0 ? 1500 : 32768;
        return 1000;
      };
    }
    case DataShape::kRareFarOff:
      // Values within a few hundred of each other, and one sample in about
      // 1500 far off, brighter or darker.
      return [random](int, int) -> uint16_t {
        const uint32_t kind = (*random)() % 3000;
        if (kind == 0) return static_cast<uint16_t>(30000 + (*random)() % 2769);
        if (kind == 1) return static_cast<uint16_t>((*random)() % 500);
        return static_cast<uint16_t>(14000 + (*random)() % 700);
      };
    case DataShape::kExtremes:
      // 0, 32768 and values above 32768, which count as 32768.
      return [random](int, int) {
        static const uint16_t kValues[] = {0, 0, 1, 15, 16, 32767, 32768, 32768, 32769, 40000, 65535};
        return kValues[(*random)() % (sizeof kValues / sizeof kValues[0])];
      };
  }
  return {};
}

brisan::RoutineParams MakeParams(int32_t radius, const float* weights, bool fullPrecision) {
  brisan::RoutineParams params;
  std::memset(&params, 0xA5, sizeof params);  // fields not read hold garbage
  params.radius = radius;
  params.rangeWeights = weights;
  params.fullPrecision = fullPrecision ? 0x5C : 0;  // any nonzero byte counts as set
  return params;
}

struct BlurCase {
  int rows = 1;
  int columns = 1;
  int radius = 1;
  bool fullPrecision = true;
  bool sourceBottomUp = false;
  bool destinationBottomUp = false;
  int sourcePadding = 0;
  int destinationPadding = 0;
  DataShape data = DataShape::kNoise;
  TableShape table = TableShape::kFalling;
  uint32_t seed = 1;

  std::string Describe() const {
    std::ostringstream text;
    text << rows << "x" << columns << " r=" << radius << (fullPrecision ? " full" : " masked") << " data "
         << DataShapeName(data) << " table " << TableShapeName(table) << (sourceBottomUp ? " src-up" : "")
         << (destinationBottomUp ? " dst-up" : "") << " pad " << sourcePadding << "/" << destinationPadding
         << " seed " << seed;
    return text.str();
  }
};

// A rectangle and radius, for tables of cases.
struct Shape {
  int rows, columns, radius;
};

BlurCase CaseOfShape(const Shape& shape) {
  BlurCase c;
  c.rows = shape.rows;
  c.columns = shape.columns;
  c.radius = shape.radius;
  return c;
}

constexpr uint16_t kCanary = 0xBEEF;

// Runs the installed routine on every code path and compares each result, bit
// for bit, with the reference. The source's guard band holds a poison value
// that differs from what the reference saw around the margin, so a read
// outside the widened rectangle shows as a wrong result; the destination's
// guard band and padding hold a canary that must survive.
WeightTable CaseTable(const BlurCase& c) { return MakeTable(c.table, c.seed * 7919u + 1u); }

GuardedPlane<uint16_t> CaseSource(const BlurCase& c) {
  PlaneShape shape = PlaneShape::WithMargin(std::max(c.rows, 1), std::max(c.columns, 1), std::max(c.radius, 0));
  shape.bottomUp = c.sourceBottomUp;
  shape.padding = c.sourcePadding;
  GuardedPlane<uint16_t> source(shape, 65535);
  source.FillMargin(MakeData(c.data, c.seed, c.radius, c.fullPrecision));
  return source;
}

void ExpectMatchesReference(const BlurCase& c) {
  SCOPED_TRACE(c.Describe());
  const WeightTable table = CaseTable(c);
  const int margin = std::max(c.radius, 0);
  GuardedPlane<uint16_t> source = CaseSource(c);

  PlaneShape destinationShape = PlaneShape::WithMargin(std::max(c.rows, 1), std::max(c.columns, 1), 0);
  destinationShape.rows = std::max(c.rows, 0);
  destinationShape.columns = std::max(c.columns, 0);
  destinationShape.bottomUp = c.destinationBottomUp;
  destinationShape.padding = c.destinationPadding;

  // The reference sees a different poison beyond the margin.
  GuardedPlane<uint16_t> referenceSource = source;
  referenceSource.FillOutsideMargin(7);
  GuardedPlane<uint16_t> expected(destinationShape, kCanary);
  brisan_reference::RangeBlur16Args args;
  args.source = referenceSource.origin();
  args.destination = expected.origin();
  args.rows = c.rows;
  args.columns = c.columns;
  args.sourceRowBytes = referenceSource.rowBytes();
  args.destinationRowBytes = expected.rowBytes();
  args.radius = c.radius;
  args.rangeWeights = table.zero();
  args.fullPrecision = c.fullPrecision;
  brisan_reference::RangeBlur16(args);

  const brisan::RoutineParams params = MakeParams(c.radius, table.zero(), c.fullPrecision);
  ForEachTestedCodePath([&] {
    StartedModule m;
    GuardedPlane<uint16_t> destination(destinationShape, kCanary);
    const GuardedPlane<uint16_t> sourceBefore = source;
    m.routines.rangeBlur16(source.origin(), destination.origin(), c.rows, c.columns, source.rowBytes(),
                           destination.rowBytes(), &params);

    int mismatches = 0;
    for (int y = 0; y < c.rows; ++y) {
      for (int x = 0; x < c.columns; ++x) {
        const uint16_t got = destination.at(y, x), want = expected.at(y, x);
        if (got != want && ++mismatches <= 5) {
          ADD_FAILURE() << "at (" << y << ", " << x << "): got " << got << ", reference " << want;
        }
        if (got > 32768 && mismatches <= 5) ADD_FAILURE() << "at (" << y << ", " << x << "): " << got << " out of range";
      }
    }
    EXPECT_EQ(mismatches, 0) << "samples differing from the reference";
    EXPECT_TRUE(destination.OutsideRectangleIs(kCanary)) << "wrote outside the destination rectangle";
    for (int y = -margin - 4; y < c.rows + margin + 4; ++y)
      for (int x = -margin - 4; x < c.columns + margin + 4; ++x)
        if (source.at(y, x) != sourceBefore.at(y, x)) {
          ADD_FAILURE() << "source changed at (" << y << ", " << x << ")";
          return;
        }
    EXPECT_TRUE(m.host.recorder().Calls().empty()) << "a filtering call used the host";
  });
}


// ---------------------------------------------------------------------------
// Radius 0: the host's rectangle copy.

struct CopyRun {
  std::vector<HostCall> calls;
  bool copied = false;      // every destination sample equals its source sample
  bool untouched = false;   // nothing outside the destination rectangle changed
};

CopyRun RunRadiusZero(int rows, int columns, int sourceStride, int destinationStride) {
  CopyRun run;
  const size_t sourceSize = static_cast<size_t>(std::max(rows, 1)) * sourceStride;
  const size_t destinationSize = static_cast<size_t>(std::max(rows, 1)) * destinationStride + 8;
  std::vector<uint16_t> source(sourceSize);
  for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint16_t>(i * 2654435761u >> 7);
  std::vector<uint16_t> destination(destinationSize, kCanary);
  std::vector<uint16_t> expected(destinationSize, kCanary);
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x)
      expected[static_cast<size_t>(y) * destinationStride + x] = source[static_cast<size_t>(y) * sourceStride + x];

  StartedModule m;
  WeightTable table;
  const brisan::RoutineParams params = MakeParams(0, table.zero(), true);
  m.routines.rangeBlur16(source.data(), destination.data(), rows, columns, sourceStride * 2, destinationStride * 2,
                         &params);
  run.calls = m.host.recorder().Calls();
  run.copied = true;
  run.untouched = true;
  for (size_t i = 0; i < destination.size(); ++i) {
    const bool inside = static_cast<int>(i % destinationStride) < columns && static_cast<int>(i / destinationStride) < rows;
    if (destination[i] != expected[i]) (inside ? run.copied : run.untouched) = false;
  }
  return run;
}

TEST(RangeBlur16RadiusZero, MakesExactlyOneRectangleCopyWithTheCallersArguments) {
  // 3 rows of 5 samples, source rows 40 bytes apart, destination rows 50.
  ForEachTestedCodePath([&] {
    std::vector<uint16_t> source(3 * 20), destination(3 * 25, kCanary);
    for (size_t i = 0; i < source.size(); ++i) source[i] = static_cast<uint16_t>(1000 + i);
    StartedModule m;
    WeightTable table;
    const brisan::RoutineParams params = MakeParams(0, table.zero(), false);
    m.routines.rangeBlur16(source.data(), destination.data(), 3, 5, 40, 50, &params);
    const std::vector<HostCall> calls = m.host.recorder().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, CallKind::kRectangleCopy);
    const std::vector<int64_t> want = {reinterpret_cast<int64_t>(source.data()),
                                       reinterpret_cast<int64_t>(destination.data()), 3, 10, 40, 50};
    EXPECT_EQ(calls[0].args, want);
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 25; ++x)
        EXPECT_EQ(destination[static_cast<size_t>(y) * 25 + x], x < 5 ? source[static_cast<size_t>(y) * 20 + x] : kCanary)
            << "(" << y << ", " << x << ")";
  });
}

TEST(RangeBlur16RadiusZero, EmptyRectanglesStillMakeTheOneCall) {
  struct Case {
    int rows, columns;
    int64_t wantRows, wantRowBytes;
  };
  const Case cases[] = {{0, 5, 0, 10}, {3, 0, 3, 0}, {-2, 4, -2, 8}, {5, -1, 5, -2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.columns));
    uint16_t source[4] = {1, 2, 3, 4}, destination[4] = {kCanary, kCanary, kCanary, kCanary};
    StartedModule m;
    WeightTable table;
    const brisan::RoutineParams params = MakeParams(0, table.zero(), true);
    m.routines.rangeBlur16(source, destination, c.rows, c.columns, 8, 8, &params);
    const std::vector<HostCall> calls = m.host.recorder().Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].kind, CallKind::kRectangleCopy);
    const std::vector<int64_t> want = {reinterpret_cast<int64_t>(source), reinterpret_cast<int64_t>(destination),
                                       c.wantRows, c.wantRowBytes, 8, 8};
    EXPECT_EQ(calls[0].args, want);
    for (uint16_t d : destination) EXPECT_EQ(d, kCanary);
  }
}

TEST(RangeBlur16RadiusZero, RectanglesThatFitKeepOneCallAndLargerOnesAreCopiedWholeInPieces) {
  // The host's copy takes the row count and the row width in bytes as signed
  // 16-bit values: up to 32767 rows and, in whole samples, 32766 bytes.
  struct Case {
    int rows, columns;
    size_t wantCalls;
  };
  const Case cases[] = {
      {32767, 1, 1}, {1, 16383, 1}, {32768, 1, 2}, {40000, 2, 2}, {70000, 1, 3},
      {2, 16384, 2}, {3, 20000, 2}, {1, 40000, 3}, {32768, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + "x" + std::to_string(c.columns));
    const int sourceStride = c.columns + 3, destinationStride = c.columns + 5;
    const CopyRun run = RunRadiusZero(c.rows, c.columns, sourceStride, destinationStride);
    EXPECT_TRUE(run.copied) << "the rectangle was not copied whole";
    EXPECT_TRUE(run.untouched) << "something outside the rectangle changed";
    ASSERT_EQ(run.calls.size(), c.wantCalls);
    int64_t bytesCopied = 0;
    for (const HostCall& call : run.calls) {
      ASSERT_EQ(call.kind, CallKind::kRectangleCopy);
      EXPECT_GE(call.args[2], 1);
      EXPECT_LE(call.args[2], 32767);
      EXPECT_GE(call.args[3], 2);
      EXPECT_LE(call.args[3], 32766);
      EXPECT_EQ(call.args[3] % 2, 0) << "a piece splits a sample";
      EXPECT_EQ(call.args[4], sourceStride * 2);
      EXPECT_EQ(call.args[5], destinationStride * 2);
      bytesCopied += call.args[2] * call.args[3];
    }
    EXPECT_EQ(bytesCopied, int64_t{c.rows} * c.columns * 2) << "pieces overlap or leave gaps";
    if (c.wantCalls == 1) {
      EXPECT_EQ(run.calls[0].args[2], c.rows);
      EXPECT_EQ(run.calls[0].args[3], c.columns * 2);
    }
  }
}

// ---------------------------------------------------------------------------
// Fixed cases worked out by hand.

// Filters a rows x columns rectangle whose source (margin included) is
// value(y, x), on the code path in force, and returns the destination.
std::vector<uint16_t> Blur(int rows, int columns, int radius, bool fullPrecision, const WeightTable& table,
                           const std::function<uint16_t(int, int)>& value) {
  GuardedPlane<uint16_t> source(PlaneShape::WithMargin(rows, columns, std::max(radius, 0)), 65535);
  source.FillMargin(value);
  GuardedPlane<uint16_t> destination(PlaneShape::WithMargin(rows, columns, 0), kCanary);
  StartedModule m;
  const brisan::RoutineParams params = MakeParams(radius, table.zero(), fullPrecision);
  m.routines.rangeBlur16(source.origin(), destination.origin(), rows, columns, source.rowBytes(),
                         destination.rowBytes(), &params);
  EXPECT_TRUE(destination.OutsideRectangleIs(kCanary));
  std::vector<uint16_t> result;
  for (int y = 0; y < rows; ++y)
    for (int x = 0; x < columns; ++x) result.push_back(destination.at(y, x));
  return result;
}

TEST(RangeBlur16Examples, BrighterNeighboursUseNegativeIndices) {
  // 1.0 for differences 0 and below, 0.0 above; a checkerboard of 10 and 30.
  WeightTable table([](int d) { return d <= 0 ? 1.0f : 0.0f; });
  auto checkerboard = [](int y, int x) { return static_cast<uint16_t>(((x + y) & 1) ? 30 : 10); };
  ForEachTestedCodePath([&] {
    const int rows = 4, columns = 13;
    const std::vector<uint16_t> result = Blur(rows, columns, 1, true, table, checkerboard);
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < columns; ++x)
        EXPECT_EQ(result[static_cast<size_t>(y * columns + x)], checkerboard(y, x) == 10 ? 19 : 30)
            << "(" << y << ", " << x << ")";
  });
}

TEST(RangeBlur16Examples, UniformFifteenAtRadius19And20) {
  WeightTable table;
  table[0] = 0.1f;
  auto fifteen = [](int, int) { return uint16_t{15}; };
  struct Case {
    int radius;
    bool fullPrecision;
    uint16_t want;
  };
  // Double precision and + 0.5; single precision and truncation; 15 masks to 0.
  const Case cases[] = {{19, true, 15}, {19, false, 15}, {20, true, 14}, {20, false, 0}};
  ForEachTestedCodePath([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE("r=" + std::to_string(c.radius) + (c.fullPrecision ? " full" : " masked"));
      for (uint16_t got : Blur(2, 11, c.radius, c.fullPrecision, table, fifteen)) EXPECT_EQ(got, c.want);
    }
  });
}

TEST(RangeBlur16Examples, ZeroTableAndNegativeRadiusGiveZeroEverywhere) {
  const WeightTable zeros;
  const WeightTable ones([](int) { return 1.0f; });
  auto noise = MakeData(DataShape::kNoise, 5);
  struct Case {
    int radius;
    const WeightTable* table;
  };
  const Case cases[] = {{1, &zeros}, {7, &zeros}, {19, &zeros}, {20, &zeros}, {33, &zeros},
                        {-1, &ones}, {-5, &ones}, {-20, &ones}, {-2147483647 - 1, &ones}};
  ForEachTestedCodePath([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE("r=" + std::to_string(c.radius));
      for (bool full : {false, true})
        for (uint16_t got : Blur(3, 10, c.radius, full, *c.table, noise)) EXPECT_EQ(got, 0);
    }
  });
}

TEST(RangeBlur16Examples, FlatAreaOfTheTopValueAtLargeRadii) {
  // Counts of one value beyond 65535 make n * v exceed 31 bits (radius 128)
  // and 32 bits (radius 181); the product must stay exact before rounding.
  WeightTable table([](int d) { return d == 0 ? 0.37f : 0.01f; });
  ForEachTestedCodePath([&] {
    for (int radius : {127, 128, 181}) {
      SCOPED_TRACE("r=" + std::to_string(radius));
      for (uint16_t got : Blur(1, 2, radius, true, table, [](int, int) { return uint16_t{32768}; }))
        EXPECT_GE(got, 32767);
    }
  });
}

// ---------------------------------------------------------------------------
// Against the reference.

TEST(RangeBlur16, MatchesReferenceOnBothPathsAroundTheSwitch) {
  std::mt19937 random(20240601);
  const int radii[] = {1, 2, 3, 5, 18, 19, 20, 21, 24};
  const DataShape datas[] = {DataShape::kNoise, DataShape::kNarrow, DataShape::kPattern,
                             DataShape::kSmooth, DataShape::kFlat,   DataShape::kExtremes};
  const TableShape tables[] = {TableShape::kFalling, TableShape::kAsymmetric, TableShape::kWithZeros,
                               TableShape::kJagged, TableShape::kWild,      TableShape::kCancelling};
  uint32_t seed = 1;
  for (int radius : radii) {
    for (int i = 0; i < 6; ++i) {
      BlurCase c;
      c.radius = radius;
      c.rows = 1 + static_cast<int>(random() % (radius < 10 ? 6 : 3));
      static const int kColumns[] = {1, 2, 3, 4, 7, 8, 9, 12, 15, 16, 17, 23, 31, 33, 40};
      c.columns = kColumns[random() % (sizeof kColumns / sizeof kColumns[0])];
      c.fullPrecision = (i & 1) != 0;
      c.sourceBottomUp = (random() % 3) == 0;
      c.destinationBottomUp = (random() % 3) == 0;
      c.sourcePadding = static_cast<int>(random() % 5);
      c.destinationPadding = static_cast<int>(random() % 5);
      c.data = datas[random() % 6];
      c.table = tables[random() % 6];
      c.seed = seed++;
      ExpectMatchesReference(c);
    }
  }
}

// Rows wide enough to be split into several bands of columns, with a
// partial band and a few columns left over, and odd row counts at the radii
// that take rows in pairs.
TEST(RangeBlur16, MatchesReferenceOnWideRowsOfTheDirectPath) {
  uint32_t seed = 900;
  for (int radius : {1, 2, 3, 4, 5, 7}) {
    for (int columns : {530, 519, 263, 93}) {
      BlurCase c;
      c.radius = radius;
      c.rows = radius < 5 ? 4 : 3;
      c.columns = columns;
      c.sourceBottomUp = (seed % 2) == 0;
      c.sourcePadding = static_cast<int>(seed % 3);
      c.data = (seed % 3) == 0 ? DataShape::kSmooth : DataShape::kNoise;
      c.table = (seed % 2) == 0 ? TableShape::kJagged : TableShape::kCancelling;
      c.seed = seed++;
      ExpectMatchesReference(c);
    }
  }
}

// Calls with enough look-ups for the vector path to look for runs of equal
// entries at the table's ends, over data whose differences reach into them.
TEST(RangeBlur16, MatchesReferenceOnTablesWithConstantEnds) {
  const TableShape tables[] = {TableShape::kNarrowFalling, TableShape::kJaggedMiddle,
                               TableShape::kOddEntriesInTails, TableShape::kOneValue,
                               TableShape::kOneOddEntry,   TableShape::kCancellingMiddle,
                               TableShape::kMirroredMiddle, TableShape::kMirroredButOne};
  // rows x columns x (2r + 1)^2 of at least 2^20.
  const Shape shapes[] = {{117, 1001, 1}, {61, 701, 2}, {37, 357, 4}, {34, 262, 5}, {34, 283, 5}, {13, 190, 10}, {7, 101, 19}};
  uint32_t seed = 1300;
  for (TableShape table : tables) {
    for (const Shape& shape : shapes) {
      BlurCase c = CaseOfShape(shape);
      c.sourceBottomUp = (seed % 2) == 0;
      c.data = (seed % 3) == 0 ? DataShape::kExtremes : DataShape::kNoise;
      c.table = table;
      c.seed = seed++;
      ExpectMatchesReference(c);
    }
  }
  // Runs ending at every position within a vector's width.
  for (int i = 0; i < 8; ++i) {
    BlurCase c;
    c.rows = 117;
    c.columns = 1001;
    c.data = DataShape::kNoise;
    c.table = TableShape::kJaggedMiddle;
    c.seed = seed++;
    ExpectMatchesReference(c);
  }
}

// Data and table for which the order of the terms decides the results,
// large enough for the vector path to clamp its table indices.
TEST(RangeBlur16, MatchesReferenceWhereTheOrderOfTermsShows) {
  const Shape shapes[] = {{117, 1001, 1}, {61, 701, 2}, {37, 357, 4}, {34, 262, 5},
                          {35, 283, 5}, {17, 301, 7}, {13, 190, 10}, {7, 101, 19}};
  uint32_t seed = 1500;
  for (TableShape table : {TableShape::kOrderMarks, TableShape::kMirroredOrderMarks}) {
    for (const Shape& shape : shapes) {
      BlurCase c = CaseOfShape(shape);
      c.sourceBottomUp = (seed % 2) == 0;
      c.data = DataShape::kOrderMarks;
      c.table = table;
      c.seed = seed++;
      ExpectMatchesReference(c);
    }
  }
}

TEST(RangeBlur16, MatchesReferenceOnEveryTableShape) {
  const TableShape tables[] = {TableShape::kFalling, TableShape::kAsymmetric, TableShape::kWithZeros,
                               TableShape::kAllZeros, TableShape::kJagged, TableShape::kWild};
  uint32_t seed = 100;
  for (TableShape table : tables) {
    for (int radius : {2, 20}) {
      for (bool full : {false, true}) {
        BlurCase c;
        c.rows = 3;
        c.columns = 21;
        c.radius = radius;
        c.fullPrecision = full;
        c.table = table;
        c.data = radius == 2 ? DataShape::kNoise : DataShape::kSmooth;
        c.seed = seed++;
        ExpectMatchesReference(c);
      }
    }
  }
}

// Rectangles of a couple of thousand samples and more, on the histogram
// path: a table whose entries are all finite lets the evaluation add the
// zero terms of absent values (leaving every result as it is), which must not
// happen with an infinite or not-a-number entry anywhere.
TEST(RangeBlur16, MatchesReferenceOnLargerRectanglesWithFiniteAndInfiniteTables) {
  const Shape shapes[] = {{23, 89, 20}, {16, 128, 20}, {9, 240, 23}};
  const TableShape tables[] = {TableShape::kJagged,         TableShape::kSignedJagged,
                               TableShape::kCancelling,     TableShape::kWithZeros,
                               TableShape::kInfiniteFarOff, TableShape::kJaggedWithInfinities,
                               TableShape::kWild,           TableShape::kSubnormal,
                               TableShape::kHuge,           TableShape::kHugeOverLimit};
  const DataShape datas[] = {DataShape::kNoise, DataShape::kSmooth, DataShape::kPattern};
  uint32_t seed = 1700;
  for (const Shape& shape : shapes) {
    for (TableShape table : tables) {
      for (bool full : {false, true}) {
        BlurCase c = CaseOfShape(shape);
        c.fullPrecision = full;
        c.table = table;
        c.data = table == TableShape::kInfiniteFarOff ? DataShape::kRareFarOff : datas[seed % 3];
        c.sourceBottomUp = (seed % 4) == 1;
        c.seed = seed++;
        ExpectMatchesReference(c);
      }
    }
  }
}

// Values that leave the window and come back: zero-count entries revived in
// place, compaction, and values leaving and entering on the same step.
std::vector<BlurCase> PatternCases() {
  std::vector<BlurCase> cases;
  uint32_t seed = 300;
  for (int radius : {20, 21, 23}) {
    for (bool full : {false, true}) {
      for (int i = 0; i < 2; ++i) {
        BlurCase c;
        c.rows = 4;
        c.columns = 190 + 7 * i;
        c.radius = radius;
        c.fullPrecision = full;
        c.data = DataShape::kPattern;
        c.table = TableShape::kSignedJagged;
        c.seed = seed++;
        cases.push_back(c);
      }
    }
  }
  return cases;
}

TEST(RangeBlur16, MatchesReferenceOnRepeatingPatterns) {
  for (const BlurCase& c : PatternCases()) ExpectMatchesReference(c);
}

TEST(RangeBlur16, MatchesReferenceOnLongRowsOfEveryKind) {
  // Rows long enough for many compactions; a few rows only.
  const DataShape datas[] = {DataShape::kNoise, DataShape::kNarrow, DataShape::kSmooth, DataShape::kExtremes};
  uint32_t seed = 500;
  for (DataShape data : datas) {
    for (bool full : {false, true}) {
      BlurCase c;
      c.rows = 2;
      c.columns = 150;
      c.radius = 20 + static_cast<int>(seed % 3);
      c.fullPrecision = full;
      c.data = data;
      c.table = TableShape::kJagged;
      c.seed = seed++;
      ExpectMatchesReference(c);
    }
  }
}

TEST(RangeBlur16, MatchesReferenceOnSingleColumnsAndEmptyRectangles) {
  uint32_t seed = 700;
  const Shape shapes[] = {{4, 1, 20}, {3, 1, 33}, {5, 1, 1}, {2, 1, 19}, {1, 1, 1}, {0, 5, 3}, {0, 5, 25},
                          {-3, 5, 2}, {-1, 4, 20}, {3, 0, 2}, {3, 0, 21}, {2, -4, 1}, {2, -4, 30}};
  for (const Shape& shape : shapes) {
    for (bool full : {false, true}) {
      BlurCase c = CaseOfShape(shape);
      c.fullPrecision = full;
      c.data = DataShape::kNoise;
      c.table = TableShape::kJagged;
      c.seed = seed++;
      ExpectMatchesReference(c);
    }
  }
}

TEST(RangeBlur16, MatchesReferenceAtLargeRadiiOnSmallRectangles) {
  uint32_t seed = 900;
  for (int radius : {50, 100, 130}) {
    for (DataShape data : {DataShape::kNoise, DataShape::kExtremes, DataShape::kSmooth}) {
      BlurCase c;
      c.rows = 1;
      c.columns = 19;
      c.radius = radius;
      c.fullPrecision = seed % 2 == 0;
      c.data = data;
      c.table = TableShape::kJagged;
      c.seed = seed++;
      ExpectMatchesReference(c);
    }
  }
  // The largest radius whose counts the vector paths keep beside their
  // flags, and the first beyond it.
  for (int radius : {361, 362}) {
    for (bool full : {false, true}) {
      BlurCase c;
      c.rows = 1;
      c.columns = 3;
      c.radius = radius;
      c.fullPrecision = full;
      c.data = DataShape::kNoise;
      c.table = TableShape::kJagged;
      c.seed = seed++;
      ExpectMatchesReference(c);
    }
  }
}

// The source margin and the destination rectangle end exactly at (or begin
// just after) pages that may not be touched: a read or write of one sample
// beyond them faults. Widths around multiples of eight cover the vector
// paths' whole and partial groups of samples, the last of a row included.
TEST(RangeBlur16, MarginsEndingAtInaccessiblePagesSuffice) {
  const WeightTable table = MakeTable(TableShape::kFalling, 5);
  for (GuardSide side : {GuardSide::kAfter, GuardSide::kBefore}) {
    for (int radius : {1, 7, 19, 20, 23}) {
      for (int columns : {1, 7, 8, 9, 16, 24, 33}) {
        for (bool full : {true, false}) {
          const int rows = 3;
          PageGuardedPlane<uint16_t> source(rows, columns, radius, side);
          std::mt19937 random(static_cast<uint32_t>(radius * 100 + columns));
          // Smooth with some noise, so that the histogram path both stays
          // quiet and drops values.
          source.Fill([&](int y, int x) { return static_cast<uint16_t>(4000 + 37 * x + 11 * y + random() % 600); });
          std::vector<uint16_t> expected(static_cast<size_t>(rows) * columns);
          brisan_reference::RangeBlur16Args args;
          args.source = source.origin();
          args.destination = expected.data();
          args.rows = rows;
          args.columns = columns;
          args.sourceRowBytes = source.rowBytes();
          args.destinationRowBytes = columns * 2;
          args.radius = radius;
          args.rangeWeights = table.zero();
          args.fullPrecision = full;
          brisan_reference::RangeBlur16(args);
          const brisan::RoutineParams params = MakeParams(radius, table.zero(), full);
          ForEachTestedCodePath([&](brisan::CodePath path) {
            StartedModule m;
            PageGuardedPlane<uint16_t> destination(rows, columns, 0, side);
            m.routines.rangeBlur16(source.origin(), destination.origin(), rows, columns, source.rowBytes(),
                                   destination.rowBytes(), &params);
            for (int y = 0; y < rows; ++y)
              for (int x = 0; x < columns; ++x)
                ASSERT_EQ(destination.at(y, x), expected[static_cast<size_t>(y) * columns + x])
                    << TestedPathName(path) << ", r=" << radius << (full ? " full" : " masked") << ", " << columns
                    << " columns, (" << y << ", " << x << ")";
          });
        }
      }
    }
  }
}

TEST(RangeBlur16, SamplesAboveTheTopValueCountAsTheTopValue) {
  // The same image with every sample above 32768 replaced by 32768 must give
  // the same result, on both paths.
  const auto extremes = MakeData(DataShape::kExtremes, 77);
  std::vector<uint16_t> raw(64 * 64);
  for (int i = 0; i < 64 * 64; ++i) raw[static_cast<size_t>(i)] = extremes(0, 0);
  auto rawAt = [&](int y, int x) { return raw[static_cast<size_t>(((y + 64) % 64) * 64 + (x + 64) % 64)]; };
  auto clampedAt = [&](int y, int x) { return std::min<uint16_t>(rawAt(y, x), 32768); };
  const WeightTable table = MakeTable(TableShape::kJagged, 3);
  ForEachTestedCodePath([&] {
    for (int radius : {1, 3, 20}) {
      for (bool full : {false, true}) {
        SCOPED_TRACE("r=" + std::to_string(radius));
        EXPECT_EQ(Blur(3, 17, radius, full, table, rawAt), Blur(3, 17, radius, full, table, clampedAt));
      }
    }
  });
}

// ---------------------------------------------------------------------------
// The oracle's own sensitivity: the pattern data above tells each rule of the
// histogram bookkeeping from a plausible departure from it.

TEST(RangeBlur16Reference, PatternCasesTellEachBookkeepingRuleApart) {
  struct Fault {
    const char* name;
    brisan_reference::RangeBlur16Faults faults;
  };
  std::vector<Fault> faults(5);
  faults[0].name = "compact at the threshold";
  faults[0].faults.compactAtThreshold = true;
  faults[1].name = "drop test after the update";
  faults[1].faults.dropTestAfterUpdate = true;
  faults[2].name = "never compact";
  faults[2].faults.neverCompact = true;
  faults[3].name = "compact every step";
  faults[3].faults.compactEveryStep = true;
  faults[4].name = "add one half";
  faults[4].faults.addHalfOnHistogram = true;

  std::vector<int> told(faults.size(), 0);
  for (const BlurCase& c : PatternCases()) {
    const WeightTable table = CaseTable(c);
    GuardedPlane<uint16_t> source = CaseSource(c);
    std::vector<uint16_t> right(static_cast<size_t>(c.rows * c.columns)), wrong(right.size());
    brisan_reference::RangeBlur16Args args;
    args.source = source.origin();
    args.rows = c.rows;
    args.columns = c.columns;
    args.sourceRowBytes = source.rowBytes();
    args.destinationRowBytes = c.columns * 2;
    args.radius = c.radius;
    args.rangeWeights = table.zero();
    args.fullPrecision = c.fullPrecision;
    args.destination = right.data();
    brisan_reference::RangeBlur16(args);
    for (size_t f = 0; f < faults.size(); ++f) {
      args.destination = wrong.data();
      brisan_reference::RangeBlur16(args, faults[f].faults);
      for (size_t i = 0; i < right.size(); ++i) told[f] += right[i] != wrong[i];
    }
  }
  for (size_t f = 0; f < faults.size(); ++f)
    EXPECT_GE(told[f], 3) << faults[f].name << ": too few samples tell this departure from the rule";
}

}  // namespace
}  // namespace brisan_test
