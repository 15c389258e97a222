// The promises every routine makes to the process it runs in: it touches no
// byte outside the planes' margins and rectangles, allocates nothing, fits
// its documented stack, and gives the same results on many threads at once.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "convolve/convolve16.h"
#include "tests/allocation_counter.h"
#include "tests/limited_stack_thread.h"
#include "tests/module_under_test.h"
#include "tests/page_guarded_plane.h"
#include "tests/reference/sparse_kernel.h"

namespace brisan_test {
namespace {

using brisan::RoutineParams;

// The weight table of the 16-bit blur: 65537 entries around index 0.
struct WeightTable {
  // The differences -32768 to 32768 make 2 * 32768 + 1 = 65537 entries.
  std::vector<float> entries = std::vector<float>(65537);
  WeightTable() {
    // The shift by 32768 puts d = -32768 at entry 0, d = 0 at entry 32768 and d = 32768 at entry
    // 65536. Weights fall off evenly on both sides: 1 at d = 0, about 0.368 at d = 3000 or -3000.
    for (int d = -32768; d <= 32768; ++d) entries[d + 32768] = std::exp(-std::abs(d) / 3000.0f);
  }
  // The result may be indexed from -32768 to 32768, the form `rangeWeights` takes. It points into
  // `entries`, so the table must outlive every RoutineParams that carries it.
  const float* zero() const { return entries.data() + 32768; }
};

// The table is built on the first call, which allocates, and then lives until the program ends, so
// pointers from zero() stay valid. The language makes this first call thread-safe.
const WeightTable& Weights() {
  static const WeightTable table;
  return table;
}

// One call of one routine on planes placed by the caller.
struct RoutineCase {
  std::string name;
  int margin;        // source margin the routine may read
  // Must agree with the pointer type that `run` casts to: the tests choose the plane type or the
  // buffer size from it.
  int elementBytes;  // 1, 2 or 4
  // Untyped pointers let one list hold routines for 8-bit, 16-bit and float planes; each closure
  // casts back to its own type. Both strides are in bytes, and `source` is the first pixel of the
  // rectangle, not of the margin.
  std::function<void(const hostsim::Routines&, const void* source, void* destination, int rows, int columns,
                     int32_t sourceRowBytes, int32_t destinationRowBytes)>
      run;
};

// One builder serves all the routines that take parameters. The record starts zeroed, so fields
// not set here are 0, and the weight table is attached whether or not the routine needs it.
RoutineParams Params(int radius, int64_t threshold = 0, bool fullPrecision = false) {
  RoutineParams params{};
  params.radius = radius;
  params.threshold = threshold;
  params.rangeWeights = Weights().zero();
  params.fullPrecision = fullPrecision ? 1 : 0;
  return params;
}

std::vector<RoutineCase> PlaneRoutineCases() {
  std::vector<RoutineCase> cases;
  // The radius serves as the margin too, since a square window reaches that many pixels past the
  // rectangle on every side. It is captured by value because the closure outlives this factory
  // call.
  auto median8 = [](int radius) {
    return RoutineCase{"Median8 radius " + std::to_string(radius), radius, 1,
                       [radius](const hostsim::Routines& r, const void* s, void* d, int rows, int columns,
                                int32_t sb, int32_t db) {
                         RoutineParams p = Params(radius);
                         r.median8(static_cast<const uint8_t*>(s), static_cast<uint8_t*>(d), rows, columns, sb, db,
                                   &p);
                       }};
  };
  auto median16 = [](int radius) {
    return RoutineCase{"Median16 radius " + std::to_string(radius), radius, 2,
                       [radius](const hostsim::Routines& r, const void* s, void* d, int rows, int columns,
                                int32_t sb, int32_t db) {
                         RoutineParams p = Params(radius);
                         r.median16(static_cast<const uint16_t*>(s), static_cast<uint16_t*>(d), rows, columns, sb,
                                    db, &p);
                       }};
  };
  auto blur16 = [](int radius, bool fullPrecision) {
    return RoutineCase{"RangeBlur16 radius " + std::to_string(radius) + (fullPrecision ? " full" : " masked"),
                       radius, 2,
                       [radius, fullPrecision](const hostsim::Routines& r, const void* s, void* d, int rows,
                                               int columns, int32_t sb, int32_t db) {
                         RoutineParams p = Params(radius, 0, fullPrecision);
                         r.rangeBlur16(static_cast<const uint16_t*>(s), static_cast<uint16_t*>(d), rows, columns, sb,
                                       db, &p);
                       }};
  };
  auto blurFloat = [](int radius) {
    return RoutineCase{"RangeBlurFloat radius " + std::to_string(radius), radius, 4,
                       [radius](const hostsim::Routines& r, const void* s, void* d, int rows, int columns,
                                int32_t sb, int32_t db) {
                         RoutineParams p = Params(radius, 40);
                         r.rangeBlurFloat(static_cast<const float*>(s), static_cast<float*>(d), rows, columns, sb, db,
                                          &p);
                       }};
  };
  for (int radius : {0, 1, 2, 3, 6, 127, 128}) cases.push_back(median8(radius));
  for (int radius : {0, 1, 2, 3, 6, 127, 128}) cases.push_back(median16(radius));
  // Radii 19 and 20 stand on either side of the switch from the direct path to the histogram path.
  // Only the histogram radii run in both precisions, so the five radii give seven cases.
  for (int radius : {1, 3, 19, 20, 23}) {
    cases.push_back(blur16(radius, false));
    if (radius >= 20) cases.push_back(blur16(radius, true));
  }
  for (int radius : {1, 4, 14, 15, 17}) cases.push_back(blurFloat(radius));
  // Square odd kernels: the same margin on every side.
  auto convolve = [](std::string name, brisan_reference::WeightMatrix matrix) {
    // std::function needs a copyable closure and SparseKernel cannot be copied, so the closure
    // shares ownership; the kernel lives as long as any copy of the case. The divisor is the sum
    // of the weights, so a flat area keeps its value: for the 3x3 box, (4 + 9v) / 9 = v in whole
    // numbers.
    auto kernel = std::make_shared<brisan_reference::SparseKernel>(matrix, static_cast<uint32_t>(matrix.Sum()));
    // An odd kernel of height h reaches h / 2 pixels each way: 1 for 3, 2 for 5, 3 for 7. An even
    // or non-square kernel would need different margins per side, which the single `margin` cannot
    // express.
    return RoutineCase{"Convolve16 " + name, matrix.height / 2, 2,
                       [kernel](const hostsim::Routines& r, const void* s, void* d, int rows, int columns, int32_t sb,
                                int32_t db) {
                         r.convolve16(static_cast<const uint16_t*>(s), static_cast<uint16_t*>(d), rows, columns, sb,
                                      db, kernel->params());
                       }};
  };
  cases.push_back(convolve("box 3x3", brisan_reference::BoxWeights(3, 3, 1)));
  cases.push_back(convolve("disc 5", brisan_reference::DiscWeights(5, 9)));
  cases.push_back(convolve("bell 7x7", brisan_reference::GaussianLikeWeights(7)));
  return cases;
}

template <typename T>
void FillRandom(PageGuardedPlane<T>& plane, std::mt19937& random) {
  // The element size picks the value range at compile time: floats from 0 to 100, 16-bit samples
  // from 0 to 32768 inclusive (hence the modulus 32769), and the full byte range for 8-bit planes.
  plane.Fill([&](int, int) {
    if constexpr (sizeof(T) == 4) return static_cast<T>(std::uniform_real_distribution<float>(0, 100)(random));
    if constexpr (sizeof(T) == 2) return static_cast<T>(random() % 32769);
    return static_cast<T>(random());
  });
}

template <typename T>
void RunGuarded(const RoutineCase& routine, const hostsim::Routines& routines, int rows, int columns, GuardSide side) {
  // The seed depends on the size alone (132 for 1x1, 400 for 3x7), so both guard placements and
  // every code path see the same data and a fault can be reproduced.
  std::mt19937 random(rows * 131 + columns);
  PageGuardedPlane<T> source(rows, columns, routine.margin, side);
  // No margin here: the destination may be written only inside the rectangle, so the guard page
  // lies right against its pixels. The output is not compared with anything; the check is that the
  // call returns without a fault.
  PageGuardedPlane<T> destination(rows, columns, 0, side);
  FillRandom(source, random);
  routine.run(routines, source.origin(), destination.origin(), rows, columns, source.rowBytes(),
              destination.rowBytes());
}

// Each plane is placed so that the margin ends at an inaccessible page, and
// again so that it starts right after one; rows are packed, so the last
// pixel of a row touches the page as well. A stray read or write faults.
TEST(ExactRegion, PlaneRoutinesTouchOnlyTheirMarginAndRectangle) {
  StartedModule module;
  module.host.SetRecording(false);
  for (const RoutineCase& routine : PlaneRoutineCases()) {
    ForEachTestedCodePath([&](brisan::CodePath path) {
      SCOPED_TRACE(routine.name + " on " + TestedPathName(path));
      // A page after the plane catches access past its end, a page before it catches access ahead
      // of its start. One placement cannot show both, so every case runs twice.
      for (GuardSide side : {GuardSide::kAfter, GuardSide::kBefore}) {
        // A single pixel, a row of 7, and a row of 33, which is one more than a multiple of 4, 8,
        // 16 and 32, so that loops handling several pixels at once are left with a remainder.
        for (auto [rows, columns] : {std::pair{1, 1}, std::pair{3, 7}, std::pair{2, 33}}) {
          // The template argument has to match the cast inside `run`; the default branch stands
          // for 4-byte floats.
          switch (routine.elementBytes) {
            case 1: RunGuarded<uint8_t>(routine, module.routines, rows, columns, side); break;
            case 2: RunGuarded<uint16_t>(routine, module.routines, rows, columns, side); break;
            default: RunGuarded<float>(routine, module.routines, rows, columns, side); break;
          }
        }
      }
    });
  }
}

TEST(ExactRegion, DiffusionTouchesOnlyTheBuffersBordersAndUpdatedPixels) {
  StartedModule module;
  module.host.SetRecording(false);
  ForEachTestedCodePath([&] {
    for (GuardSide side : {GuardSide::kAfter, GuardSide::kBefore}) {
      for (auto [rows, columns] : {std::pair{1, 1}, std::pair{2, 5}, std::pair{3, 11}}) {
        // One border pixel on each side of the row, so 5 columns give a stride of 7. Unlike the
        // other routines, diffusion takes its stride in elements, and one stride covers all six
        // planes.
        const int stride = columns + 2;
        // Both buffers need the border, because the steps alternate between them: each is read
        // with its neighbours in one step and written in another.
        PageGuardedPlane<float> first(rows, columns, 1, side), second(rows, columns, 1, side);
        // The other planes share the buffers' stride but have no border: in
        // the "before" placement their first pixel follows the page, in the
        // "after" placement their last pixel precedes it.
        PageGuardedPlane<float> target(rows, columns, 0, side, stride), vertical(rows, columns, 0, side, stride),
            horizontal(rows, columns, 0, side, stride), mixed(rows, columns, 0, side, stride);
        // The loop goes over pointers so that the planes themselves are filled, not copies. The
        // coefficients get the same ramp as the image; its multiples of 1/8 are exact in float,
        // for example -0.25 at y = 1, x = 4.
        for (auto* plane : {&first, &second, &target, &vertical, &horizontal, &mixed})
          plane->Fill([](int y, int x) { return 0.25f * y - 0.125f * x; });
        float* buffers[2] = {first.origin(), second.origin()};
        // State 0 says that the current image is in buffers[0].
        int32_t state = 0;
        module.routines.diffuseFloat(buffers, target.origin(), vertical.origin(), horizontal.origin(),
                                     mixed.origin(), rows, columns, stride, 3, 0.1, 0.05, &state);
        // Each step flips the state, so three steps go 0, 1, 0, 1 and the result is in the second
        // buffer. An even number of steps would end at 0.
        EXPECT_EQ(state, 1);
      }
    }
  });
}

// Leaves `value` in the next half mebibyte of the stack below the caller, where
// the routine called next will have its frame: a routine that reads scratch
// it never wrote then sees this value instead of a lucky zero.
__attribute__((noinline)) void DirtyStack(uint8_t value) {
  // The function must stay out of line: its frame is then released on return, and the next call
  // from the same caller lands on the bytes left here. The thread needs well over 512 KiB of
  // stack.
  uint8_t area[512 * 1024];
  // Zero gives a plain cleared stack as the baseline. Other values are mixed with the position so
  // that neighbouring bytes differ: 0xFF gives 0xFF, 0x7C, 0xF9 for the first three.
  for (size_t i = 0; i < sizeof area; ++i) area[i] = value == 0 ? 0 : static_cast<uint8_t>(value ^ (i * 131));
  // The empty statement takes the array's address and claims to touch memory, so the compiler has
  // to keep the fill; without it the stores are dead and may be removed.
  __asm__ __volatile__("" : : "r"(area) : "memory");
}

// Every plane routine, on stacks left full of different values, gives the
// same results.
TEST(Resources, ResultsDoNotDependOnWhatTheStackHeld) {
  StartedModule module;
  module.host.SetRecording(false);
  const int rows = 3, columns = 150;
  for (const RoutineCase& routine : PlaneRoutineCases()) {
    ForEachTestedCodePath([&](brisan::CodePath path) {
      SCOPED_TRACE(routine.name + " on " + TestedPathName(path));
      const int stride = columns + 2 * routine.margin;
      // The margin goes all round: at radius 128 the stride is 150 + 256 = 406 and the plane has
      // 259 rows, 105154 elements in all.
      const size_t count = size_t(rows + 2 * routine.margin) * stride;
      std::vector<uint8_t> source(count * routine.elementBytes);
      std::mt19937 random(5);
      for (size_t i = 0; i < count; ++i) {
        // The plane is a byte vector whatever the element type, so wider values are copied in with
        // memcpy instead of being written through a cast pointer.
        if (routine.elementBytes == 4) {
          const float value = std::uniform_real_distribution<float>(0, 60)(random);
          std::memcpy(&source[i * 4], &value, 4);
        } else if (routine.elementBytes == 2) {
          // A ramp with noise and impulses, as in a photograph: values leave
          // the window and come back, and the histogram's list churns.
          const int x = static_cast<int>(i % stride), y = static_cast<int>(i / stride);
          const int impulse = static_cast<int>(random() % 50);
          // About one sample in 50 is 0 and one in 50 is 32768. The others follow the ramp with
          // noise from -200 to 199; at the largest margin they stay between 3800 and 14105, so the
          // narrowing to 16 bits loses nothing.
          const int value = impulse == 0 ? 0 : impulse == 1 ? 32768
                                               : 4000 + 20 * x + 7 * y + static_cast<int>(random() % 400) - 200;
          const uint16_t sample = static_cast<uint16_t>(value);
          std::memcpy(&source[i * 2], &sample, 2);
        } else {
          source[i] = static_cast<uint8_t>(random());
        }
      }
      // Skips the margin rows above and the margin columns to the left, in bytes. With margin 1
      // and 16-bit samples the stride is 152 and the offset (152 + 1) * 2 = 306.
      const void* origin = source.data() + (size_t(routine.margin) * stride + routine.margin) * routine.elementBytes;
      std::vector<std::vector<uint8_t>> results;
      for (uint8_t value : {uint8_t(0), uint8_t(0xFF), uint8_t(0xA5), uint8_t(0x7F)}) {
        std::vector<uint8_t> destination(size_t(rows) * columns * routine.elementBytes);
        // Dirtying and running have to happen in the same callback, one straight after the other:
        // the routine's frame then overlaps the bytes just left on this stack. 2 MiB leaves room
        // for the 512 KiB array and for the routine.
        RunWithStack(size_t{2} << 20, [&] {
          DirtyStack(value);
          routine.run(module.routines, origin, destination.data(), rows, columns, stride * routine.elementBytes,
                      columns * routine.elementBytes);
        });
        results.push_back(std::move(destination));
      }
      // The first result, from the zeroed stack, is the baseline. The vectors hold raw bytes, so
      // float results must agree bit for bit, and a failure reports the case number instead of the
      // contents.
      for (size_t i = 1; i < results.size(); ++i) EXPECT_TRUE(results[i] == results[0]) << "stack filled, case " << i;
    });
  }
}

// The calls each routine's heaviest path makes, on a small plane; the planes
// are made beforehand, so that running them allocates nothing of the test's.
class DeepestPaths {
 public:
  // All storage, the kernel's included, is allocated during construction, so an object has to
  // exist before allocations are counted or the small stack is entered. The planes are flat, as
  // only resource use is observed and the output is not examined.
  DeepestPaths()
      : source16_(Count(), 1000), source8_(Count(), 7), sourceFloat_(Count(), 1.5f), second_(Count(), 1.5f),
        destination16_(kRows * kColumns), destination8_(kRows * kColumns), destinationFloat_(kRows * kColumns) {
    Weights();  // made once, here, not inside a counted call
  }

