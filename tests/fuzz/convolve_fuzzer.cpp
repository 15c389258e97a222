// Convolve16 on arbitrary kernels (consistent ones built from random weight
// matrices, and arbitrary difference lists within the kernel's columns),
// shapes, strides, divisors and pixels, against the plain reference. The
// source is a heap block holding exactly the windows' rows, so any read
// outside them is caught.
#include <random>
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "tests/reference/convolve16_reference.h"
#include "tests/reference/sparse_kernel.h"

using brisan_fuzz::Input;
using brisan_fuzz::Require;

// Shapes, divisor and options come straight from the input, while weights and most pixels come
// from a generator seeded by it, so a short input can still fill large planes and replays
// identically. The routine and the reference then write to equal copies of one destination.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  brisan_fuzz::UsePathFrom(input);
  const int height = input.Below(9), width = input.Below(12);
  // Columns run from -3 to 1096, so empty and negative widths are covered as well as long rows.
  const int rows = input.Below(6), columns = input.Below(1100) - 3;
  // One byte value in sixteen allows any 32-bit divisor; otherwise it is 0 to 2999, zero included.
  const uint32_t divisor = input.Byte() < 16 ? input.Long() : input.Below(3000);
  std::mt19937 random(input.Long());

  brisan_reference::WeightMatrix matrix;
  matrix.height = height;
  matrix.width = width;
  matrix.weights.resize(size_t(height) * width);
  const int sparsity = input.Below(4);
  // Sparsity 0 forces no zeros, while 3 clears about three weights in four.
  for (uint8_t& weight : matrix.weights) weight = static_cast<int>(random() % 4) < sparsity ? 0 : static_cast<uint8_t>(random());
  brisan_reference::KernelOptions options;
  if (input.Flag()) options.shuffle = &random;
  if (input.Flag()) options.randomSpans = &random;
  options.emptyRowCount = static_cast<int16_t>(-input.Below(4));
  options.rowPadding = input.Below(3);
  options.rowPaddingValue = input.Byte();
  brisan_reference::SparseKernel kernel(matrix, divisor, options);
  // Sometimes an arbitrary list: changes anywhere in 0..width, any size.
  std::vector<int16_t> arbitrary;
  if (width > 0 && height > 0 && input.Byte() < 64) {
    for (int r = 0; r < height; ++r) {
      // Each row is a count followed by that many pairs of column and change. The count can be -1
      // or 0, and then no pairs follow.
      const int count = input.Below(5) - 1;
      arbitrary.push_back(static_cast<int16_t>(count));
      for (int i = 0; i < count; ++i) {
        arbitrary.push_back(static_cast<int16_t>(input.Below(width + 1)));
        arbitrary.push_back(static_cast<int16_t>(input.Word()));
      }
    }
    // Set only when the list is complete, since push_back may move its storage.
    kernel.descriptor().differences = arbitrary.data();
  }

  const int usableColumns = columns > 0 ? columns : 0;
  const int top = height >> 1, left = width >> 1;
  // Successive windows overlap in all but one row. With 5 rows and height 4 this gives 8: the
  // origin is at row 2, the first window covers rows 0 to 3 and the last rows 4 to 7.
  const int windowRows = rows + (height > 0 ? height - 1 : 0);
  const int windowColumns = std::max(usableColumns, 1) + (width > 0 ? width - 1 : 0);
  const int sourceStride = windowColumns + input.Below(3);
  std::vector<uint16_t> source(size_t(std::max(windowRows, 1)) * sourceStride);
  // About one pixel in eight is forced to the maximum, to push the sums to their upper end.
  for (uint16_t& pixel : source) pixel = input.Byte() < 32 ? 65535 : static_cast<uint16_t>(random());
  const int destinationStride = std::max(usableColumns, 1);
  std::vector<uint16_t> destination(size_t(std::max(rows, 1)) * destinationStride, 0xABCD);
  std::vector<uint16_t> expected(destination);
  const uint16_t* origin = source.data() + size_t(top) * sourceStride + left;

  brisan_fuzz::Routines().convolve16(origin, destination.data(), rows, columns, sourceStride * 2,
                                     destinationStride * 2, kernel.params());
  brisan_reference::Convolve16Reference(origin, expected.data(), rows, columns, sourceStride * 2,
                                        destinationStride * 2, kernel.descriptor());
  Require(destination == expected);
  return 0;
}
