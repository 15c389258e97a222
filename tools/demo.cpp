// brisan demo: every routine on one picture, each result written, and a
// contact sheet of them all.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tools/commands.h"
#include "tools/common_options.h"
#include "tools/demo_image.h"
#include "tools/errors.h"
#include "tools/image_io.h"
#include "tools/kernel_spec.h"
#include "tools/operations.h"
#include "tools/parallel.h"

namespace brisan_tool {

namespace {

const char* const kDemoHelp =
    "usage: brisan demo [--input IN] [--size WxH] [options] [OUTDIR]\n"
    "\n"
    "Runs every routine of the module on one picture and writes into OUTDIR\n"
    "(default brisan-demo, created if missing) the input, each result and\n"
    "contact_sheet.png, all results side by side under their labels. Prints what\n"
    "ran and how long it took (the routine's work, tiled and threaded, without\n"
    "file writing; the faster of two runs, which must agree). Each routine runs\n"
    "in a process of its own: one that crashes is named, its panel left black,\n"
    "the others still shown, and the exit status is 1.\n"
    "\n"
    "Without --input the picture is generated: colour gradients, shapes with sharp\n"
    "edges, thin lines, a fine grating and rings, Gaussian noise and impulse noise,\n"
    "so that every routine shows its effect.\n"
    "\n"
    "  --input IN       your own picture instead (PNG or TIFF)\n"
    "  --size WxH       size of the generated picture, 16x16 to 4096x4096 (default 480x320)\n";

// Creates each missing level from the left: "a/b" makes "a", then "a/b". The empty part before the
// slash of an absolute path is skipped, and a trailing slash only finds the folder again.
void MakeFolders(const std::string& path) {
  std::string partial;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string::npos) slash = path.size();
    partial = path.substr(0, slash);
    start = slash + 1;
    if (partial.empty()) continue;
    struct stat info {};
    if (stat(partial.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) throw InputError(partial + ": exists and is not a folder");
      continue;
    }
    // EEXIST is accepted because another process may create the folder between the stat and this
    // call.
    if (mkdir(partial.c_str(), 0777) != 0 && errno != EEXIST)
      throw InputError("cannot create folder " + partial + ": " + std::strerror(errno));
  }
}

// One run of a routine with fixed settings. The closure in run refers to local variables of
// DemoCommand, so a step must not outlive that call.
struct Step {
  std::string routine;  // the routine behind the slot
  std::string settings;
  std::string label;    // on the contact sheet
  std::string file;
  SampleType written;   // the PNG depth of its result: that of the picture it took
  std::function<Image()> run;
};

// What the parent learns from the child; seconds means something only while failure is empty.
struct Outcome {
  double seconds = 0.0;
  std::string failure;  // empty when the step ran and its result was written
};

