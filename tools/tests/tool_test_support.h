// Helpers for the tool's tests: running the built tool, scratch folders,
// generated images, and the routines called directly on whole planes.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_records.h"
#include "tools/image.h"
#include "tools/module_host.h"
#include "tools/tiling.h"

namespace brisan_tool_test {

using brisan_tool::Image;
using brisan_tool::SampleType;

struct ToolRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// The test's environment with `added` ("NAME=value") set: a variable of the
// same name is replaced, except sanitizer options (NAME_OPTIONS), which are
// appended to the inherited ones.
std::vector<std::string> ChildEnvironment(const std::vector<std::string>& added);

// Runs build/.../tools/brisan with these arguments (no shell), with the
// test's environment and `environment` ("NAME=value") added, its address
// space limited to `addressSpaceBytes` unless that is 0, and standard input
// read from `inputPath` (default: nothing).
ToolRun RunTool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment = {},
                size_t addressSpaceBytes = 0, const std::string& inputPath = "/dev/null");

// Whether this build runs under AddressSanitizer, whose shadow memory no
// small address-space limit admits.
bool UnderAddressSanitizer();

// A fresh folder, removed with everything in it at the end of the test.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  std::string Path(const std::string& name) const { return path_ + "/" + name; }
  std::vector<std::string> Entries() const;  // file names in the folder

 private:
  std::string path_;
};

bool FileExists(const std::string& path);
std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const std::string& bytes);

// A picture with flat areas, edges, a ramp and noise, over the whole range
// of the sample type (both ends included). Alpha, if any, is random.
Image MakeTestImage(int width, int height, int channels, SampleType type, uint32_t seed);

// A started module, one per library path for the whole test program.
const brisan_tool::ModuleHost& Module(const std::string& path);

// The routine called once on the whole plane, its margins replicated.
template <typename T>
brisan_tool::Samples<T> DirectRun(brisan_tool::WindowRoutine<T>* routine, const brisan_tool::Samples<T>& plane,
                                  int width, int height, brisan_tool::Margins margins,
                                  const brisan::RoutineParams& params);

// The diffusion called once on the whole plane, the edge values as the
// fixed boundary and the plane as the target.
brisan_tool::Samples<float> DirectDiffusion(brisan::DiffuseFloatFn* routine, const brisan_tool::Samples<float>& plane,
                                            int width,
                                   int height, const brisan_tool::DiffusionCoefficients& coefficients, int iterations,
                                   double timeStep, double fidelity);

// Images equal sample for sample (bitwise for floating point).
::testing::AssertionResult SameImage(const Image& expected, const Image& actual);

}  // namespace brisan_tool_test
