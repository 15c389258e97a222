/*
 * Runs the brisan tool as a child process and gives tests the scratch files, sample images and
 * comparisons they need around it. RunTool sends the child's two output streams to temporary
 * files, waits for it to end and reads them back; ChildEnvironment builds the variables it runs
 * with. MakeTestImage and SameImage make and compare images. DirectRun and DirectDiffusion leave
 * the tool out and call a routine on planes padded here by repeating the edge. Module keeps one
 * ModuleHost per path for the life of the process.
 */
#include "tools/tests/tool_test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace brisan_tool_test {

namespace fs = std::filesystem;

namespace {

// A mkstemp pattern in the system's temporary folder (TMPDIR, or /tmp).
std::string TemporaryName(const char* pattern) { return (fs::temp_directory_path() / pattern).string(); }

}  // namespace

std::vector<std::string> ChildEnvironment(const std::vector<std::string>& added) {
  std::vector<std::string> variables;
  for (char** v = environ; *v != nullptr; ++v) variables.emplace_back(*v);
  for (const std::string& variable : added) {
    // The '=' is part of the name, so PATH= does not match PATHEXT=. An added entry has to contain
    // one: otherwise npos + 1 is 0 and the empty name matches the first variable.
    const std::string name = variable.substr(0, variable.find('=') + 1);
    const auto same = std::find_if(variables.begin(), variables.end(),
                                   [&](const std::string& v) { return v.compare(0, name.size(), name) == 0; });
    if (same == variables.end()) {
      variables.push_back(variable);
    } else if (name.size() > 9 && name.compare(name.size() - 9, 9, "_OPTIONS=") == 0) {
      // A sanitizer's runtime options: the later of two settings wins, so
      // the test's own come after the inherited ones and both hold.
      same->append(":").append(variable, name.size());
    } else {
      *same = variable;
    }
  }
  return variables;
}

// Settled when this file is compiled; it says nothing about how the tool itself was built.
bool UnderAddressSanitizer() {
#if defined(__SANITIZE_ADDRESS__)
  return true;
#else
  return false;
#endif
}

