// RangeBlurFloat as the host sees it: every pixel bit for bit against the
// plain version, the worked values, nothing read outside the margin, nothing
// written outside the rectangle, and the host calls it makes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sys/mman.h>
#include <unistd.h>
#endif

#include "host/host_records.h"
#include "hostsim/host.h"
#include "tests/guarded_plane.h"
#include "tests/module_under_test.h"
#include "tests/reference/range_blur_float_reference.h"

namespace brisan_test {
namespace {

using hostsim::CallKind;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

float FromBits(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, 4);
  return value;
}
uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  return bits;
}

// Destination canary: a not-a-number with its own payload, so that no
// computed pixel can look like it.
const float kCanary = FromBits(0x7FA5A5A5u);

// Same bit pattern, or both not a number.
bool SameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b); }

std::string Describe(float value) {
  char text[64];
  std::snprintf(text, sizeof text, "%.9g (0x%08X)", value, Bits(value));
  return text;
}

brisan::RoutineParams Params(int32_t radius, int64_t threshold) {
  brisan::RoutineParams params{};
  params.radius = radius;
  params.threshold = threshold;
  return params;
}

// T as the routine derives it from the threshold.
double ValueDistance(int64_t threshold) { return (static_cast<double>(threshold) * 2.5) / 255; }

using Plane = GuardedPlane<float>;

int Margin(int radius) { return radius > 0 ? radius : 0; }

// The expected rectangle, computed by the plain version on its own copy.
std::vector<float> Expected(const Plane& source, int radius, int64_t threshold) {
  const PlaneShape& shape = source.shape();
  Plane copy = source;
  PlaneShape outShape;
  outShape.rows = shape.rows;
  outShape.columns = shape.columns;
  Plane out(outShape, kCanary);
  brisan_reference::RangeBlurFloatReference(copy.origin(), out.origin(), shape.rows, shape.columns, copy.rowBytes(),
                                            out.rowBytes(), radius, threshold);
  std::vector<float> pixels;
  for (int y = 0; y < shape.rows; ++y)
    for (int x = 0; x < shape.columns; ++x) pixels.push_back(out.at(y, x));
  return pixels;
}

struct RunResult {
  Plane destination;
  size_t rowHooks = 0;
  size_t otherCalls = 0;
};

// Runs the installed routine on the code path in force, with a destination
// shaped like the rectangle and surrounded by canaries.
RunResult RunBlur(const Plane& source, int radius, int64_t threshold, bool destinationBottomUp = false,
              int destinationPadding = 0) {
  const PlaneShape& shape = source.shape();
  PlaneShape outShape;
  outShape.rows = shape.rows;
  outShape.columns = shape.columns;
  outShape.bottomUp = destinationBottomUp;
  outShape.padding = destinationPadding;
  RunResult result{Plane(outShape, kCanary)};
  StartedModule m;
  const brisan::RoutineParams params = Params(radius, threshold);
  Plane& out = result.destination;
  m.routines.rangeBlurFloat(const_cast<Plane&>(source).origin(), out.origin(), shape.rows, shape.columns,
                            source.rowBytes(), out.rowBytes(), &params);
  for (const auto& call : m.host.recorder().Calls()) {
    if (call.kind == CallKind::kRowHook) {
      ++result.rowHooks;
    } else {
      ++result.otherCalls;
    }
  }
  return result;
}

// Checks every pixel against the plain version, the canaries and the host
// calls, on every code path.
void ExpectMatchesPlain(const Plane& source, int radius, int64_t threshold, const std::string& what,
                        bool destinationBottomUp = false, int destinationPadding = 0) {
  const std::vector<float> expected = Expected(source, radius, threshold);
  const int rows = source.shape().rows, columns = source.shape().columns;
  ForEachTestedCodePath([&] {
    SCOPED_TRACE(what);
    RunResult run = RunBlur(source, radius, threshold, destinationBottomUp, destinationPadding);
    int mismatches = 0;
    for (int y = 0; y < rows && mismatches < 5; ++y) {
      for (int x = 0; x < columns && mismatches < 5; ++x) {
        const float got = run.destination.at(y, x), want = expected[size_t(y) * columns + x];
        if (!SameFloat(got, want)) {
          ++mismatches;
          ADD_FAILURE() << "pixel (" << y << ", " << x << "): got " << Describe(got) << ", want " << Describe(want);
        }
      }
    }
    EXPECT_TRUE(run.destination.OutsideRectangleIs(kCanary)) << "wrote outside the rectangle";
    EXPECT_EQ(run.rowHooks, static_cast<size_t>(rows)) << "per-row calls";
    EXPECT_EQ(run.otherCalls, 0u) << "host calls other than the per-row one";
  });
}

// ---------------------------------------------------------------------------
// Random planes against the plain version