  void Run(const hostsim::Routines& routines) {
    // In elements, not bytes: 128 * 265 + 128 = 34048, the first pixel inside the margin. It fits
    // every plane because they share one layout.
    const int offset = kMargin * kStride + kMargin;
    // Radius 128 uses the whole margin. Radius 20 is the smallest that takes the 16-bit blur's
    // histogram path, here in full precision.
    RoutineParams wide = Params(128), histogram16 = Params(20, 0, true), histogramFloat = Params(15, 30);
    routines.median16(source16_.data() + offset, destination16_.data(), kRows, kColumns, kStride * 2, kColumns * 2,
                      &wide);
    routines.median8(source8_.data() + offset, destination8_.data(), kRows, kColumns, kStride, kColumns, &wide);
    routines.rangeBlur16(source16_.data() + offset, destination16_.data(), kRows, kColumns, kStride * 2,
                         kColumns * 2, &histogram16);
    routines.rangeBlurFloat(sourceFloat_.data() + offset, destinationFloat_.data(), kRows, kColumns, kStride * 4,
                            kColumns * 4, &histogramFloat);
    routines.convolve16(source16_.data() + offset, destination16_.data(), kRows, kColumns, kStride * 2,
                        kColumns * 2, kernel_.params());
    // `sourceFloat_` is the first buffer and also the target and all three coefficient planes.
    // That is enough here because the diffused values are not checked.
    float* buffers[2] = {sourceFloat_.data() + offset, second_.data() + offset};
    int32_t state = 0;
    routines.diffuseFloat(buffers, sourceFloat_.data() + offset, sourceFloat_.data() + offset,
                          sourceFloat_.data() + offset, sourceFloat_.data() + offset, kRows, kColumns, kStride, 2, 0.1,
                          0.1, &state);
  }