ToolRun RunTool(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                size_t addressSpaceBytes, const std::string& inputPath) {
  // mkstemp writes the final name over the X's. With files in place of pipes, the child cannot
  // block on a full pipe while waitpid waits for it.
  std::string outName = TemporaryName("brisan-tool-out-XXXXXX");
  std::string errName = TemporaryName("brisan-tool-err-XXXXXX");
  const int outFd = mkstemp(outName.data()), errFd = mkstemp(errName.data());
  if (outFd < 0 || errFd < 0) throw std::runtime_error("cannot create the tool's output files: " + outName);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outFd, 1);
  posix_spawn_file_actions_adddup2(&actions, errFd, 2);
  posix_spawn_file_actions_addopen(&actions, 0, inputPath.c_str(), O_RDONLY, 0);
  std::vector<std::string> all = {BRISAN_TOOL_PATH};
  all.insert(all.end(), arguments.begin(), arguments.end());
  // These pointers, like those in envp, lead into the strings of all and variables, so neither
  // vector may change before the child has started. Both lists end in a null pointer.
  std::vector<char*> argv;
  for (std::string& argument : all) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<std::string> variables = ChildEnvironment(environment);
  std::vector<char*> envp;
  for (std::string& v : variables) envp.push_back(v.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  ToolRun run;
  int spawned = -1;
  if (addressSpaceBytes == 0) {
    spawned = posix_spawn(&pid, BRISAN_TOOL_PATH, &actions, nullptr, argv.data(), envp.data());
  } else {
    // The limit is set in the child alone, between fork and exec, with
    // nothing but calls that are safe there.
    pid = fork();
    if (pid == 0) {
      dup2(outFd, 1);
      dup2(errFd, 2);
      const int input = open(inputPath.c_str(), O_RDONLY);
      dup2(input, 0);
      rlimit limit{};
      getrlimit(RLIMIT_AS, &limit);
      // The soft limit alone changes; the hard one keeps the value getrlimit read. The limit
      // outlasts execve, so it holds for the tool.
      limit.rlim_cur = addressSpaceBytes;
      setrlimit(RLIMIT_AS, &limit);
      execve(BRISAN_TOOL_PATH, argv.data(), envp.data());
      // Reached when execve fails. _exit skips the exit handlers and stream buffers copied from
      // the test process, which exit would run and flush a second time.
      _exit(127);
    }
    spawned = pid > 0 ? 0 : -1;
  }
  if (spawned == 0) {
    int status = 0;
    waitpid(pid, &status, 0);
    // A signal becomes 128 plus its number, as shells report it: an abort, signal 6, gives 134, so
    // a crash cannot pass for a small exit code.
    run.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(outFd);
  close(errFd);
  run.out = ReadFileBytes(outName);
  run.err = ReadFileBytes(errName);
  unlink(outName.c_str());
  unlink(errName.c_str());
  return run;
}

ScratchFolder::ScratchFolder() {
  std::string name = TemporaryName("brisan-tool-test-XXXXXX");
  if (mkdtemp(name.data()) == nullptr) throw std::runtime_error("cannot create a scratch folder: " + name);
  path_ = name;
}

ScratchFolder::~ScratchFolder() {
  // This overload of remove_all reports a failed delete through the error code; an exception
  // leaving a destructor would end the test program.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::vector<std::string> ScratchFolder::Entries() const {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(path_)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

bool FileExists(const std::string& path) { return fs::exists(path); }

// A file that cannot be opened gives an empty string, not an error.
std::string ReadFileBytes(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << file.rdbuf();
  return bytes.str();
}

void WriteFileBytes(const std::string& path, const std::string& bytes) {
  // Replaces what the file held. The stream closes on return, so the bytes are written out before
  // a tool is started on them.
  std::ofstream file(path, std::ios::binary);
  file << bytes;
}

Image MakeTestImage(int width, int height, int channels, SampleType type, uint32_t seed) {
  Image image = Image::Make(width, height, channels, type);
  // The image depends on the order of draws as well as the seed: noise takes two for a sample and
  // the flat areas one, so an extra draw shifts what follows.
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const int colours = image.ColourChannels();
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        double value;
        if (c >= colours) {
          value = unit(random);  // alpha
        } else {
          // Four areas: flat dark, flat bright, a ramp, noise; a few impulses.
          const bool left = x < width / 2, top = y < height / 2;
          // For 37 x 21 the left half is x < 18 and the top y < 10. In channel 2 the flat areas
          // are 0.2 and 0.7, and the ramp at (10, 15) is 25 / 58, about 0.43.
          if (left && top) value = 0.1 + 0.05 * c;
          else if (!left && top) value = 0.9 - 0.1 * c;
          else if (left) value = double(x + y) / (width + height);
          else value = unit(random);
          const double impulse = unit(random);
          if (impulse < 0.03) value = 0.0;
          if (impulse > 0.97) value = 1.0;
        }
        const size_t i = size_t(y) * width + x;
        switch (type) {
          case SampleType::kU8: image.u8[c][i] = uint8_t(std::lround(value * 255.0)); break;
          case SampleType::kU16: image.u16[c][i] = uint16_t(std::lround(value * 65535.0)); break;
          case SampleType::kF32: image.f32[c][i] = float(value); break;
        }
      }
  return image;
}

const brisan_tool::ModuleHost& Module(const std::string& path) {
  static std::map<std::string, std::unique_ptr<brisan_tool::ModuleHost>> modules;
  // A new path starts as a null pointer. If the constructor throws, it stays null and the next
  // call tries again; once made, the host keeps its address while the map grows.
  auto& module = modules[path];
  if (!module) module = std::make_unique<brisan_tool::ModuleHost>(path);
  return *module;
}

namespace {

int Clamp(int value, int low, int high) { return std::min(std::max(value, low), high); }

}  // namespace

// The margins have to cover what the routine reads outside the plane. With width 5 and margins
// left 2, right 2 and top 1, a padded row is 9 samples and the routine is given the address of
// sample 1 * 9 + 2 = 11, the first real pixel.
template <typename T>
brisan_tool::Samples<T> DirectRun(brisan_tool::WindowRoutine<T>* routine, const brisan_tool::Samples<T>& plane,
                                  int width, int height, brisan_tool::Margins margins,
                                  const brisan::RoutineParams& params) {
  const int paddedWidth = width + margins.left + margins.right;
  const int paddedHeight = height + margins.top + margins.bottom;
  std::vector<T> padded(size_t(paddedWidth) * paddedHeight);
  for (int y = 0; y < paddedHeight; ++y)
    for (int x = 0; x < paddedWidth; ++x)
      padded[size_t(y) * paddedWidth + x] =
          plane[size_t(Clamp(y - margins.top, 0, height - 1)) * width + Clamp(x - margins.left, 0, width - 1)];
  brisan_tool::Samples<T> out(size_t(width) * height, T(0));
  // Height comes before width, and the strides are in bytes: for float rows of 9 and 5 samples, 36
  // and 20.
  routine(padded.data() + size_t(margins.top) * paddedWidth + margins.left, out.data(), height, width,
          int32_t(paddedWidth * sizeof(T)), int32_t(width * sizeof(T)), &params);
  return out;
}

// The template's body is in this file, so other files can link against these three sample types
// alone.
template brisan_tool::Samples<uint8_t> DirectRun(brisan_tool::WindowRoutine<uint8_t>*, const brisan_tool::Samples<uint8_t>&,
                                                 int, int, brisan_tool::Margins, const brisan::RoutineParams&);
template brisan_tool::Samples<uint16_t> DirectRun(brisan_tool::WindowRoutine<uint16_t>*, const brisan_tool::Samples<uint16_t>&,
                                                 int, int, brisan_tool::Margins, const brisan::RoutineParams&);
template brisan_tool::Samples<float> DirectRun(brisan_tool::WindowRoutine<float>*, const brisan_tool::Samples<float>&,
                                                 int, int, brisan_tool::Margins, const brisan::RoutineParams&);

brisan_tool::Samples<float> DirectDiffusion(brisan::DiffuseFloatFn* routine, const brisan_tool::Samples<float>& plane,
                                            int width,
                                   int height, const brisan_tool::DiffusionCoefficients& coefficients, int iterations,
                                   double timeStep, double fidelity) {
  const int stride = width + 2;
  const size_t area = size_t(stride) * (height + 2);
  std::vector<float> buffer0(area), target(area), horizontal(area), mixed(area), vertical(area);
  for (int y = -1; y <= height; ++y)
    for (int x = -1; x <= width; ++x)
      buffer0[size_t(y + 1) * stride + x + 1] =
          plane[size_t(Clamp(y, 0, height - 1)) * width + Clamp(x, 0, width - 1)];
  // Copying gives the second buffer its border too, so it is filled whichever of the two the
  // routine reads.
  std::vector<float> buffer1 = buffer0;
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const size_t from = size_t(y) * width + x, to = size_t(y + 1) * stride + x + 1;
      target[to] = plane[from];
      horizontal[to] = coefficients.horizontal[from];
      mixed[to] = coefficients.mixed[from];
      vertical[to] = coefficients.vertical[from];
    }
  // Index of pixel (0, 0): for width 4 the stride is 6 and the origin 7, so the neighbours at -1
  // and -stride still lie in the border.
  const size_t origin = size_t(stride) + 1;
  float* const buffers[2] = {buffer0.data() + origin, buffer1.data() + origin};
  int32_t state = 0;
  // The stride here counts samples, not bytes as in DirectRun, and vertical goes before horizontal
  // and mixed.
  routine(buffers, target.data() + origin, vertical.data() + origin, horizontal.data() + origin, mixed.data() + origin,
          height, width, stride, iterations, timeStep, fidelity, &state);
  const std::vector<float>& result = state == 0 ? buffer0 : buffer1;
  brisan_tool::Samples<float> out(size_t(width) * height);
  for (int y = 0; y < height; ++y)
    std::copy_n(result.data() + size_t(y + 1) * stride + 1, width, out.data() + size_t(y) * width);
  return out;
}