enum class Data {
  kUniform,     // noise over 0 to 1
  kSmooth,      // soft gradient with a little noise
  kSteps,       // flat patches with steps far above 2T
  kRamp,        // rises by about 12 T along each row: the span is rebuilt partway
  kBinEdges,    // values exactly on bin edges of the first pixel's span
  kAroundZero,  // bin centres run through zero and through tiny binades
  kBinades,     // values straddling 0.5, 1 and 2
  kFewLevels,   // a handful of values: most bins empty
  kSpecials,    // smooth, with NaN and infinities sprinkled, some at row starts
  kLarge,       // magnitudes near 1e6 and a large threshold
};

const char* DataName(Data data) {
  switch (data) {
    case Data::kUniform: return "uniform";
    case Data::kSmooth: return "smooth";
    case Data::kSteps: return "steps";
    case Data::kRamp: return "ramp";
    case Data::kBinEdges: return "bin edges";
    case Data::kAroundZero: return "around zero";
    case Data::kBinades: return "binades";
    case Data::kFewLevels: return "few levels";
    case Data::kSpecials: return "specials";
    case Data::kLarge: return "large";
  }
  return "?";
}

std::function<float(int, int)> Generator(Data data, double t, std::mt19937& random) {
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const double phase = unit(random) * 6.28, slope = 0.02 + unit(random) * 0.05;
  auto smooth = [=](int y, int x) { return 0.5 + 0.3 * std::sin(x * slope + phase) * std::cos(y * 0.07); };
  switch (data) {
    case Data::kUniform:
      return [&random](int, int) { return static_cast<float>(std::uniform_real_distribution<double>(0, 1)(random)); };
    case Data::kSmooth:
      return [=, &random](int y, int x) {
        return static_cast<float>(smooth(y, x) + 0.2 * t * std::uniform_real_distribution<double>(-1, 1)(random));
      };
    case Data::kSteps:
      return [=, &random](int y, int x) {
        const int patch = ((x + 40) / 5 + (y + 40) / 4) % 3;
        return static_cast<float>(patch * 2.6 * t + 0.3 * t * std::uniform_real_distribution<double>(0, 1)(random));
      };
    case Data::kRamp:
      return [=, &random](int y, int x) {
        return static_cast<float>(0.4 * t * x + 0.1 * y * t +
                                  0.2 * t * std::uniform_real_distribution<double>(0, 1)(random));
      };
    case Data::kBinEdges:
      // Threshold 255: T = 2.5, B = 5/512, and the first pixel of every row
      // is 1.0, so the span starts at -9 and every value here is exact.
      return [&random](int, int x) {
        if (x == 0) return 1.0f;
        const int bin = std::uniform_int_distribution<int>(700, 1340)(random);
        return static_cast<float>(-9.0 + bin * (5.0 / 512));
      };
    case Data::kAroundZero:
      return [=, &random](int y, int x) {
        return static_cast<float>(0.5 * t * std::sin(x * 0.3 + y) +
                                  0.3 * t * std::uniform_real_distribution<double>(-1, 1)(random));
      };
    case Data::kBinades:
      return [&random](int y, int x) {
        static const double kEdges[] = {0.5, 1.0, 2.0};
        const double edge = kEdges[((x + 700) / 7 + y + 300) % 3];  // x, y reach into the margin
        return static_cast<float>(edge * (1 + 0.08 * std::uniform_real_distribution<double>(-1, 1)(random)));
      };
    case Data::kFewLevels:
      return [=, &random](int, int) {
        return static_cast<float>(0.2 + 0.25 * t * std::uniform_int_distribution<int>(0, 5)(random));
      };
    case Data::kSpecials:
      return [=, &random](int y, int x) {
        const int pick = std::uniform_int_distribution<int>(0, 99)(random);
        if (pick < 3 || (x == 0 && pick < 30)) return kNaN;
        if (pick < 5) return kInf;
        if (pick < 7) return -kInf;
        return static_cast<float>(smooth(y, x) + 0.3 * t * std::uniform_real_distribution<double>(-1, 1)(random));
      };
    case Data::kLarge:
      return [=, &random](int y, int x) {
        return static_cast<float>(1e6 + 5 * t * std::sin(x * slope + y * 0.1) +
                                  t * std::uniform_real_distribution<double>(-1, 1)(random));
      };
  }
  return nullptr;
}

struct RandomCase {
  int rows, columns, radius;
  int64_t threshold;
  Data data;
  bool bottomUp;
  int padding;
  bool destinationBottomUp;
};

std::string Describe(const RandomCase& c, uint32_t seed) {
  return std::string(DataName(c.data)) + " " + std::to_string(c.rows) + "x" + std::to_string(c.columns) + " r" +
         std::to_string(c.radius) + " threshold " + std::to_string(c.threshold) + (c.bottomUp ? " bottom-up" : "") +
         (c.destinationBottomUp ? " destination bottom-up" : "") + " seed " + std::to_string(seed);
}

