// DiffuseFloat on arbitrary shapes, strides, step counts, scalars, state
// words and plane contents, against the plain reference; every plane is a
// heap block of exactly the bytes it needs, so any stray access is caught.
#include <vector>

#include "tests/fuzz/fuzz_input.h"
#include "tests/reference/diffuse_float_reference.h"

using brisan_fuzz::Input;
using brisan_fuzz::Require;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input input(data, size);
  brisan_fuzz::UsePathFrom(input);
  const int rows = input.Below(7), columns = input.Below(40);
  const int stride = columns + 2 + input.Below(3);
  const int iterations = input.Below(6) - 1;
  const double timeStep = input.Double(), fidelity = input.Double();
  const int32_t startState = input.Byte() < 200 ? input.Byte() % 2 : static_cast<int32_t>(input.Long());
  // Buffers: rows + 2 rows of border; the other planes need only the updated pixels.
  const size_t bufferFloats = size_t(rows + 1) * stride + columns + 2;
  const size_t planeFloats = rows > 0 && columns > 0 ? size_t(rows - 1) * stride + columns : 1;
  std::vector<float> first(bufferFloats), second(bufferFloats), target(planeFloats), vertical(planeFloats),
      horizontal(planeFloats), mixed(planeFloats);
  for (auto* plane : {&first, &second, &target, &vertical, &horizontal, &mixed})
    for (float& value : *plane) value = input.Float();
  std::vector<float> referenceFirst(first), referenceSecond(second);

  float* buffers[2] = {first.data() + stride + 1, second.data() + stride + 1};
  int32_t state = startState;
  brisan_fuzz::Routines().diffuseFloat(buffers, target.data(), vertical.data(), horizontal.data(), mixed.data(), rows,
                                       columns, stride, iterations, timeStep, fidelity, &state);
  float* referenceBuffers[2] = {referenceFirst.data() + stride + 1, referenceSecond.data() + stride + 1};
  int32_t referenceState = startState;
  brisan_reference::DiffuseFloatReference(referenceBuffers, target.data(), vertical.data(), horizontal.data(),
                                          mixed.data(), rows, columns, stride, iterations, timeStep, fidelity,
                                          &referenceState);
  Require(state == referenceState);
  for (size_t i = 0; i < bufferFloats; ++i) {
    Require(brisan_fuzz::SameFloat(first[i], referenceFirst[i]));
    Require(brisan_fuzz::SameFloat(second[i], referenceSecond[i]));
  }
  return 0;
}