// Runs one step in a child process, which writes the result file and
// reports the routine's time: a routine that crashes takes down only its
// own step, and the demo goes on to show the others and name it.
Outcome RunIsolated(const Step& step, const std::string& file, int threads) {
  int channel[2];
  if (pipe(channel) != 0) throw Failure(std::string("pipe: ") + std::strerror(errno));
  // Text still buffered at the fork would be copied into the child and printed a second time when
  // the child flushes.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t child = fork();
  if (child < 0) throw Failure(std::string("fork: ") + std::strerror(errno));
  if (child == 0) {
    close(channel[0]);
    int code = 1;
    try {
      // Only the calling thread survives a fork, so the child makes this call for itself, and
      // before the clock starts, to keep its cost out of the reported time.
      WarmUpWorkers(threads);
      // Twice: the faster run is the one reported (the first also pays for
      // first use of this process's memory), and the two must agree.
      double seconds = 1e300;
      Image results[2];
      for (Image& result : results) {
        const auto start = std::chrono::steady_clock::now();
        result = step.run();
        seconds = std::min(seconds, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      if (!results[0].SameAs(results[1])) throw Failure("two runs on the same picture gave different results");
      // The file is written before the time is sent, so a complete reply with exit code 0 means
      // that the result is on disk. Writing is outside the timed part.
      WriteResult(file, results[1], step.written);
      if (write(channel[1], &seconds, sizeof seconds) == sizeof seconds) code = 0;
    } catch (const std::exception& error) {
      const std::string message = error.what();
      if (write(channel[1], message.data(), message.size()) < 0) code = 2;
    }
    std::fflush(stdout);
    // Leaves without running the exit handlers and static destructors inherited from the parent;
    // that also skips the usual flush of stdio, hence the one above.
    _exit(code);
  }
  // The parent must give up its write end, or the read loop would never see the end of the pipe
  // once the child is gone.
  close(channel[1]);
  std::string reply;
  char buffer[512];
  ssize_t got;
  // Reads to the end before waiting for the child: a child blocked on a full pipe could not exit,
  // and both would hang. A read interrupted by a signal is tried again.
  while ((got = read(channel[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
    if (got > 0) reply.append(buffer, size_t(got));
  close(channel[0]);
  int status = 0;
  while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  Outcome outcome;
  // The signal case comes first because an exit status exists only for a child that ended by
  // itself.
  if (WIFSIGNALED(status)) {
    outcome.failure = std::string("crashed: ") + strsignal(WTERMSIG(status));
  } else if (WEXITSTATUS(status) != 0 || reply.size() != sizeof(double)) {
    // The pipe carries either the raw bytes of one double or an error text, so both the exit code
    // and the reply's size must fit before the bytes are taken as a time.
    outcome.failure = "failed: " + (reply.empty() ? std::string("no result") : reply);
  } else {
    std::memcpy(&outcome.seconds, reply.data(), sizeof(double));
  }
  return outcome;
}

}  // namespace

// Prepares the pictures, runs the steps one after another in child processes, and builds the
// contact sheet from the files they leave. Errors in the preparation end the command at once,
// while a failing step is only noted until the sheet is written.
int DemoCommand(int argc, char** argv) {
  const CommandLine line("demo", WithCommonOptions({{"input", true}, {"size", true}}), argc, argv, 0, 1);
  if (line.helpRequested()) {
    std::fputs(kDemoHelp, stdout);
    std::fputs("\noptions of every image command:\n", stdout);
    std::fputs(kCommonOptionsHelp, stdout);
    return kExitSuccess;
  }
  int width = 480, height = 320;
  if (line.Has("size")) {
    const std::string size = line.Value("size");
    if (std::sscanf(size.c_str(), "%dx%d", &width, &height) != 2 || width < 16 || height < 16 || width > 4096 ||
        height > 4096)
      throw UsageError("--size must be WxH with sides from 16 to 4096, not '" + size + "'");
  }
  // An error rather than a silently ignored option, since a picture that is read brings its own
  // size.
  if (line.Has("input") && line.Has("size")) throw UsageError("--size is for the generated picture, not --input");
  const CommonOptions options = ReadCommonOptions(line);
  const std::string folder = line.positional().empty() ? "brisan-demo" : line.positional()[0];
  // The picture is obtained before the folder is made, so an unreadable input leaves no new folder
  // behind.
  const Image source =
      line.Has("input") ? ReadImage(line.Value("input"), options.files) : GenerateTestImage(width, height);
  MakeFolders(folder);
  // Tested here so that a folder without write permission is reported once, before any routine
  // runs, and not by each step.
  if (access(folder.c_str(), W_OK) != 0) throw InputError("folder " + folder + " is not writable");
  // Loaded once in the parent; each forked child inherits it.
  const ModuleHost module(options.modulePath);

  // The picture at each depth the routines take: 8-bit, 16-bit, float.
  const Image input16 = ConvertImage(source, SampleType::kU16);
  const Image input8 = ConvertImage(source, SampleType::kU8);
  const Image inputFloat = ConvertImage(source, SampleType::kF32);
  const std::string prefix = folder + "/";

  const WeightMatrix gaussMatrix = ParseKernelSpec("gauss:9"), discMatrix = ParseKernelSpec("disc:11");
  const SparseKernel gauss(gaussMatrix, uint32_t(gaussMatrix.Sum()));
  const SparseKernel disc(discMatrix, uint32_t(discMatrix.Sum()));
  DiffusionRequest diffusion;
  // These values are repeated as text in the DiffuseFloat step below, so a change here needs one
  // there too.
  diffusion.iterations = 30;
  diffusion.timeStep = 0.2;
  diffusion.fidelity = 0.02;

  const RunSettings& run = options.settings;
  // Settings, labels and file names are plain text beside the arguments in each closure, and
  // nothing checks that they agree. File names must differ, or one step would overwrite or delete
  // another's result. The closures capture by reference, so the pictures, kernels and module have
  // to stay alive until the loop is done.
  std::vector<Step> steps = {
      {"Median8", "radius 2, 8-bit", "MEDIAN8 R=2", "median8_r2.png", SampleType::kU8,
       [&] { return ApplyMedian(module, input8, 2, run); }},
      {"Median16", "radius 4, 16-bit", "MEDIAN16 R=4", "median16_r4.png", SampleType::kU16,
       [&] { return ApplyMedian(module, input16, 4, run); }},
      {"RangeBlur16", "radius 4, threshold 12", "RANGEBLUR16 R=4 T=12", "blur16_r4_t12.png", SampleType::kU16,
       [&] { return ApplyBlur16(module, input16, 4, 12, false, run); }},
      {"RangeBlur16", "radius 20, threshold 12", "RANGEBLUR16 R=20 T=12", "blur16_r20_t12.png", SampleType::kU16,
       [&] { return ApplyBlur16(module, input16, 20, 12, false, run); }},
      {"RangeBlurFloat", "radius 4, threshold 12", "RANGEBLURFLOAT R=4 T=12", "blurfloat_r4_t12.png", SampleType::kU16,
       [&] { return ApplyBlurFloat(module, inputFloat, 4, 12, run); }},
      {"RangeBlurFloat", "radius 15, threshold 12", "RANGEBLURFLOAT R=15 T=12", "blurfloat_r15_t12.png", SampleType::kU16,
       [&] { return ApplyBlurFloat(module, inputFloat, 15, 12, run); }},
      {"Convolve16", "gauss:9", "CONVOLVE16 GAUSS:9", "convolve_gauss9.png", SampleType::kU16,
       [&] { return ApplyConvolve(module, input16, gauss, run); }},
      {"Convolve16", "disc:11", "CONVOLVE16 DISC:11", "convolve_disc11.png", SampleType::kU8,
       [&] { return ApplyConvolve(module, input8, disc, run); }},
      {"DiffuseFloat", "30 steps of 0.2, fidelity 0.02", "DIFFUSEFLOAT N=30 DT=0.2", "diffuse_n30.png", SampleType::kU16,
       [&] { return ApplyDiffusion(module, inputFloat, diffusion, run); }},
  };

  if (!options.quiet) {
    std::printf("brisan demo: module %s, %d thread%s\n", module.path().c_str(), run.threads,
                run.threads == 1 ? "" : "s");
    std::printf("picture %s (%s)\n", source.Describe().c_str(),
                line.Has("input") ? line.Value("input").c_str()
                                  : "generated: gradients, edges, lines, fine texture, noise, impulse noise");
  }
  // The inputs are written by the parent itself, so a failure here ends the demo before the first
  // step.
  WriteImage(prefix + "input8.png", input8);
  WriteImage(prefix + "input16.png", input16);
  if (TiffSupported()) WriteImage(prefix + "input.tif", inputFloat);
  if (!options.quiet)
    std::printf("  %-15s %-32s %10s  %s\n", "input", TiffSupported() ? "8-bit, 16-bit and float" : "8-bit and 16-bit",
                "", (prefix + "input8.png, input16.png" + (TiffSupported() ? ", input.tif" : "")).c_str());

  // Each step adds exactly one panel, whether it worked or not, so with the input the sheet always
  // has ten and their places do not shift.
  std::vector<Panel> panels = {{"INPUT", input8}};
  std::vector<std::string> failures;
  double total = 0.0;
  for (const Step& step : steps) {
    // One step at a time: the call returns only after the child has ended, so steps do not compete
    // for processors while they are timed.
    const Outcome outcome = RunIsolated(step, prefix + step.file, run.threads);
    if (outcome.failure.empty()) {
      total += outcome.seconds;
      if (!options.quiet)
        std::printf("  %-15s %-32s %10s  %s\n", step.routine.c_str(), step.settings.c_str(),
                    FormatDuration(outcome.seconds).c_str(), (prefix + step.file).c_str());
      // The result exists only in the child's memory and in the file, so it is read back from
      // there; the sheet thus shows what was really written.
      panels.push_back({step.label, ReadImage(prefix + step.file)});
      continue;
    }
    // The settings are part of the message because some routines run twice, as RangeBlur16 does
    // with radius 4 and 20.
    failures.push_back(step.routine + " (" + step.settings + ") " + outcome.failure);
    std::remove((prefix + step.file).c_str());  // no result from an earlier run left to mislead
    if (!options.quiet)
      std::printf("  %-15s %-32s %10s  %s\n", step.routine.c_str(), step.settings.c_str(), "FAILED",
                  outcome.failure.c_str());
    // Given the source's width and height so that the black panel takes the same space as a result
    // would.
    Image blank = Image::Make(source.width, source.height, 1, SampleType::kU8);
    std::fill(blank.u8[0].begin(), blank.u8[0].end(), uint8_t(0));
    panels.push_back({step.label + " FAILED", std::move(blank)});
  }
  WriteImage(prefix + "contact_sheet.png", ContactSheet(panels, 5));
  if (!options.quiet) {
    // The sum covers successful steps only, each with the faster of its two runs.
    std::printf("  %-15s %-32s %10s\n", "all routines", "", FormatDuration(total).c_str());
    std::printf("contact sheet %s\n", (prefix + "contact_sheet.png").c_str());
  }
  // Thrown last, so that the sheet and the good results are already on disk. Two failures are
  // joined into one message with "; " between them.
  if (!failures.empty()) {
    std::string list;
    for (const std::string& failure : failures) list += (list.empty() ? "" : "; ") + failure;
    throw Failure(list);
  }
  return kExitSuccess;
}

}  // namespace brisan_tool