// A margin of finite values near the data surrounds the rectangle's margin:
// a pixel read from there would change results.
Plane MakeSource(int rows, int columns, int radius, bool bottomUp, int padding, float poison,
                 const std::function<float(int, int)>& value) {
  PlaneShape shape = PlaneShape::WithMargin(rows, columns, Margin(radius));
  shape.bottomUp = bottomUp;
  shape.padding = padding;
  shape.guard = 9;
  Plane source(shape, poison);
  source.FillMargin(value);
  return source;
}

void RunRandomCase(const RandomCase& c, uint32_t seed) {
  std::mt19937 random(seed);
  const double t = ValueDistance(c.threshold);
  auto value = Generator(c.data, t, random);
  Plane source = MakeSource(c.rows, c.columns, c.radius, c.bottomUp, c.padding, 0.5f, value);
  ExpectMatchesPlain(source, c.radius, c.threshold, Describe(c, seed), c.destinationBottomUp, c.padding);
}

RandomCase DrawCase(std::mt19937& random, const std::vector<int>& radii) {
  static const Data kAll[] = {Data::kUniform,   Data::kSmooth,     Data::kSteps,   Data::kRamp,
                              Data::kBinEdges,  Data::kAroundZero, Data::kBinades, Data::kFewLevels,
                              Data::kSpecials,  Data::kLarge};
  static const int64_t kThresholds[] = {1, 3, 10, 37, 100, 255, 1000};
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(random); };
  RandomCase c{};
  c.radius = radii[pick(int(radii.size()))];
  c.data = kAll[pick(10)];
  c.threshold = kThresholds[pick(7)];
  if (c.data == Data::kBinEdges) c.threshold = 255;
  if (c.data == Data::kLarge) c.threshold = 100000;
  c.rows = 1 + pick(c.radius >= 15 ? 6 : 9);
  c.columns = 1 + pick(c.radius >= 15 ? 48 : 40);
  c.bottomUp = pick(3) == 0;
  c.destinationBottomUp = pick(3) == 0;
  c.padding = pick(3) == 0 ? pick(5) : 0;
  return c;
}

TEST(RangeBlurFloatRandom, DirectPathMatchesPlainVersion) {
  std::mt19937 random(101);
  for (int i = 0; i < 250; ++i) {
    const uint32_t seed = 1000 + i;
    RunRandomCase(DrawCase(random, {1, 2, 3, 4, 5, 7, 9, 13, 14}), seed);
  }
}

TEST(RangeBlurFloatRandom, HistogramPathMatchesPlainVersion) {
  std::mt19937 random(202);
  for (int i = 0; i < 250; ++i) {
    const uint32_t seed = 2000 + i;
    RunRandomCase(DrawCase(random, {15, 16, 17, 20, 23, 31}), seed);
  }
}

// Both sides of the switch between the paths, on the same data.
TEST(RangeBlurFloatRandom, SwitchBetweenPathsAt14And15) {
  for (Data data : {Data::kSmooth, Data::kSpecials, Data::kSteps}) {
    for (int radius : {14, 15}) {
      RandomCase c{5, 37, radius, 10, data, false, 0, false};
      RunRandomCase(c, 77);
    }
  }
}

// Past a radius of 127 fewer slides are prepared at once, and past 2047 the
// counts are floats again; here the narrower blocks.
TEST(RangeBlurFloatRandom, WideRadiusMatchesPlainVersion) {
  RunRandomCase(RandomCase{2, 21, 300, 100, Data::kSmooth, true, 0, false}, 5);
  RunRandomCase(RandomCase{2, 19, 130, 10, Data::kSteps, false, 0, false}, 7);
  RunRandomCase(RandomCase{1, 13, 90, 10, Data::kSpecials, false, 3, true}, 6);
}

// Rows taken in groups, with rows left over, each row of a group rebuilding
// at its own columns or starting on a centre that is not a number; up to
// and past the largest radius that groups take.
TEST(RangeBlurFloatRandom, GroupsOfRowsMatchPlainVersion) {
  uint32_t seed = 90;
  for (int radius : {15, 33, 127, 128}) {
    for (int rows : {4, 7, 9}) {
      for (Data data : {Data::kRamp, Data::kSpecials, Data::kFewLevels, Data::kAroundZero}) {
        const int64_t threshold = data == Data::kRamp ? 3 : 37;
        RunRandomCase(RandomCase{rows, radius > 100 ? 11 : 29, radius, threshold, data, seed % 2 == 0, 0, false},
                      seed);
        ++seed;
      }
    }
  }
}

// Rows wide enough for every block size of the SIMD paths and their tails.
TEST(RangeBlurFloatRandom, LongRowsMatchPlainVersion) {
  for (int columns : {1, 2, 3, 4, 5, 15, 16, 17, 31, 33, 67}) {
    RunRandomCase(RandomCase{2, columns, 3, 100, Data::kSpecials, false, 0, false}, 30 + columns);
    RunRandomCase(RandomCase{1, columns, 15, 10, Data::kSmooth, false, 0, false}, 60 + columns);
  }
}

