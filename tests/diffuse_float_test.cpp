// DiffuseFloat as the host sees it through `filt` slot 174: every pixel of
// both buffers bit for bit as the plain reference has it, on every code
// path; the state word, the per-step host call and its place in the step;
// nothing written outside the updated area and nothing read beyond the
// border.
#include <gtest/gtest.h>

#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <thread>
#include <random>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "host/host_slots.h"
#include "hostsim/host.h"
#include "tests/guarded_plane.h"
#include "tests/module_under_test.h"
#include "tests/page_guarded_plane.h"
#include "tests/reference/diffuse_float_reference.h"

namespace brisan_test {
namespace {

using brisan_reference::DiffuseFloatReference;
using hostsim::CallKind;

// A quiet not-a-number with a payload of its own, kept outside the border.
float Poison() {
  const uint32_t bits = 0x7FC0BEEFu;
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t Bits(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// Equal bit for bit; two not-a-numbers count as equal whatever their payload,
// since the order of the operands of one addition is free.
bool SameFloat(float a, float b) { return (std::isnan(a) && std::isnan(b)) || Bits(a) == Bits(b); }

enum class Coefficients { kRandom, kZero, kNegative, kLarge };

struct Case {
  int rows = 4;
  int columns = 9;
  int iterations = 1;
  double timeStep = 0.1;
  double fidelity = 0.3;
  int32_t startState = 0;
  int padding = 0;
  bool bottomUp = false;
  Coefficients coefficients = Coefficients::kRandom;
  uint32_t seed = 1;
};

std::string Describe(const Case& c) {
  return "rows " + std::to_string(c.rows) + ", columns " + std::to_string(c.columns) + ", iterations " +
         std::to_string(c.iterations) + ", timeStep " + std::to_string(c.timeStep) + ", fidelity " +
         std::to_string(c.fidelity) + ", state " + std::to_string(c.startState) + ", padding " +
         std::to_string(c.padding) + (c.bottomUp ? ", bottom-up" : "") + ", coefficients " +
         std::to_string(static_cast<int>(c.coefficients)) + ", seed " + std::to_string(c.seed);
}

// The six planes of one call, sharing one stride: the two buffers with their
// one-pixel border, the target and the three coefficient planes without.
// Everything beyond (guard band and stride padding) holds the poison.
struct Planes {
  static constexpr int kGuard = 3;

  static PlaneShape BufferShape(const Case& c) {
    PlaneShape shape = PlaneShape::WithMargin(c.rows, c.columns, 1);
    shape.guard = kGuard;
    shape.padding = c.padding;
    shape.bottomUp = c.bottomUp;
    return shape;
  }
  static PlaneShape ReadShape(const Case& c) {
    PlaneShape shape = PlaneShape::WithMargin(c.rows, c.columns, 0);
    shape.guard = kGuard;
    shape.padding = c.padding + 2;  // the same stored row as the buffers'
    shape.bottomUp = c.bottomUp;
    return shape;
  }

  explicit Planes(const Case& c, float poison = Poison())
      : first(BufferShape(c), poison),
        second(BufferShape(c), poison),
        target(ReadShape(c), poison),
        vertical(ReadShape(c), poison),
        horizontal(ReadShape(c), poison),
        mixed(ReadShape(c), poison) {}

  // The six, buffers first.
  std::array<GuardedPlane<float>*, 6> All() { return {&first, &second, &target, &vertical, &horizontal, &mixed}; }
  std::array<const GuardedPlane<float>*, 6> All() const {
    return {&first, &second, &target, &vertical, &horizontal, &mixed};
  }
  int32_t rowStride() const { return first.rowStride(); }

  GuardedPlane<float> first, second, target, vertical, horizontal, mixed;
};

const char* const kPlaneNames[6] = {"buffer 0", "buffer 1", "target", "verticalCoeff", "horizontalCoeff",
                                    "mixedCoeff"};

// Values of many magnitudes and both signs, so that every operation rounds.
float RandomValue(std::mt19937& random, float scale) {
  std::uniform_real_distribution<float> mantissa(-1.0f, 1.0f);
  std::uniform_int_distribution<int> exponent(-6, 3);
  return scale * std::ldexp(mantissa(random), exponent(random));
}

void FillRandom(Planes& planes, const Case& c) {
  std::mt19937 random(c.seed);
  auto value = [&](int, int) { return RandomValue(random, 1.0f); };
  planes.first.FillMargin(value);
  planes.second.FillMargin(value);
  planes.target.FillMargin(value);
  for (GuardedPlane<float>* plane : {&planes.vertical, &planes.horizontal, &planes.mixed}) {
    plane->FillMargin([&](int, int) {
      switch (c.coefficients) {
        case Coefficients::kRandom: return RandomValue(random, 0.5f);
        case Coefficients::kZero: return 0.0f;
        case Coefficients::kNegative: return -std::fabs(RandomValue(random, 0.5f));
        case Coefficients::kLarge: return RandomValue(random, 1.0e6f);
      }
      return 0.0f;
    });
  }
}

void Call(const hostsim::Routines& routines, Planes& planes, const Case& c, int32_t* state) {
  float* buffers[2] = {planes.first.origin(), planes.second.origin()};
  routines.diffuseFloat(buffers, planes.target.origin(), planes.vertical.origin(), planes.horizontal.origin(),
                        planes.mixed.origin(), c.rows, c.columns, planes.rowStride(), c.iterations, c.timeStep,
                        c.fidelity, state);
}

void CallReference(Planes& planes, const Case& c, int32_t* state) {
  float* buffers[2] = {planes.first.origin(), planes.second.origin()};
  DiffuseFloatReference(buffers, planes.target.origin(), planes.vertical.origin(), planes.horizontal.origin(),
                        planes.mixed.origin(), c.rows, c.columns, planes.rowStride(), c.iterations, c.timeStep,
                        c.fidelity, state);
}

// Visits every stored pixel of a plane: rectangle, margin, guard band, padding.
template <typename Visit>
void ForEachStored(const GuardedPlane<float>& plane, Visit&& visit) {
  const PlaneShape& s = plane.shape();
  for (int y = -s.marginTop - s.guard; y < s.rows + s.marginBottom + s.guard; ++y)
    for (int x = -s.marginLeft - s.guard; x < s.columns + s.marginRight + s.guard + s.padding; ++x) visit(y, x);
}

// Every stored pixel of `actual` equals that of `expected`; reports the first few that differ.
void ExpectSamePlane(const GuardedPlane<float>& actual, const GuardedPlane<float>& expected, const char* name,
                     bool onlyOutsideRectangle = false) {
  int reported = 0;
  ForEachStored(actual, [&](int y, int x) {
    if (onlyOutsideRectangle && actual.InRectangle(y, x)) return;
    const float a = actual.at(y, x), e = expected.at(y, x);
    if (!SameFloat(a, e) && reported++ < 5)
      ADD_FAILURE() << name << " (" << y << ", " << x << "): " << a << " (0x" << std::hex << Bits(a) << "), expected "
                    << e << " (0x" << Bits(e) << std::dec << ")";
  });
}

// Runs a case on the module and on the reference, from the same planes, and
// compares all six planes, the state word and the number of host calls.
void ExpectAsReference(StartedModule& module, const Case& c) {
  SCOPED_TRACE(Describe(c));
  Planes planes(c);
  FillRandom(planes, c);
  const Planes before = planes;
  Planes expected = planes;

  int32_t state = c.startState, expectedState = c.startState;
  module.host.recorder().Clear();
  Call(module.routines, planes, c, &state);
  CallReference(expected, c, &expectedState);

  EXPECT_EQ(state, expectedState);
  EXPECT_EQ(module.host.recorder().Count(CallKind::kStepHook), static_cast<size_t>(std::max(c.iterations, 0)));
  EXPECT_EQ(module.host.recorder().Calls().size(), module.host.recorder().Count(CallKind::kStepHook))
      << "no other host call";
  for (int i = 0; i < 6; ++i) ExpectSamePlane(*planes.All()[i], *expected.All()[i], kPlaneNames[i]);
  // Independently of the reference: border, guard band and padding of both
  // buffers, and all of the four read planes, are as they were.
  for (int i = 0; i < 6; ++i)
    ExpectSamePlane(*planes.All()[i], *before.All()[i], kPlaneNames[i], /*onlyOutsideRectangle=*/i < 2);
}

template <typename Body>
void ForEachPath(Body&& body) {
  ForEachTestedCodePath([&] {
    body();
  });
}

// --- Agreement with the reference -------------------------------------------

TEST(DiffuseFloat, EveryWidthAndHeightAsReference) {
  StartedModule module;
  std::vector<int> widths;
  for (int columns = 0; columns <= 33; ++columns) widths.push_back(columns);
  for (int columns : {39, 40, 41, 47, 63, 64, 65, 100, 257}) widths.push_back(columns);
  ForEachPath([&] {
    uint32_t seed = 1;
    for (int rows : {0, 1, 2, 3, 5}) {
      for (int columns : widths) {
        Case c;
        c.rows = rows;
        c.columns = columns;
        c.iterations = 1 + static_cast<int>(seed % 3);
        c.startState = static_cast<int32_t>(seed % 2);
        c.padding = static_cast<int>(seed % 4);
        c.bottomUp = seed % 5 == 2;
        c.seed = seed++;
        ExpectAsReference(module, c);
      }
    }
  });
}

TEST(DiffuseFloat, StepsScalarsAndCoefficientsAsReference) {
  StartedModule module;
  struct Parameters {
    int iterations;
    double timeStep, fidelity;
    int32_t startState;
    Coefficients coefficients;
  };
  const Parameters table[] = {
      {1, 0.1, 0.3, 0, Coefficients::kRandom},         // neither scalar is a float
      {1, 0.1, 0.3, 1, Coefficients::kRandom},         // from the other buffer
      {2, 1.0 / 3.0, 1.0 / 7.0, 0, Coefficients::kRandom},
      {3, 0.7, 0.05, 1, Coefficients::kRandom},        // 0.7 rounds down to a float, 0.1 and 1/3 up
      {6, 0.2, 0.0, 0, Coefficients::kRandom},         // no data term
      {4, 0.25, 1.0, 1, Coefficients::kZero},          // data term only
      {3, 0.15, -0.2, 0, Coefficients::kNegative},     // negative coefficients and fidelity
      {2, -0.05, 0.3, 1, Coefficients::kRandom},       // negative time step
      {2, 0.0, 0.3, 0, Coefficients::kRandom},         // zero time step
      {2, 1.0e-3, 0.3, 0, Coefficients::kLarge},       // large products
      {1, 3.4e38, 0.5, 0, Coefficients::kRandom},      // overflow to infinity
      {1, 1.0e-45, 0.5, 1, Coefficients::kRandom},     // time step rounds to the smallest subnormal
      {1, 1.0e-50, 0.5, 0, Coefficients::kRandom},     // time step rounds to zero
      {0, 0.1, 0.3, 0, Coefficients::kRandom},         // no step
      {-1, 0.1, 0.3, 1, Coefficients::kRandom},
      {INT_MIN, 0.1, 0.3, 0, Coefficients::kRandom},
  };
  ForEachPath([&] {
    uint32_t seed = 100;
    for (const Parameters& p : table) {
      for (auto [rows, columns] : {std::pair{6, 21}, std::pair{9, 70}}) {
        Case c;
        c.rows = rows;
        c.columns = columns;
        c.iterations = p.iterations;
        c.timeStep = p.timeStep;
        c.fidelity = p.fidelity;
        c.startState = p.startState;
        c.coefficients = p.coefficients;
        c.padding = 3;
        c.bottomUp = seed % 2 == 1;
        c.seed = seed++;
        ExpectAsReference(module, c);
      }
    }
  });
}

TEST(DiffuseFloat, LargerPlaneOverManyStepsAsReference) {
  StartedModule module;
  ForEachPath([&] {
    Case c;
    c.rows = 37;
    c.columns = 301;
    c.iterations = 7;
    c.timeStep = 0.12;
    c.fidelity = 0.07;
    c.startState = 1;
    c.padding = 5;
    c.seed = 77;
    ExpectAsReference(module, c);
    c.bottomUp = true;
    c.startState = 0;
    c.seed = 78;
    ExpectAsReference(module, c);
  });
}

// --- The state word ---------------------------------------------------------

// Any state word other than 0 names buffer 1: the call reads buffer 1 and
// writes buffer 0 first, exactly as from state 1, and never indexes the
// pair outside its two elements.
TEST(DiffuseFloatState, NonzeroStateWordIsBufferOne) {
  StartedModule module;
  ForEachPath([&] {
    for (int32_t word : {2, -1, 7, INT_MAX, INT_MIN}) {
      for (int iterations : {1, 2, 3}) {
        Case c;
        c.rows = 5;
        c.columns = 19;
        c.iterations = iterations;
        c.seed = 300 + iterations;
        SCOPED_TRACE("state word " + std::to_string(word));
        Planes planes(c), fromOne(c);
        FillRandom(planes, c);
        FillRandom(fromOne, c);
        int32_t state = word, one = 1;
        module.host.recorder().Clear();
        Call(module.routines, planes, c, &state);
        Call(module.routines, fromOne, c, &one);
        EXPECT_EQ(state, iterations % 2 == 1 ? 0 : 1);
        EXPECT_EQ(state, one);
        EXPECT_EQ(module.host.recorder().Count(CallKind::kStepHook), 2u * iterations);
        for (int i = 0; i < 2; ++i) ExpectSamePlane(*planes.All()[i], *fromOne.All()[i], kPlaneNames[i]);
        c.startState = word;
        ExpectAsReference(module, c);
      }
    }
    // With no step the word is not even normalised.
    Case c;
    c.iterations = 0;
    Planes planes(c);
    int32_t state = 7;
    Call(module.routines, planes, c, &state);
    EXPECT_EQ(state, 7);
  });
}

TEST(DiffuseFloatState, PingPongBetweenTheBuffers) {
  StartedModule module;
  ForEachPath([&] {
    Case c;
    c.rows = 3;
    c.columns = 10;
    Planes planes(c);
    FillRandom(planes, c);
    const Planes initial = planes;
    int32_t state = 0;

    // One step from state 0 writes buffer 1 only and leaves 1.
    c.iterations = 1;
    Call(module.routines, planes, c, &state);
    EXPECT_EQ(state, 1);
    ExpectSamePlane(planes.first, initial.first, "buffer 0 after the first call");
    int changed = 0;
    for (int y = 0; y < c.rows; ++y)
      for (int x = 0; x < c.columns; ++x) changed += Bits(planes.second.at(y, x)) != Bits(initial.second.at(y, x));
    EXPECT_EQ(changed, c.rows * c.columns) << "every pixel of buffer 1 written";

    // A second call of one step writes buffer 0 only and leaves 0.
    const Planes afterFirst = planes;
    Call(module.routines, planes, c, &state);
    EXPECT_EQ(state, 0);
    ExpectSamePlane(planes.second, afterFirst.second, "buffer 1 after the second call");

    // Three steps from state 1: buffer 0, then 1, then 0; leaves 0. The same
    // as three calls of one step.
    Planes three = initial, single = initial;
    int32_t threeState = 1, singleState = 1;
    c.iterations = 3;
    Call(module.routines, three, c, &threeState);
    c.iterations = 1;
    for (int i = 0; i < 3; ++i) Call(module.routines, single, c, &singleState);
    EXPECT_EQ(threeState, 0);
    EXPECT_EQ(singleState, 0);
    ExpectSamePlane(three.first, single.first, "buffer 0");
    ExpectSamePlane(three.second, single.second, "buffer 1");
  });
}

TEST(DiffuseFloatState, EmptyAreaStillStepsAndCalls) {
  StartedModule module;
  ForEachPath([&] {
    for (auto [rows, columns] : {std::pair{0, 8}, std::pair{5, 0}, std::pair{-3, 8}, std::pair{4, -9}}) {
      for (int iterations : {1, 2, 3}) {
        Case c;
        c.rows = std::max(rows, 0);
        c.columns = std::max(columns, 0);
        c.iterations = iterations;
        Planes planes(c);
        FillRandom(planes, c);
        const Planes before = planes;
        c.rows = rows;
        c.columns = columns;
        int32_t state = 1;
        module.host.recorder().Clear();
        Call(module.routines, planes, c, &state);
        EXPECT_EQ(module.host.recorder().Count(CallKind::kStepHook), static_cast<size_t>(iterations));
        EXPECT_EQ(state, iterations % 2 == 0 ? 1 : 0);
        for (int i = 0; i < 6; ++i) ExpectSamePlane(*planes.All()[i], *before.All()[i], kPlaneNames[i]);
      }
    }
  });
}

TEST(DiffuseFloatState, NoStepNoCall) {
  StartedModule module;
  ForEachPath([&] {
    for (int iterations : {0, -1, -100, INT_MIN}) {
      for (int32_t word : {0, 1}) {
        Case c;
        c.iterations = iterations;
        Planes planes(c);
        FillRandom(planes, c);
        const Planes before = planes;
        int32_t state = word;
        module.host.recorder().Clear();
        Call(module.routines, planes, c, &state);
        EXPECT_EQ(module.host.recorder().Calls().size(), 0u);
        EXPECT_EQ(state, word);
        for (int i = 0; i < 6; ++i) ExpectSamePlane(*planes.All()[i], *before.All()[i], kPlaneNames[i]);
      }
    }
  });
}

// The host's step call comes first in each step: the state word still names
// the step's input buffer, and the step's output buffer is not yet written.
struct StepObserver {
  const int32_t* state = nullptr;
  const Planes* planes = nullptr;
  std::vector<int32_t> stateAtCall;
  std::vector<Planes> snapshots;  // the planes at each call
};
StepObserver* observer = nullptr;

void ObservingStepHook() {
  observer->stateAtCall.push_back(*observer->state);
  observer->snapshots.push_back(*observer->planes);
}

TEST(DiffuseFloatState, HostCallComesFirstInEveryStep) {
  StartedModule module;
  reinterpret_cast<void**>(module.host.Table(brisan::FourCharCode("core")))[brisan::core_slot::kStepHook] =
      reinterpret_cast<void*>(&ObservingStepHook);
  ForEachPath([&] {
    Case c;
    c.rows = 4;
    c.columns = 13;
    c.iterations = 4;
    Planes planes(c);
    FillRandom(planes, c);
    StepObserver seen;
    int32_t state = 1;
    seen.state = &state;
    seen.planes = &planes;
    observer = &seen;

    // The planes after each number of steps, one step per reference call.
    std::vector<Planes> expected{planes};
    int32_t expectedState = 1;
    Case one = c;
    one.iterations = 1;
    for (int i = 0; i < c.iterations; ++i) {
      expected.push_back(expected.back());
      CallReference(expected.back(), one, &expectedState);
    }

    Call(module.routines, planes, c, &state);
    observer = nullptr;
    ASSERT_EQ(seen.stateAtCall.size(), 4u);
    EXPECT_EQ(seen.stateAtCall, (std::vector<int32_t>{1, 0, 1, 0}));
    for (int i = 0; i < 4; ++i) {
      SCOPED_TRACE("step " + std::to_string(i + 1));
      // At step i's call the buffers are as after i steps.
      ExpectSamePlane(seen.snapshots[i].first, expected[i].first, "buffer 0");
      ExpectSamePlane(seen.snapshots[i].second, expected[i].second, "buffer 1");
    }
    ExpectSamePlane(planes.first, expected[4].first, "buffer 0 at the end");
    ExpectSamePlane(planes.second, expected[4].second, "buffer 1 at the end");
  });
}

// --- Worked examples, independent of the reference ----------------------------

// Runs one step from state 0 on planes filled by the given functions of
// (y, x) (the buffer's border included), and returns buffer 1.
struct Example {
  int rows = 5, columns = 11;
  double timeStep = 0.1, fidelity = 0.0;
  std::function<float(int, int)> current, target, vertical, horizontal, mixed;
};

Planes RunExample(StartedModule& module, const Example& e, int iterations = 1) {
  Case c;
  c.rows = e.rows;
  c.columns = e.columns;
  c.iterations = iterations;
  c.timeStep = e.timeStep;
  c.fidelity = e.fidelity;
  c.padding = 1;
  Planes planes(c);
  auto fill = [](GuardedPlane<float>& plane, const std::function<float(int, int)>& f) {
    plane.FillMargin([&](int y, int x) { return f ? f(y, x) : 0.0f; });
  };
  fill(planes.first, e.current);
  planes.second.FillMargin([](int, int) { return -12345.0f; });
  fill(planes.target, e.target);
  fill(planes.vertical, e.vertical);
  fill(planes.horizontal, e.horizontal);
  fill(planes.mixed, e.mixed);
  int32_t state = 0;
  Call(module.routines, planes, c, &state);
  EXPECT_EQ(state, iterations % 2);
  return planes;
}

void ExpectUpdated(Planes& planes, const Example& e, const std::function<float(int, int)>& expected) {
  for (int y = 0; y < e.rows; ++y)
    for (int x = 0; x < e.columns; ++x)
      EXPECT_EQ(Bits(planes.second.at(y, x)), Bits(expected(y, x))) << "(" << y << ", " << x << ")";
}

TEST(DiffuseFloatExamples, FlatBufferEqualToTargetIsUnchanged) {
  StartedModule module;
  ForEachPath([&] {
    Example e;
    e.fidelity = 0.4;
    e.current = e.target = [](int, int) { return 0.3f; };
    e.vertical = [](int y, int) { return 0.1f * y - 0.2f; };
    e.horizontal = [](int, int x) { return 0.05f * x; };
    e.mixed = [](int y, int x) { return -0.3f + 0.01f * (x + y); };
    Planes planes = RunExample(module, e);
    ExpectUpdated(planes, e, [](int, int) { return 0.3f; });
  });
}

TEST(DiffuseFloatExamples, ZeroTimeStepCopies) {
  StartedModule module;
  ForEachPath([&] {
    Example e;
    e.timeStep = 0.0;
    e.fidelity = 0.7;
    e.current = [](int y, int x) { return std::sin(1.0f + y * 7.0f + x * 3.0f); };
    e.target = [](int, int x) { return 0.25f * x; };
    e.vertical = e.horizontal = e.mixed = [](int y, int x) { return 0.1f * (y - x); };
    Planes planes = RunExample(module, e);
    ExpectUpdated(planes, e, [&](int y, int x) { return planes.first.at(y, x); });
  });
}

TEST(DiffuseFloatExamples, DataTermAloneMovesTowardTheTarget) {
  StartedModule module;
  ForEachPath([&] {
    Example e;
    e.timeStep = 0.3;
    e.fidelity = 1.0;
    e.current = [](int y, int x) { return 1.5f - 0.37f * y + 0.11f * x; };
    e.target = [](int y, int x) { return 0.9f * x - 0.2f * y; };
    Planes planes = RunExample(module, e);
    const float dt = 0.3f;
    ExpectUpdated(planes, e, [&](int y, int x) {
      const float u = e.current(y, x), f = e.target(y, x);
      const float step = (f - u) * dt;
      return step + u;
    });
  });
}

TEST(DiffuseFloatExamples, SecondDifferencesAlongConstantLinesVanish) {
  StartedModule module;
  ForEachPath([&] {
    const auto one = [](int, int) { return 1.0f; };
    Example e;
    e.timeStep = 0.7;
    // Rows constant, horizontal weight only.
    e.current = [](int y, int) { return 0.1f * y * y - 0.3f; };
    e.horizontal = one;
    Planes rowsConstant = RunExample(module, e);
    ExpectUpdated(rowsConstant, e, e.current);
    // Columns constant, vertical weight only.
    e.current = [](int, int x) { return 0.1f * x * x - 0.3f; };
    e.horizontal = nullptr;
    e.vertical = one;
    Planes columnsConstant = RunExample(module, e);
    ExpectUpdated(columnsConstant, e, e.current);
  });
}

TEST(DiffuseFloatExamples, MixedDifferenceTakesDownRightAndUpLeft) {
  StartedModule module;
  ForEachPath([&] {
    // Each pixel (y, x) with y + x even, and its diagonal (y - 1, x - 1) and
    // (y + 1, x + 1) neighbours, sits on a diagonal of ones; the other
    // diagonal of its neighbourhood is 0. Pixels with y - x divisible by 3
    // are ones, so those pixels' down-right and up-left neighbours are 1 and
    // their down-left and up-right neighbours are 0.
    Example e;
    e.rows = 6;
    e.columns = 13;
    e.timeStep = 1.0;
    e.current = [](int y, int x) { return ((y - x) % 3 + 3) % 3 == 0 ? 1.0f : 0.0f; };
    e.mixed = [](int, int) { return 1.0f; };
    Planes planes = RunExample(module, e);
    ExpectUpdated(planes, e, [&](int y, int x) {
      const auto u = e.current;
      const float diagonal = ((u(y + 1, x + 1) + u(y - 1, x - 1)) - u(y + 1, x - 1)) - u(y - 1, x + 1);
      return u(y, x) - 0.5f * diagonal;
    });
    // The pixels on a diagonal of ones: u - 1, here 0.
    for (int y = 0; y < e.rows; ++y)
      for (int x = 0; x < e.columns; ++x)
        if (((y - x) % 3 + 3) % 3 == 0) {
          EXPECT_EQ(planes.second.at(y, x), 0.0f) << "(" << y << ", " << x << ")";
        }
  });
}

// --- Not-a-number values ------------------------------------------------------

TEST(DiffuseFloatNotANumber, OutsideTheBorderChangesNothing) {
  StartedModule module;
  ForEachPath([&] {
    for (int columns : {1, 3, 4, 7, 8, 9, 12, 16, 17, 31}) {
      Case c;
      c.rows = 3;
      c.columns = columns;
      c.iterations = 2;
      c.padding = 2;
      c.seed = 500 + columns;
      Planes poisoned(c, Poison()), plain(c, 0.0f);
      FillRandom(poisoned, c);
      FillRandom(plain, c);
      int32_t a = 0, b = 0;
      Call(module.routines, poisoned, c, &a);
      Call(module.routines, plain, c, &b);
      for (int y = 0; y < c.rows; ++y)
        for (int x = 0; x < c.columns; ++x) {
          EXPECT_EQ(Bits(poisoned.first.at(y, x)), Bits(plain.first.at(y, x))) << columns << ": " << y << ", " << x;
          EXPECT_EQ(Bits(poisoned.second.at(y, x)), Bits(plain.second.at(y, x))) << columns << ": " << y << ", " << x;
        }
    }
  });
}

TEST(DiffuseFloatNotANumber, InsideSpreadsOnePixelPerStep) {
  StartedModule module;
  ForEachPath([&] {
    Case c;
    c.rows = 11;
    c.columns = 21;
    c.timeStep = 0.1;
    const int seedY = 5, seedX = 9;
    for (int steps = 1; steps <= 4; ++steps) {
      c.iterations = steps;
      Planes planes(c);
      FillRandom(planes, c);
      planes.first.at(seedY, seedX) = std::nanf("");
      int32_t state = 0;
      Call(module.routines, planes, c, &state);
      // The buffer written last holds the square of half side `steps` around
      // the seed; the other one the square of one less (or just the seed).
      GuardedPlane<float>& newest = state == 0 ? planes.first : planes.second;
      GuardedPlane<float>& older = state == 0 ? planes.second : planes.first;
      for (int y = -1; y <= c.rows; ++y)
        for (int x = -1; x <= c.columns; ++x) {
          const int distance = std::max(std::abs(y - seedY), std::abs(x - seedX));
          const bool updated = planes.first.InRectangle(y, x);
          EXPECT_EQ(std::isnan(newest.at(y, x)), updated && distance <= steps)
              << steps << " steps, (" << y << ", " << x << ")";
          EXPECT_EQ(std::isnan(older.at(y, x)), steps == 1 ? distance == 0 : updated && distance <= steps - 1)
              << steps << " steps, older, (" << y << ", " << x << ")";
        }
    }
    // A not-a-number in the border reaches the updated pixels next to it.
    c.iterations = 1;
    Planes planes(c);
    FillRandom(planes, c);
    planes.first.at(-1, 4) = std::nanf("");
    int32_t state = 0;
    Call(module.routines, planes, c, &state);
    for (int x = 0; x < c.columns; ++x)
      EXPECT_EQ(std::isnan(planes.second.at(0, x)), x >= 3 && x <= 5) << x;
    EXPECT_TRUE(std::isnan(planes.first.at(-1, 4))) << "the border is not written";
    EXPECT_FALSE(std::isnan(planes.second.at(1, 4)));
    // And a not-a-number coefficient or target spoils its own pixel only.
    for (int i = 2; i < 6; ++i) {
      Planes p(c);
      FillRandom(p, c);
      p.All()[i]->at(3, 7) = std::nanf("");
      state = 0;
      Call(module.routines, p, c, &state);
      for (int y = 0; y < c.rows; ++y)
        for (int x = 0; x < c.columns; ++x)
          EXPECT_EQ(std::isnan(p.second.at(y, x)), y == 3 && x == 7) << kPlaneNames[i] << ": " << y << ", " << x;
    }
  });
}

// --- Reads end at the border ----------------------------------------------------

// Buffers whose border touches an inaccessible page (after the last border
// pixel or before the first), and read planes whose last (or first) updated
// pixel does: any read or write beyond faults.
TEST(DiffuseFloatBounds, NothingReadOrWrittenBeyondThePlanes) {
  StartedModule module;
  module.host.SetRecording(false);
  ForEachPath([&] {
    for (GuardSide side : {GuardSide::kAfter, GuardSide::kBefore}) {
      for (int rows : {1, 2, 3}) {
        for (int columns = 1; columns <= 26; ++columns) {
          const int stride = columns + 2;
          PageGuardedPlane<float> first(rows, columns, 1, side), second(rows, columns, 1, side);
          PageGuardedPlane<float> target(rows, columns, 0, side, stride), vertical(rows, columns, 0, side, stride),
              horizontal(rows, columns, 0, side, stride), mixed(rows, columns, 0, side, stride);
          std::mt19937 random(static_cast<uint32_t>(rows * 100 + columns));
          auto value = [&](int, int) { return RandomValue(random, 1.0f); };
          for (auto* plane : {&first, &second, &target, &vertical, &horizontal, &mixed}) plane->Fill(value);

          // The reference's view of the same values, in ordinary memory.
          Case c;
          c.rows = rows;
          c.columns = columns;
          c.iterations = 3;
          Planes expected(c);
          PageGuardedPlane<float>* guarded[6] = {&first, &second, &target, &vertical, &horizontal, &mixed};
          for (int i = 0; i < 6; ++i) {
            const int margin = i < 2 ? 1 : 0;
            for (int y = -margin; y < rows + margin; ++y)
              for (int x = -margin; x < columns + margin; ++x) expected.All()[i]->at(y, x) = guarded[i]->at(y, x);
          }
          int32_t expectedState = 0;
          CallReference(expected, c, &expectedState);

          float* buffers[2] = {first.origin(), second.origin()};
          int32_t state = 0;
          module.routines.diffuseFloat(buffers, target.origin(), vertical.origin(), horizontal.origin(),
                                       mixed.origin(), rows, columns, stride, c.iterations, c.timeStep, c.fidelity,
                                       &state);
          EXPECT_EQ(state, expectedState);
          for (int y = -1; y <= rows; ++y)
            for (int x = -1; x <= columns; ++x) {
              ASSERT_EQ(Bits(first.at(y, x)), Bits(expected.first.at(y, x))) << rows << "x" << columns;
              ASSERT_EQ(Bits(second.at(y, x)), Bits(expected.second.at(y, x))) << rows << "x" << columns;
            }
        }
      }
    }
  });
}

// --- Concurrent calls ------------------------------------------------------------

TEST(DiffuseFloatReentrancy, ConcurrentCallsOnTheirOwnBuffers) {
  StartedModule module;
  Case c;
  c.rows = 24;
  c.columns = 77;
  c.iterations = 5;
  const int threads = 4;
  std::vector<Planes> planes, expected;
  for (int t = 0; t < threads; ++t) {
    c.seed = 900 + t;
    planes.emplace_back(c);
    FillRandom(planes.back(), c);
    expected.push_back(planes.back());
    int32_t state = t % 2;
    CallReference(expected.back(), c, &state);
  }
  std::vector<int32_t> states(threads);
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    states[t] = t % 2;
    workers.emplace_back([&, t] { Call(module.routines, planes[t], c, &states[t]); });
  }
  for (std::thread& worker : workers) worker.join();
  for (int t = 0; t < threads; ++t) {
    SCOPED_TRACE("thread " + std::to_string(t));
    EXPECT_EQ(states[t], 1 - t % 2);
    ExpectSamePlane(planes[t].first, expected[t].first, "buffer 0");
    ExpectSamePlane(planes[t].second, expected[t].second, "buffer 1");
  }
  EXPECT_EQ(module.host.recorder().Count(CallKind::kStepHook), static_cast<size_t>(threads * c.iterations));
}

}  // namespace
}  // namespace brisan_test