 private:
  // The margin has to cover the largest radius used in Run, 128; the 31-wide kernel needs only 15.
  // The stride is 9 + 256 = 265 elements.
  static constexpr int kRows = 2, kColumns = 9, kMargin = 128, kStride = kColumns + 2 * kMargin;
  static size_t Count() { return size_t{kRows + 2 * kMargin} * kStride; }
  std::vector<uint16_t> source16_;
  std::vector<uint8_t> source8_;
  std::vector<float> sourceFloat_, second_;
  std::vector<uint16_t> destination16_;
  std::vector<uint8_t> destination8_;
  std::vector<float> destinationFloat_;
  // The divisor is a fixed number, not the weights' sum as in the plane cases.
  brisan_reference::SparseKernel kernel_{brisan_reference::DiscWeights(31, 7), 5000};
};

TEST(Resources, RoutinesAllocateNothing) {
  if (!AllocationCountingAvailable()) GTEST_SKIP() << "allocations are counted only with glibc, without ASan";
  StartedModule module;
  module.host.SetRecording(false);  // the recorder itself allocates
  ForEachTestedCodePath([&](brisan::CodePath path) {
    // Made before the first count is taken, so the vectors and the weight table do not show up in
    // the difference.
    DeepestPaths paths;
    const size_t before = AllocationCount();
    paths.Run(module.routines);
    EXPECT_EQ(AllocationCount() - before, 0u) << TestedPathName(path);
  });
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
// The 16-bit blur's histogram path documents about 288 KiB and is the
// deepest; the allowance covers the thread's own bookkeeping (TLS, guard).
TEST(Resources, DeepestPathsFitTheDocumentedStack) {
  StartedModule module;
  module.host.SetRecording(false);
#if defined(_WIN32)
  const size_t stackBytes = size_t{1} << 20;  // what a host thread commonly has
#else
  // 336 KiB in all: the documented 288 and an allowance of 48. A routine whose frame grows past
  // this overruns the stack and crashes the test; no expectation fails first.
  const size_t stackBytes = 288 * 1024 + 48 * 1024;
#endif
  ForEachTestedCodePath([&] {
    DeepestPaths paths;
    // The planes are built outside the callback, so the small stack carries little beyond the
    // frames of the routines.
    RunWithStack(stackBytes, [&] { paths.Run(module.routines); });
  });
}
#endif

// Many threads, each computing its own rectangles of shared sources with all
// the routines, give the single-threaded results.
TEST(Reentrancy, ConcurrentCallsGiveSingleThreadedResults) {
  StartedModule module;
  module.host.SetRecording(false);
  // The margin equals the largest radius used below, 20 for the 16-bit histogram blur; a larger
  // radius needs a larger margin. The 9-wide kernel reaches only 4 pixels.
  const int rows = 24, columns = 40, margin = 20;
  const int stride = columns + 2 * margin;
  std::mt19937 random(99);
  std::vector<uint16_t> source16((rows + 2 * margin) * stride);
  std::vector<uint8_t> source8(source16.size());
  std::vector<float> sourceFloat(source16.size());
  for (size_t i = 0; i < source16.size(); ++i) {
    source16[i] = random() % 32769;
    source8[i] = static_cast<uint8_t>(random());
    sourceFloat[i] = std::uniform_real_distribution<float>(0, 50)(random);
  }
  const int offset = margin * stride + margin;
  // Each vector covers the whole rectangle even when a thread fills a single band, so the same
  // offsets work for private and shared outputs. `diffused` is the exception: it holds a full
  // plane with its margin.
  struct Output {
    std::vector<uint8_t> median8;
    std::vector<uint16_t> median16, blurDirect, blurHistogram, convolved;
    std::vector<float> blurFloatDirect, blurFloatHistogram, diffused;
  };
  brisan_reference::SparseKernel kernel(brisan_reference::DiscWeights(9, 3), 200);
  // Thread t computes rows [t * band, (t + 1) * band) of every output.
  const int threads = 8, band = rows / threads;
  // The single-threaded run goes through this same function with all eight bands, so both runs
  // make identical calls and differ only in what happens at the same time.
  auto compute = [&](int firstBand, int bandCount, Output& out) {
    RoutineParams median = Params(3), direct = Params(5, 0), histogram = Params(20, 0, true);
    RoutineParams floatDirect = Params(4, 30), floatHistogram = Params(16, 30);
    for (int b = firstBand; b < firstBand + bandCount; ++b) {
      const int y = b * band;
      // Element offsets: the source has a stride of 80 and a margin, the output is packed. Band 2
      // starts at y = 6, so s = 1620 + 480 = 2100 and d = 240. Windows reach into neighbouring
      // bands of the source, which is only read.
      const int s = offset + y * stride, d = y * columns;
      module.routines.median8(source8.data() + s, out.median8.data() + d, band, columns, stride, columns, &median);
      module.routines.median16(source16.data() + s, out.median16.data() + d, band, columns, stride * 2, columns * 2,
                               &median);
      module.routines.rangeBlur16(source16.data() + s, out.blurDirect.data() + d, band, columns, stride * 2,
                                  columns * 2, &direct);
      module.routines.rangeBlur16(source16.data() + s, out.blurHistogram.data() + d, band, columns, stride * 2,
                                  columns * 2, &histogram);
      module.routines.rangeBlurFloat(sourceFloat.data() + s, out.blurFloatDirect.data() + d, band, columns,
                                     stride * 4, columns * 4, &floatDirect);
      module.routines.rangeBlurFloat(sourceFloat.data() + s, out.blurFloatHistogram.data() + d, band, columns,
                                     stride * 4, columns * 4, &floatHistogram);
      module.routines.convolve16(source16.data() + s, out.convolved.data() + d, band, columns, stride * 2,
                                 columns * 2, kernel.params());
    }
    // Each thread diffuses its own copy of the plane.
    std::vector<float> first(sourceFloat), second(sourceFloat);
    float* buffers[2] = {first.data() + offset, second.data() + offset};
    int32_t state = 0;
    module.routines.diffuseFloat(buffers, sourceFloat.data() + offset, sourceFloat.data() + offset,
                                 sourceFloat.data() + offset, sourceFloat.data() + offset, rows, columns, stride, 3,
                                 0.05, 0.1, &state);
    // The final state names the buffer with the result: after three steps from 0 it is 1, the
    // second one.
    out.diffused.assign(state ? second.begin() : first.begin(), state ? second.end() : first.end());
  };
  auto makeOutput = [&] {
    Output out;
    out.median8.assign(rows * columns, 0);
    out.median16.assign(rows * columns, 0);
    out.blurDirect = out.blurHistogram = out.convolved = out.median16;
    out.blurFloatDirect.assign(rows * columns, 0.0f);
    out.blurFloatHistogram = out.blurFloatDirect;
    return out;
  };
  Output single = makeOutput();
  compute(0, threads, single);
  Output shared = makeOutput();
  // Sized before the threads start, so no element moves while they run; thread t writes only
  // element t.
  std::vector<Output> diffusions(threads);
  std::vector<std::thread> workers;
  // `t` is captured by value because the loop changes it while earlier threads may still be
  // starting; the rest is shared by reference and outlives the joins below.
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      Output mine = makeOutput();
      compute(t, 1, mine);
      // Thread 2 copies 120 elements from offset 240. The ranges of different threads do not
      // overlap, so the shared vectors, already at full size, need no lock.
      const int d = t * band * columns, n = band * columns;
      std::copy_n(mine.median8.begin() + d, n, shared.median8.begin() + d);
      std::copy_n(mine.median16.begin() + d, n, shared.median16.begin() + d);
      std::copy_n(mine.blurDirect.begin() + d, n, shared.blurDirect.begin() + d);
      std::copy_n(mine.blurHistogram.begin() + d, n, shared.blurHistogram.begin() + d);
      std::copy_n(mine.convolved.begin() + d, n, shared.convolved.begin() + d);
      std::copy_n(mine.blurFloatDirect.begin() + d, n, shared.blurFloatDirect.begin() + d);
      std::copy_n(mine.blurFloatHistogram.begin() + d, n, shared.blurFloatHistogram.begin() + d);
      diffusions[t].diffused = std::move(mine.diffused);
    });
  // Joining has to come before the comparisons: it ends every write and makes the results visible
  // to this thread.
  for (auto& worker : workers) worker.join();
  EXPECT_EQ(shared.median8, single.median8);
  EXPECT_EQ(shared.median16, single.median16);
  EXPECT_EQ(shared.blurDirect, single.blurDirect);
  EXPECT_EQ(shared.blurHistogram, single.blurHistogram);
  EXPECT_EQ(shared.convolved, single.convolved);
  // Compared as bytes, so the floats must match bit for bit: equal not-a-number patterns pass,
  // while 0 and -0 differ.
  EXPECT_EQ(0, std::memcmp(shared.blurFloatDirect.data(), single.blurFloatDirect.data(), rows * columns * 4));
  EXPECT_EQ(0, std::memcmp(shared.blurFloatHistogram.data(), single.blurFloatHistogram.data(), rows * columns * 4));
  for (int t = 0; t < threads; ++t) EXPECT_EQ(diffusions[t].diffused, single.diffused) << "thread " << t;
}

}  // namespace
}  // namespace brisan_test