// ---------------------------------------------------------------------------
// Worked values

// Runs the routine on every code path and hands each destination to `check`.
void ForEachPath(const Plane& source, int radius, int64_t threshold, const std::function<void(Plane&)>& check) {
  ForEachTestedCodePath([&] {
    RunResult run = RunBlur(source, radius, threshold);
    EXPECT_TRUE(run.destination.OutsideRectangleIs(kCanary));
    check(run.destination);
  });
}

Plane Flat(int rows, int columns, int radius, float value) {
  return MakeSource(rows, columns, radius, false, 0, kNaN, [=](int, int) { return value; });
}

// Expects every pixel of the rectangle to be `want`, except where `except`
// says otherwise.
void ExpectAll(Plane& out, float want, const std::function<bool(int, int)>& except = nullptr) {
  int mismatches = 0;
  for (int y = 0; y < out.shape().rows; ++y)
    for (int x = 0; x < out.shape().columns; ++x)
      if ((!except || !except(y, x)) && !SameFloat(out.at(y, x), want) && ++mismatches <= 3)
        ADD_FAILURE() << "pixel (" << y << ", " << x << "): got " << Describe(out.at(y, x)) << ", want "
                      << Describe(want);
}

TEST(RangeBlurFloatValues, FlatAreaComesBackAsTheCentreOfItsBin) {
  // T = 2.5, bin width 0.009765625: 1.0 lies in the bin centred on 1.0048828125.
  ForEachPath(Flat(4, 21, 15, 1.0f), 15, 255, [](Plane& out) { ExpectAll(out, 1.0048828125f); });
}

TEST(RangeBlurFloatValues, DirectPathReturnsFlatAreaUnchanged) {
  for (float value : {1.0f, 0.3f, -17.25f}) {
    ForEachPath(Flat(3, 19, 14, value), 14, 255, [=](Plane& out) { ExpectAll(out, value); });
    ForEachPath(Flat(3, 19, 1, value), 1, 10, [=](Plane& out) { ExpectAll(out, value); });
  }
}

// A lone pixel 6 above a flat 1.0 (T = 2.5): no neighbour is within T.
Plane LonePeak(int radius) {
  return MakeSource(5, 23, radius, false, 0, kNaN, [](int y, int x) { return (y == 2 && x == 11) ? 7.0f : 1.0f; });
}

TEST(RangeBlurFloatValues, LonePixelKeepsItsValueInDirectPath) {
  ForEachPath(LonePeak(9), 9, 255, [](Plane& out) {
    EXPECT_TRUE(SameFloat(out.at(2, 11), 7.0f)) << Describe(out.at(2, 11));
    ExpectAll(out, 1.0f, [](int y, int x) { return y == 2 && x == 11; });
  });
}

TEST(RangeBlurFloatValues, LonePixelBecomesTheCentreOfItsBinInHistogramPath) {
  // The span of the row is -9 to 11; 7.0 lies in bin 1638, centred on
  // -9 + 1638 * B + B / 2 = 7.0009765625.
  ForEachPath(LonePeak(15), 15, 255, [](Plane& out) {
    EXPECT_TRUE(SameFloat(out.at(2, 11), 7.0009765625f)) << Describe(out.at(2, 11));
    ExpectAll(out, 1.0048828125f, [](int y, int x) { return y == 2 && x == 11; });
  });
}

TEST(RangeBlurFloatValues, StepHigherThanTwoTStaysSharp) {
  auto step = [](int radius) {
    return MakeSource(4, 30, radius, false, 0, kNaN, [](int, int x) { return x < 13 ? 1.0f : 7.0f; });
  };
  ForEachPath(step(6), 6, 255, [](Plane& out) {
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 30; ++x) ASSERT_TRUE(SameFloat(out.at(y, x), x < 13 ? 1.0f : 7.0f)) << y << "," << x;
  });
  ForEachPath(step(15), 15, 255, [](Plane& out) {
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 30; ++x)
        ASSERT_TRUE(SameFloat(out.at(y, x), x < 13 ? 1.0048828125f : 7.0009765625f)) << y << "," << x;
  });
}

// Flat 1.0 with one pixel `special` at (row, column).
Plane FlatWithSpecial(int radius, int row, int column, float special) {
  return MakeSource(4, 25, radius, false, 0, kNaN,
                    [=](int y, int x) { return (y == row && x == column) ? special : 1.0f; });
}

