/*
 * Splits planes into rectangles and runs a routine on them from several threads, giving each job
 * one tile of one plane. Window routines read from a padded copy of the plane, shared by all its
 * tiles, so a window can cross into a neighbouring tile. Diffusion jobs build private buffers
 * instead, enlarged by one pixel per iteration, and keep just the tile from the middle. In both
 * cases jobs write to separate rectangles of the output, so they need no locking among themselves.
 */
#include "tools/tiling.h"

#include <algorithm>
#include <climits>

#include "tools/errors.h"

namespace brisan_tool {

namespace {

int Clamp(int value, int low, int high) { return value < low ? low : (value > high ? high : value); }

// Every padded row must be addressable with the routines' signed 32-bit
// byte strides, and the whole plane must be a sane allocation.
void CheckPaddedSize(int width, int height, Margins margins, size_t elementBytes) {
  // Widened to 64 bits before adding, so the sums cannot overflow before they are tested.
  const int64_t paddedWidth = int64_t(width) + margins.left + margins.right;
  const int64_t paddedHeight = int64_t(height) + margins.top + margins.bottom;
  if (paddedWidth * int64_t(elementBytes) > INT32_MAX || paddedHeight > INT32_MAX)
    throw InputError("the image with its margin of " + std::to_string(std::max(margins.left, margins.top)) +
                     " pixels is too large for the routines' 32-bit strides");
  // The test above keeps row bytes and height below 2^31 each, so this product fits in 64 bits.
  if (uint64_t(paddedWidth) * uint64_t(paddedHeight) * elementBytes > (uint64_t(16) << 30))
    throw InputError("the image with its margin needs more than 16 GiB per plane");
}

}  // namespace

// Tiles are listed row by row and cover the image without overlap; the last column and row are cut
// to fit. Width 100 with tile width 48 gives columns 48, 48 and 4 wide. A side of 0 or less
// selects the default, and the lower bound of 1 keeps the loops advancing.
std::vector<Rectangle> CutIntoTiles(int width, int height, TileSize tile) {
  const int tileWidth = std::max(1, tile.width > 0 ? std::min(tile.width, width) : std::min(kDefaultTileSide, width));
  const int tileHeight =
      std::max(1, tile.height > 0 ? std::min(tile.height, height) : std::min(kDefaultTileSide, height));
  std::vector<Rectangle> tiles;
  for (int y = 0; y < height; y += tileHeight)
    for (int x = 0; x < width; x += tileWidth)
      tiles.push_back({x, y, std::min(tileWidth, width - x), std::min(tileHeight, height - y)});
  return tiles;
}

TileSize DefaultTile(int width, int height, size_t planes, int threads, bool wholeRows) {
  TileSize tile{kDefaultTileSide, kDefaultTileSide};
  // A whole-row tile gets about the area of the default square: an image twice kDefaultTileSide
  // wide gets half that height.
  if (wholeRows) tile = {width, std::clamp(kDefaultTileSide * kDefaultTileSide / std::max(width, 1), 1, kDefaultTileSide)};
  // Smaller rectangles until every thread has a few to take.
  auto jobs = [&] { return CutIntoTiles(width, height, tile).size() * planes; };
  // Aims at four jobs per thread: 8 threads want 32 jobs, so with three planes halving goes on
  // until there are at least 11 tiles. It also stops once the height is 16 or less, which ends the
  // loop for small images.
  while (jobs() < size_t(4) * size_t(std::max(threads, 1)) && tile.height > 16) {
    tile.height /= 2;
    if (!wholeRows) tile.width = std::max(16, tile.width / 2);
  }
  return tile;
}

template <typename T>
Samples<T> PadPlane(const T* plane, int width, int height, Margins margins, int threads) {
  CheckPaddedSize(width, height, margins, sizeof(T));
  const size_t paddedWidth = size_t(width) + margins.left + margins.right;
  const size_t paddedHeight = size_t(height) + margins.top + margins.bottom;
  Samples<T> padded(paddedWidth * paddedHeight);
  // Each range of rows is written by one thread, and the source plane is only read.
  ParallelRanges(paddedHeight, threads, [&](size_t begin, size_t end) {
    for (size_t py = begin; py < end; ++py) {
      // The subtraction is signed because rows in the top margin give negative numbers, which
      // clamp to row 0; rows past the bottom take the last one.
      const T* row = plane + size_t(Clamp(int(int64_t(py) - margins.top), 0, height - 1)) * width;
      T* out = padded.data() + py * paddedWidth;
      for (int x = 0; x < margins.left; ++x) out[x] = row[0];
      std::copy(row, row + width, out + margins.left);
      for (size_t x = size_t(margins.left) + width; x < paddedWidth; ++x) out[x] = row[width - 1];
    }
  });
  return padded;
}

template <typename T>
void RunWindowRoutine(WindowRoutine<T>* routine, const std::vector<const T*>& planes, const std::vector<T*>& outputs,
                      int width, int height, Margins margins, bool wholeRows, const brisan::RoutineParams& params,
                      const RunSettings& settings, const std::string& label) {
  // PadPlane makes this check too, but does not run when `planes` is empty, and the row-byte casts
  // below depend on it.
  CheckPaddedSize(width, height, margins, sizeof(T));
  const int64_t paddedWidth = int64_t(width) + margins.left + margins.right;
  std::vector<Samples<T>> padded;
  for (const T* plane : planes) padded.push_back(PadPlane(plane, width, height, margins, settings.threads));

  TileSize tile = settings.tile;
  // If either side is unset, both come from the default; RunDiffusion instead fills in each side
  // separately.
  if (tile.width <= 0 || tile.height <= 0) tile = DefaultTile(width, height, planes.size(), settings.threads, wholeRows);
  // Whole rows take precedence over a requested tile width.
  if (wholeRows) tile.width = width;
  const std::vector<Rectangle> tiles = CutIntoTiles(width, height, tile);
  const int32_t sourceRowBytes = static_cast<int32_t>(paddedWidth * int64_t(sizeof(T)));
  const int32_t destinationRowBytes = static_cast<int32_t>(int64_t(width) * int64_t(sizeof(T)));
  Progress progress(label, settings.progress);
  progress.SetTotal(planes.size() * tiles.size());
  ParallelFor(
      planes.size() * tiles.size(), settings.threads,
      [&](size_t job) {
        // Jobs are numbered plane by plane: with 12 tiles, job 30 is tile 6 of plane 2.
        const size_t c = job / tiles.size();
        const Rectangle& r = tiles[job % tiles.size()];
        // The margins shift the source position but not the destination, which has no padding.
        // They must be at least as wide as the routine's reach, or edge tiles would read outside
        // the padded copy.
        const T* source = padded[c].data() + size_t(r.y + margins.top) * size_t(paddedWidth) + size_t(r.x + margins.left);
        T* destination = outputs[c] + size_t(r.y) * size_t(width) + size_t(r.x);
        routine(source, destination, r.height, r.width, sourceRowBytes, destinationRowBytes, &params);
      },
      &progress);
}

// The tile grows with the iterations because its overlap does. At 8 x n pixels a side, the region
// is at most 10 x n, about 1.56 times the tile's area.
int DefaultDiffusionTileSide(int iterations) { return std::max(kDefaultTileSide, 8 * iterations); }

void RunDiffusion(brisan::DiffuseFloatFn* routine, const std::vector<const float*>& planes,
                  const std::vector<float*>& outputs, int width, int height, const DiffusionCoefficients& coefficients,
                  int iterations, double timeStep, double fidelity, const RunSettings& settings,
                  const std::string& label) {
  TileSize tile = settings.tile;
  const int side = DefaultDiffusionTileSide(iterations);
  if (tile.width <= 0) tile.width = side;
  if (tile.height <= 0) tile.height = side;
  const std::vector<Rectangle> tiles = CutIntoTiles(width, height, tile);
  Progress progress(label, settings.progress);
  progress.SetTotal(planes.size() * tiles.size());
  // A step reads one pixel away, so the error from holding the region's boundary fixed moves
  // inward one pixel per step. After n steps it has used up the n extra pixels without touching
  // the tile.
  const int reach = std::max(iterations, 0);
  ParallelFor(
      planes.size() * tiles.size(), settings.threads,
      [&](size_t job) {
        const float* input = planes[job / tiles.size()];
        float* output = outputs[job / tiles.size()];
        const Rectangle& r = tiles[job % tiles.size()];
        // The region the steps run on, and its one-pixel boundary.
        const int x0 = std::max(0, r.x - reach), x1 = std::min(width, r.x + r.width + reach);
        // The region stops at the image's edge: a tile at y = 100, 50 high, with reach 10 in an
        // image 155 high, covers rows 90 to 154.
        const int y0 = std::max(0, r.y - reach), y1 = std::min(height, r.y + r.height + reach);
        const int columns = x1 - x0, rows = y1 - y0;
        const int stride = columns + 2;
        if (int64_t(stride) * (rows + 2) > INT32_MAX) throw InputError("the image is too large for the diffusion");
        const size_t area = size_t(stride) * size_t(rows + 2);
        std::vector<float> buffer0(area), buffer1, target(area), horizontal(area), mixed(area), vertical(area);
        // The boundary takes the real neighbouring pixels where the image goes on, and repeats the
        // edge pixel where it ends.
        for (int y = -1; y <= rows; ++y) {
          const size_t sourceRow = size_t(Clamp(y0 + y, 0, height - 1)) * width;
          float* out = buffer0.data() + size_t(y + 1) * stride;
          for (int x = -1; x <= columns; ++x) out[x + 1] = input[sourceRow + Clamp(x0 + x, 0, width - 1)];
        }
        // The steps alternate between the buffers and leave the boundary alone, so both must start
        // with it.
        buffer1 = buffer0;
        // Target and coefficients are filled for the region's own pixels; their one-pixel border
        // stays zero.
        for (int y = 0; y < rows; ++y) {
          const size_t from = size_t(y0 + y) * width + x0;
          const size_t to = size_t(y + 1) * stride + 1;
          std::copy_n(input + from, columns, target.data() + to);
          std::copy_n(coefficients.horizontal.data() + from, columns, horizontal.data() + to);
          std::copy_n(coefficients.mixed.data() + from, columns, mixed.data() + to);
          std::copy_n(coefficients.vertical.data() + from, columns, vertical.data() + to);
        }
        const size_t origin = size_t(stride) + 1;
        float* const buffers[2] = {buffer0.data() + origin, buffer1.data() + origin};
        int32_t state = 0;
        routine(buffers, target.data() + origin, vertical.data() + origin, horizontal.data() + origin,
                mixed.data() + origin, rows, columns, stride, iterations, timeStep, fidelity, &state);
        // The routine updates `state` to the buffer holding the last step, which depends on
        // whether the iteration count is odd.
        const float* result = (state == 1 ? buffer1 : buffer0).data() + origin;
        // Drops the overlap. r.y - y0 equals the reach inside the image and is smaller near the
        // top edge, so it is computed rather than assumed.
        for (int y = 0; y < r.height; ++y)
          std::copy_n(result + size_t(r.y - y0 + y) * stride + (r.x - x0), r.width,
                      output + size_t(r.y + y) * width + r.x);
      },
      &progress);
}

// The template bodies are in this file, so a new sample type needs its own lines here to link.
template Samples<uint8_t> PadPlane(const uint8_t*, int, int, Margins, int);
template Samples<uint16_t> PadPlane(const uint16_t*, int, int, Margins, int);
template Samples<float> PadPlane(const float*, int, int, Margins, int);
template void RunWindowRoutine(WindowRoutine<uint8_t>*, const std::vector<const uint8_t*>&, const std::vector<uint8_t*>&,
                               int, int, Margins, bool, const brisan::RoutineParams&, const RunSettings&,
                               const std::string&);
template void RunWindowRoutine(WindowRoutine<uint16_t>*, const std::vector<const uint16_t*>&,
                               const std::vector<uint16_t*>&, int, int, Margins, bool, const brisan::RoutineParams&,
                               const RunSettings&, const std::string&);
template void RunWindowRoutine(WindowRoutine<float>*, const std::vector<const float*>&, const std::vector<float*>&, int,
                               int, Margins, bool, const brisan::RoutineParams&, const RunSettings&,
                               const std::string&);

}  // namespace brisan_tool