::testing::AssertionResult SameImage(const Image& expected, const Image& actual) {
  if (expected.width != actual.width || expected.height != actual.height || expected.channels != actual.channels ||
      expected.type != actual.type)
    return ::testing::AssertionFailure() << "expected " << expected.Describe() << ", got " << actual.Describe();
  for (int c = 0; c < expected.channels; ++c)
    for (size_t i = 0; i < expected.PixelCount(); ++i) {
      bool same = true;
      // Doubles, so that 8-bit samples print as numbers, not characters.
      double a = 0, b = 0;
      switch (expected.type) {
        case SampleType::kU8: same = expected.u8[c][i] == actual.u8[c][i], a = expected.u8[c][i], b = actual.u8[c][i]; break;
        case SampleType::kU16: same = expected.u16[c][i] == actual.u16[c][i], a = expected.u16[c][i], b = actual.u16[c][i]; break;
        case SampleType::kF32:
          // Compares bits: a NaN equals a NaN of the same pattern, and 0.0 differs from -0.0.
          same = std::memcmp(&expected.f32[c][i], &actual.f32[c][i], 4) == 0, a = expected.f32[c][i], b = actual.f32[c][i];
          break;
      }
      if (!same)
        return ::testing::AssertionFailure() << "channel " << c << " pixel (" << i % expected.width << ", "
                                             << i / expected.width << "): expected " << a << ", got " << b;
    }
  return ::testing::AssertionSuccess();
}

}  // namespace brisan_tool_test