TEST(RangeBlurFloatValues, NotFiniteNeighboursCountNothingAndNotFiniteCentresGiveNaN) {
  for (float special : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(Describe(special));
    // In the window of every pixel of the rectangle, and the centre of one.
    for (int radius : {3, 14}) {
      ForEachPath(FlatWithSpecial(radius, 1, 9, special), radius, 255, [](Plane& out) {
        EXPECT_TRUE(std::isnan(out.at(1, 9)));
        ExpectAll(out, 1.0f, [](int y, int x) { return y == 1 && x == 9; });
      });
      // In the margin only.
      ForEachPath(FlatWithSpecial(radius, -1, -2, special), radius, 255, [](Plane& out) { ExpectAll(out, 1.0f); });
    }
    for (int radius : {15, 22}) {
      ForEachPath(FlatWithSpecial(radius, 1, 9, special), radius, 255, [](Plane& out) {
        EXPECT_TRUE(std::isnan(out.at(1, 9)));
        ExpectAll(out, 1.0048828125f, [](int y, int x) { return y == 1 && x == 9; });
      });
      ForEachPath(FlatWithSpecial(radius, 4, 25, special), radius, 255,
                  [](Plane& out) { ExpectAll(out, 1.0048828125f); });
    }
  }
}

// The first pixel of a row builds the span. One that is infinite leaves the
// span at once by the span test; one that is not a number is replaced at the
// next centre that is a number, so only that pixel is lost.
TEST(RangeBlurFloatValues, NotFiniteFirstPixelOfARowLosesOnlyItself) {
  for (float special : {kNaN, kInf, -kInf}) {
    SCOPED_TRACE(Describe(special));
    ForEachPath(FlatWithSpecial(15, 2, 0, special), 15, 255, [](Plane& out) {
      EXPECT_TRUE(std::isnan(out.at(2, 0)));
      ExpectAll(out, 1.0048828125f, [](int y, int x) { return y == 2 && x == 0; });
    });
  }
}

// A span that starts at a first pixel of 1.0 covers -9 to 11 (T = 2.5): a
// centre of exactly -6.5 or 8.5 reaches its edge without leaving it, so the
// span stays; the centre after it, half a unit further out, then leaves it
// and rebuilds around itself (had the span moved at the edge, it would not).
TEST(RangeBlurFloatValues, SweepRangeOnTheSpanEdgeKeepsTheSpan) {
  for (float edge : {-6.5f, 8.5f}) {
    SCOPED_TRACE(edge);
    const float further = edge + (edge > 0 ? 0.5f : -0.5f);
    Plane source = MakeSource(1, 9, 15, false, 0, kNaN, [=](int, int x) {
      return x < 4 ? 1.0f : x < 6 ? edge : further;
    });
    ExpectMatchesPlain(source, 15, 255, "span edge");
  }
}

TEST(RangeBlurFloatValues, RampRebuildsPartwayAlongTheRow) {
  // Rising by T/2 per pixel: the centre leaves the span every 6 or 7 pixels.
  Plane source = MakeSource(2, 40, 16, false, 0, kNaN, [](int y, int x) { return 0.05f * x + 0.01f * y; });
  ExpectMatchesPlain(source, 16, 10, "ramp");
  ForEachPath(source, 16, 10, [](Plane& out) {
    // Each pixel is near its own value: the ramp's far parts do not count.
    for (int x = 0; x < 40; ++x) EXPECT_NEAR(out.at(0, x), 0.05 * x, 0.05) << x;
  });
}

// ---------------------------------------------------------------------------
// Margins and the destination

// Not-a-number, and then values in the data's own range, around the margin.
TEST(RangeBlurFloatMargins, NothingOutsideTheMarginIsRead) {
  for (int radius : {1, 4, 14, 15, 21}) {
    for (float poison : {kNaN, 0.5f, 0.0f}) {
      std::mt19937 random(radius);
      auto value = Generator(Data::kSmooth, ValueDistance(100), random);
      Plane poisoned = MakeSource(5, 18, radius, radius % 2 == 0, 2, poison, value);
      Plane clean = poisoned;
      clean.FillOutsideMargin(0.25f);
      ForEachTestedCodePath([&] {
        SCOPED_TRACE("radius " + std::to_string(radius) + " poison " + Describe(poison));
        RunResult a = RunBlur(poisoned, radius, 100), b = RunBlur(clean, radius, 100);
        for (int y = 0; y < 5; ++y)
          for (int x = 0; x < 18; ++x)
            ASSERT_TRUE(SameFloat(a.destination.at(y, x), b.destination.at(y, x))) << y << "," << x;
      });
    }
  }
}

