// Runs the routines over whole planes the way a host does: the plane is cut
// into rectangles, each rectangle's source carries the margin its window
// needs (edges extended by replication), and the rectangles run in parallel.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_records.h"
#include "host/routine_signatures.h"
#include "tools/image.h"
#include "tools/parallel.h"

namespace brisan_tool {

struct TileSize {
  int width = 0;  // 0: the default
  int height = 0;
};

struct RunSettings {
  int threads = 1;
  TileSize tile;
  bool progress = false;  // draw a bar (the caller has checked the terminal)
};

constexpr int kDefaultTileSide = 256;

struct Margins {
  int top = 0, bottom = 0, left = 0, right = 0;
  static Margins Square(int radius) { return {radius, radius, radius, radius}; }
};

struct Rectangle {
  int x = 0, y = 0, width = 0, height = 0;
};

// The rectangles that cover width x height, row by row.
std::vector<Rectangle> CutIntoTiles(int width, int height, TileSize tile);

// The rectangle size used when none is given: 256 x 256 (whole rows of about
// as many pixels with `wholeRows`), smaller while there are fewer than four
// rectangles for each thread.
TileSize DefaultTile(int width, int height, size_t planes, int threads, bool wholeRows);

// The plane widened by the margins, its edge pixels repeated outward; rows
// of width + left + right elements.
template <typename T>
Samples<T> PadPlane(const T* plane, int width, int height, Margins margins, int threads);

template <typename T>
using WindowRoutine = void(const T* source, T* destination, int32_t rows, int32_t columns, int32_t sourceRowBytes,
                           int32_t destinationRowBytes, const brisan::RoutineParams* params);

// Runs a median, blur or convolution routine over each plane of width x
// height samples into the plane of the same index in `outputs`. With
// `wholeRows`, every rectangle spans the full width: for routines whose
// result depends on where a row of the rectangle starts.
template <typename T>
void RunWindowRoutine(WindowRoutine<T>* routine, const std::vector<const T*>& planes, const std::vector<T*>& outputs,
                      int width, int height, Margins margins, bool wholeRows, const brisan::RoutineParams& params,
                      const RunSettings& settings, const std::string& label);

// The three coefficient planes of a diffusion, one value per pixel.
struct DiffusionCoefficients {
  Samples<float> horizontal;
  Samples<float> mixed;
  Samples<float> vertical;
};

// Runs `iterations` steps of the diffusion on each plane, the input plane as
// the target, with the image's edge values as the fixed boundary. Each
// rectangle is computed on a region widened by `iterations` pixels (clipped
// to the image), which is as far as the steps carry any value, so the
// result is the same as for the whole image in one piece.
void RunDiffusion(brisan::DiffuseFloatFn* routine, const std::vector<const float*>& planes,
                  const std::vector<float*>& outputs, int width, int height, const DiffusionCoefficients& coefficients,
                  int iterations, double timeStep, double fidelity, const RunSettings& settings,
                  const std::string& label);

// The tile side used for diffusion when none is given: large enough that the
// widened regions do not dwarf the rectangles.
int DefaultDiffusionTileSide(int iterations);

}  // namespace brisan_tool