// Floats flush against an inaccessible page, above them or below them: a
// read one float past the end (or before the start) faults.
class FencedFloats {
 public:
  FencedFloats(size_t count, bool fenceAbove) {
#if defined(_WIN32)
    SYSTEM_INFO info;
    GetSystemInfo(&info);
    page_ = info.dwPageSize;
#else
    page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
    const size_t dataBytes = (count * sizeof(float) + page_ - 1) / page_ * page_;
    total_ = dataBytes + 2 * page_;
#if defined(_WIN32)
    base_ = static_cast<char*>(VirtualAlloc(nullptr, total_, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(base_, page_, PAGE_NOACCESS, &old);
    VirtualProtect(base_ + page_ + dataBytes, page_, PAGE_NOACCESS, &old);
#else
    base_ = static_cast<char*>(mmap(nullptr, total_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    mprotect(base_, page_, PROT_NONE);
    mprotect(base_ + page_ + dataBytes, page_, PROT_NONE);
#endif
    data_ = fenceAbove ? reinterpret_cast<float*>(base_ + page_ + dataBytes) - count
                       : reinterpret_cast<float*>(base_ + page_);
  }
  ~FencedFloats() {
#if defined(_WIN32)
    VirtualFree(base_, 0, MEM_RELEASE);
#else
    munmap(base_, total_);
#endif
  }
  FencedFloats(const FencedFloats&) = delete;
  FencedFloats& operator=(const FencedFloats&) = delete;
  float* data() { return data_; }

 private:
  size_t page_ = 0, total_ = 0;
  char* base_ = nullptr;
  float* data_ = nullptr;
};

// The source is exactly the rectangle and its margin, rows packed without
// padding, against an inaccessible page at its first or its last pixel: a
// read outside the margin at either end of the plane faults. Both row
// orders put the first and the last stored row in some pixel's window.
TEST(RangeBlurFloatMargins, NoReadPastEitherEndOfTheMargin) {
  for (int radius : {1, 3, 14, 15, 22}) {
    for (int columns : {1, 5, 16, 19}) {
      for (bool fenceAbove : {false, true}) {
        for (bool bottomUp : {false, true}) {
          const int rows = 3, width = columns + 2 * radius, height = rows + 2 * radius;
          FencedFloats storage(size_t(width) * height, fenceAbove);
          for (int i = 0; i < width * height; ++i) storage.data()[i] = 0.5f + 0.01f * float(i % 37);
          const int stride = bottomUp ? -width : width;
          const float* firstRow = bottomUp ? storage.data() + size_t(height - 1) * width : storage.data();
          const float* origin = firstRow + ptrdiff_t(radius) * stride + radius;
          ForEachTestedCodePath([&](brisan::CodePath path) {
            SCOPED_TRACE(std::string(TestedPathName(path)) + " radius " + std::to_string(radius) + " columns " +
                         std::to_string(columns));
            PlaneShape outShape;
            outShape.rows = rows;
            outShape.columns = columns;
            Plane out(outShape, kCanary);
            StartedModule m;
            const brisan::RoutineParams params = Params(radius, 100);
            m.routines.rangeBlurFloat(origin, out.origin(), rows, columns, stride * 4, out.rowBytes(), &params);
            EXPECT_TRUE(out.OutsideRectangleIs(kCanary));
          });
        }
      }
    }
  }
}

// Strides are whole pixels, rounded down: up to three extra bytes change
// nothing for a top-down plane.
TEST(RangeBlurFloatMargins, StridesAreTakenInWholePixels) {
  for (int radius : {2, 15}) {
    std::mt19937 random(9);
    auto value = Generator(Data::kSmooth, ValueDistance(100), random);
    Plane source = MakeSource(3, 11, radius, false, 0, 0.5f, value);
    const std::vector<float> expected = Expected(source, radius, 100);
    for (int extra = 1; extra <= 3; ++extra) {
      PlaneShape outShape;
      outShape.rows = 3;
      outShape.columns = 11;
      Plane out(outShape, kCanary);
      StartedModule m;
      const brisan::RoutineParams params = Params(radius, 100);
      m.routines.rangeBlurFloat(source.origin(), out.origin(), 3, 11, source.rowBytes() + extra,
                                out.rowBytes() + extra, &params);
      for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 11; ++x) EXPECT_TRUE(SameFloat(out.at(y, x), expected[y * 11 + x])) << y << "," << x;
      EXPECT_TRUE(out.OutsideRectangleIs(kCanary));
    }
  }
}

// ---------------------------------------------------------------------------
// Host calls

TEST(RangeBlurFloatHost, OneRowCallPerRowAndNothingWrittenWithoutColumns) {
  for (int radius : {1, 14, 15, 40}) {
    for (int columns : {0, -1, -1000}) {
      PlaneShape shape;
      shape.rows = 6;
      shape.columns = 1;
      Plane out(shape, kCanary);
      StartedModule m;
      const brisan::RoutineParams params = Params(radius, 100);
      m.routines.rangeBlurFloat(nullptr, out.origin(), 6, columns, 400, out.rowBytes(), &params);
      EXPECT_EQ(m.host.recorder().Count(CallKind::kRowHook), 6u);
      EXPECT_EQ(m.host.recorder().Calls().size(), 6u);
      EXPECT_TRUE(out.OutsideRectangleIs(kCanary) && SameFloat(out.at(0, 0), kCanary)) << "wrote a pixel";
    }
  }
}

TEST(RangeBlurFloatHost, NoRowsMeansNoHostCallAndNoWrite) {
  for (int radius : {1, 15, -3}) {
    for (int rows : {0, -1, -32768}) {
      PlaneShape shape;
      Plane out(shape, kCanary);
      StartedModule m;
      const brisan::RoutineParams params = Params(radius, 100);
      m.routines.rangeBlurFloat(nullptr, out.origin(), rows, 5, 400, 400, &params);
      EXPECT_TRUE(m.host.recorder().Calls().empty());
      EXPECT_TRUE(SameFloat(out.at(0, 0), kCanary) && out.OutsideRectangleIs(kCanary));
    }
  }
}

struct CopyCall {
  int64_t source, destination, rows, rowBytes, sourceRowBytes, destinationRowBytes;
};

std::vector<CopyCall> CopyCalls(StartedModule& m) {
  std::vector<CopyCall> calls;
  for (const auto& call : m.host.recorder().CallsOf(CallKind::kRectangleCopy))
    calls.push_back({call.args[0], call.args[1], call.args[2], call.args[3], call.args[4], call.args[5]});
  return calls;
}

int64_t Address(const void* p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(p)); }

TEST(RangeBlurFloatCopy, RadiusZeroHandsTheRectangleToTheHostCopy) {
  for (bool bottomUp : {false, true}) {
    for (int64_t threshold : {100, 0, -5}) {
      std::mt19937 random(3);
      auto value = Generator(Data::kSpecials, 1.0, random);
      Plane source = MakeSource(7, 13, 0, bottomUp, 3, 0.5f, value);
      PlaneShape outShape;
      outShape.rows = 7;
      outShape.columns = 13;
      outShape.bottomUp = !bottomUp;
      outShape.padding = 1;
      Plane out(outShape, kCanary);
      StartedModule m;
      const brisan::RoutineParams params = Params(0, threshold);
      m.routines.rangeBlurFloat(source.origin(), out.origin(), 7, 13, source.rowBytes(), out.rowBytes(), &params);
      const std::vector<CopyCall> calls = CopyCalls(m);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(m.host.recorder().Calls().size(), 1u) << "no per-row call with radius 0";
      EXPECT_EQ(calls[0].source, Address(source.origin()));
      EXPECT_EQ(calls[0].destination, Address(out.origin()));
      EXPECT_EQ(calls[0].rows, 7);
      EXPECT_EQ(calls[0].rowBytes, 13 * 4);
      EXPECT_EQ(calls[0].sourceRowBytes, source.rowBytes());
      EXPECT_EQ(calls[0].destinationRowBytes, out.rowBytes());
      for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 13; ++x) EXPECT_EQ(Bits(out.at(y, x)), Bits(source.at(y, x))) << y << "," << x;
      EXPECT_TRUE(out.OutsideRectangleIs(kCanary));
    }
  }
}

// Counts of 0 or less still make the one call, with the values as given.
TEST(RangeBlurFloatCopy, RadiusZeroWithNoRowsOrColumnsStillMakesOneCall) {
  struct Case {
    int rows, columns;
  } cases[] = {{0, 5}, {-3, 5}, {4, 0}, {4, -2}, {-1, -1}};
  for (const Case& c : cases) {
    float destination = kCanary;
    StartedModule m;
    const brisan::RoutineParams params = Params(0, 100);
    m.routines.rangeBlurFloat(nullptr, &destination, c.rows, c.columns, 64, -128, &params);
    const std::vector<CopyCall> calls = CopyCalls(m);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(m.host.recorder().Calls().size(), 1u);
    EXPECT_EQ(calls[0].rows, c.rows);
    EXPECT_EQ(calls[0].rowBytes, c.columns * 4);
    EXPECT_EQ(calls[0].sourceRowBytes, 64);
    EXPECT_EQ(calls[0].destinationRowBytes, -128);
    EXPECT_TRUE(SameFloat(destination, kCanary));
  }
}

// Row counts and row widths that do not fit 16 bits are copied in pieces
// that do, covering the rectangle exactly once.
TEST(RangeBlurFloatCopy, RadiusZeroSplitsCopiesThatDoNotFitSixteenBits) {
  struct Case {
    int rows, columns;
    bool bottomUp;
    size_t pieces;
  } cases[] = {
      {3, 8191, false, 1},      // 32764 bytes: fits
      {2, 8192, false, 2},      // 32768 bytes
      {3, 9000, true, 2},       // 36000 bytes
      {32767, 2, false, 1},     // fits
      {32768, 1, false, 2},     // would arrive as -32768
      {40000, 2, true, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rows) + " x " + std::to_string(c.columns));
    PlaneShape shape;
    shape.rows = c.rows;
    shape.columns = c.columns;
    shape.guard = 1;
    shape.bottomUp = c.bottomUp;
    Plane source(shape, 0.5f);
    source.FillMargin([](int y, int x) { return static_cast<float>(y * 16384 + x); });
    PlaneShape outShape = shape;
    outShape.bottomUp = !c.bottomUp;
    Plane out(outShape, kCanary);
    StartedModule m;
    const brisan::RoutineParams params = Params(0, 100);
    m.routines.rangeBlurFloat(source.origin(), out.origin(), c.rows, c.columns, source.rowBytes(), out.rowBytes(),
                              &params);
    const std::vector<CopyCall> calls = CopyCalls(m);
    EXPECT_EQ(calls.size(), c.pieces);
    EXPECT_EQ(m.host.recorder().Calls().size(), calls.size());
    int64_t area = 0;
    for (const CopyCall& call : calls) {
      EXPECT_GT(call.rows, 0);
      EXPECT_GT(call.rowBytes, 0);
      EXPECT_EQ(call.rowBytes % 4, 0);
      EXPECT_EQ(call.sourceRowBytes, source.rowBytes());
      EXPECT_EQ(call.destinationRowBytes, out.rowBytes());
      area += call.rows * call.rowBytes;
    }
    EXPECT_EQ(area, int64_t{c.rows} * c.columns * 4);
    if (c.pieces == 1) {
      EXPECT_EQ(calls[0].source, Address(source.origin()));
      EXPECT_EQ(calls[0].destination, Address(out.origin()));
      EXPECT_EQ(calls[0].rows, c.rows);
      EXPECT_EQ(calls[0].rowBytes, c.columns * 4);
    }
    bool same = true;
    for (int y = 0; y < c.rows && same; ++y)
      for (int x = 0; x < c.columns && same; ++x) same = Bits(out.at(y, x)) == Bits(source.at(y, x));
    EXPECT_TRUE(same) << "rectangle not copied whole";
    EXPECT_TRUE(out.OutsideRectangleIs(kCanary));
  }
}

// ---------------------------------------------------------------------------
// Parameters the blur does not serve: a threshold of 0 or below, a negative
// radius. Every pixel of the rectangle becomes not a number, the per-row
// calls are made, and no source pixel is read (the source here is null).

TEST(RangeBlurFloatUnserved, ThresholdZeroOrBelowGivesNaNWithoutReading) {
  for (int radius : {1, 14, 15, 2047, 100000}) {
    for (int64_t threshold : {int64_t{0}, int64_t{-1}, int64_t{-255}, std::numeric_limits<int64_t>::min()}) {
      ForEachTestedCodePath([&] {
        PlaneShape shape;
        shape.rows = 3;
        shape.columns = 9;
        shape.bottomUp = true;
        Plane out(shape, kCanary);
        StartedModule m;
        const brisan::RoutineParams params = Params(radius, threshold);
        m.routines.rangeBlurFloat(nullptr, out.origin(), 3, 9, 1 << 20, out.rowBytes(), &params);
        EXPECT_EQ(m.host.recorder().Count(CallKind::kRowHook), 3u);
        EXPECT_EQ(m.host.recorder().Calls().size(), 3u);
        ExpectAll(out, kNaN);
        EXPECT_TRUE(out.OutsideRectangleIs(kCanary));
      });
    }
  }
}

TEST(RangeBlurFloatUnserved, NegativeRadiusGivesNaNWithoutReading) {
  for (int radius : {-1, -14, -15, -100, std::numeric_limits<int32_t>::min()}) {
    for (int64_t threshold : {int64_t{100}, int64_t{0}, int64_t{-3}}) {
      ForEachTestedCodePath([&] {
        PlaneShape shape;
        shape.rows = 4;
        shape.columns = 17;
        Plane out(shape, kCanary);
        StartedModule m;
        const brisan::RoutineParams params = Params(radius, threshold);
        m.routines.rangeBlurFloat(nullptr, out.origin(), 4, 17, 68, out.rowBytes(), &params);
        EXPECT_EQ(m.host.recorder().Count(CallKind::kRowHook), 4u);
        EXPECT_EQ(m.host.recorder().Calls().size(), 4u);
        ExpectAll(out, kNaN);
        EXPECT_TRUE(out.OutsideRectangleIs(kCanary));
      });
    }
  }
}

// The plain version agrees, so the random comparisons above cover the same
// rule.
TEST(RangeBlurFloatUnserved, PlainVersionFollowsTheSameRule) {
  float out[6];
  brisan_reference::RangeBlurFloatReference(nullptr, out, 2, 3, 12, 12, -2, 100);
  for (float v : out) EXPECT_TRUE(std::isnan(v));
  brisan_reference::RangeBlurFloatReference(nullptr, out, 2, 3, 12, 12, 20, 0);
  for (float v : out) EXPECT_TRUE(std::isnan(v));
}

}  // namespace
}  // namespace brisan_test
