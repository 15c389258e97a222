/*
 * Holds the four image commands and their help texts. Each command parses its line, answers
 * --help, checks its own options and then the common ones, reads the input through ReadInput,
 * builds a ModuleHost, applies the routine, writes the result and prints a summary. The order puts
 * cheap refusals first: wrong options fail before a file is read, and an unsuitable image fails
 * before the host is built. Errors leave as exceptions, so a command that returns has succeeded.
 */
#include "tools/commands.h"

#include <chrono>
#include <cstdio>
#include <string>

#include "tools/common_options.h"
#include "tools/errors.h"
#include "tools/image_io.h"
#include "tools/kernel_spec.h"
#include "tools/operations.h"

namespace brisan_tool {

namespace {

// Appended to the help of the commands that run the 16-bit routines.
const char* const kHost16Help =
    "\n"
    "16-bit files are processed at the host's precision, 15 bits plus one value:\n"
    "the routines see 0..32768 (v x 32768 / 65535, rounded), and a result h comes\n"
    "back as h x 65535 / 32768, rounded, one of 32769 file levels. A sample the\n"
    "routine leaves as it was keeps its own file value exactly, so a copy (radius 0,\n"
    "a kernel of one weight W at its centre with divisor W) gives back the file\n"
    "unchanged. 8-bit files map to 0..32768 and back exactly.\n";

// The limits quoted here are plain text, while the enforced one is the kMaxRadius that
// MedianCommand passes to Integer; change both together.
const char* const kMedianHelp =
    "usage: brisan median --radius R [options] IN OUT\n"
    "\n"
    "Square-window median: every pixel becomes the median of the (2R+1) x (2R+1)\n"
    "pixels around it. 8-bit images go through Median8, 16-bit images through\n"
    "Median16 (their values mapped to the host's range 0..32768 and back).\n"
    "\n"
    "  --radius R       half side of the window, 0 to 1000 (0 copies)\n";

// With T 10 the formula gives D = 10 x 2.5 / 255 x 32768, about 3212.5, so a neighbour 1000 levels
// away weighs about 0.69 and one 3213 away weighs nothing. The limits are enforced through
// kMaxRadius and kMaxThreshold in BlurCommand and have to agree with this text.
const char* const kBlurHelp =
    "usage: brisan blur --radius R --threshold T [--float] [options] IN OUT\n"
    "\n"
    "Range-weighted, edge-preserving blur: every pixel becomes a weighted mean of\n"
    "the (2R+1) x (2R+1) pixels around it, each weighted by how close its value is\n"
    "to the centre's. The weight falls linearly from 1 for an equal value to 0 at a\n"
    "difference of T x 2.5 / 255 of the full range (T 10 is about 10% of white,\n"
    "T 102 the whole range).\n"
    "\n"
    "By default 8-bit and 16-bit images go through RangeBlur16 on the host's range\n"
    "0..32768; the tool hands it the table w(d) = max(0, 1 - |d| / D) for every\n"
    "difference d from -32768 to 32768, D = T x 2.5 / 255 x 32768. With --float the\n"
    "image (integer images scaled to white at 1.0, float TIFF as it is) goes\n"
    "through RangeBlurFloat, whose threshold field gets T and which computes the\n"
    "same fall-off itself.\n"
    "\n"
    "  --radius R         half side of the window, 0 to 1000 (0 copies)\n"
    "  --threshold T      1 to 1000, as above\n"
    "  --float            use the floating-point routine\n"
    "  --full-precision   16-bit, from radius 20: use all 16 bits of each value\n"
    "                     (otherwise the routine rounds values down to multiples of 16)\n";

// The sample matrix adds up to 16, so by default a flat area of value v gives (16v + 8) / 16 = v.
// With divisor 8 a white area would reach 65536, one more than 16 bits hold, while 9 gives 58254.
// For a side of 4 the centre is index 2, so the window runs from 2 before the pixel to 1 after it.
const char* const kConvolveHelp =
    "usage: brisan convolve --kernel SPEC [--divisor D] [options] IN OUT\n"
    "\n"
    "Convolution with an integer kernel through Convolve16 (8-bit and 16-bit images,\n"
    "values mapped to the host's range 0..32768 and back). Every pixel becomes\n"
    "(sum of weight x pixel + D/2) / D. The tool derives the kernel record the\n"
    "routine reads: each kernel row's span of non-zero weights and the list of\n"
    "columns where the weight changes along the row, with the change.\n"
    "\n"
    "  --kernel SPEC    a matrix of weights 0 to 255, rows separated by ';'\n"
    "                   (\"1 2 1; 2 4 2; 1 2 1\"), at most 255 x 255, or a shape of side N\n"
    "                   (1 to 255): box:N (all 1), disc:N (1 inside the disc of\n"
    "                   diameter N), gauss:N (Gaussian bell, sigma N/5, centre 255)\n"
    "  --divisor D      1 to 4294967295 (default: the sum of the weights); a smaller\n"
    "                   divisor than the sum brightens, and results above white\n"
    "                   (32768) show as white. The routine keeps only the low 16 bits\n"
    "                   of each result, so the tool refuses (exit 2) a divisor with\n"
    "                   which the image's brightest sample could give a result above\n"
    "                   65535, and names the smallest divisor that fits: about\n"
    "                   half the sum for an image that reaches white\n"
    "\n"
    "The kernel's centre is row H/2, column W/2 (rounded down); for even sides the\n"
    "window reaches one pixel further up and left.\n";

// By the formula in this text, mu1 = k^2 still gives a weight of about 0.96 across the structure,
// while mu1 = 2 k^2 gives about 0.19, so the change at the contrast is steep. The defaults quoted
// must match those DiffusionRequest starts with, and the limits those in DiffuseCommand.
const char* const kDiffuseHelp =
    "usage: brisan diffuse [--iterations N] [--time-step DT] [--fidelity L] [options] IN OUT\n"
    "\n"
    "Edge-preserving, coherence-enhancing tensor diffusion through DiffuseFloat:\n"
    "N explicit steps of u += DT x (div(D grad u) + L x (input - u)), the input\n"
    "being the target the data term pulls toward. The tool computes the diffusion\n"
    "tensor D per pixel from the image's structure tensor (the gradients of the\n"
    "image smoothed by sigma, their outer products summed over the colour planes\n"
    "and smoothed by rho). With its eigenvalues mu1 >= mu2, the weight across the\n"
    "structure is 1 - exp(-3.31488 / (mu1 / k^2)^4): 1 in flat areas, near 0 where\n"
    "the smoothed gradient is well above k; along it the weight grows to 1 with the coherence\n"
    "(mu1 - mu2) / k^2. Integer images are scaled to white at 1.0.\n"
    "\n"
    "  --iterations N   steps, 0 to 10000 (default 20)\n"
    "  --time-step DT   above 0 and at most 0.25, the stable range (default 0.2)\n"
    "  --fidelity L     weight of the pull toward the input, 0 to 4 (default 0.05)\n"
    "  --sigma S        noise scale in pixels, 0 to 50 (default 1)\n"
    "  --rho P          structure scale in pixels, 0 to 50 (default 3)\n"
    "  --contrast K     the gradient k (white per pixel) from which edges stop the\n"
    "                   diffusion across them, above 0 to 10 (default 0.05)\n"
    "\n"
    "The rectangles (--tile) are computed on regions widened by N pixels, so their\n"
    "result is the image's; the default tile side is the larger of 256 and 8 x N.\n";

// A command's help, a note that applies to it (if any) and the common options.
void PrintHelp(const char* help, const char* note = nullptr) {
  // The command's own text comes first, then the note, then the shared options. DiffuseCommand
  // passes no note, because its images do not go through the 16-bit mapping.
  std::fputs(help, stdout);
  if (note != nullptr) std::fputs(note, stdout);
  std::fputs("\noptions of every image command:\n", stdout);
  std::fputs(kCommonOptionsHelp, stdout);
}

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is adjusted, so a duration cannot come out
// negative.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The routine's time, then the whole run's with reading and writing; on
// standard error when the image goes to standard output.
void Summarise(const CommonOptions& options, const std::string& what, const Image& input, double seconds,
               const std::string& output, Clock::time_point started) {
  if (options.quiet) return;
  const bool piped = output == kStandardStream;
  std::fprintf(piped ? stderr : stdout, "%s on %s: %s, wrote %s (%s in all)\n", what.c_str(),
               input.Describe().c_str(), FormatDuration(seconds).c_str(), piped ? "standard output" : output.c_str(),
               FormatDuration(SecondsSince(started)).c_str());
}

// Reads IN after checking that OUT can be written.
Image ReadInput(const CommandLine& line, const CommonOptions& options) {
  // Indexing is sound because the commands demand exactly two positional arguments and return on
  // --help, which waives that count, before they get here.
  const std::string& in = line.positional()[0];
  const std::string& out = line.positional()[1];
  // Standard output without --format takes the input's format, known once
  // the input is read.
  const bool formatFromInput = out == kStandardStream && !options.files.outputFormat;
  // The result is dropped; the call is made so that a format that cannot be determined is refused
  // before the input is read.
  if (!formatFromInput) OutputFormat(out, options.files);
  // Standard output has no folder to inspect. In a run over several inputs this repeats the check
  // made up front, since the folder may have changed meanwhile.
  if (out != kStandardStream) CheckOutputPath(out, in);
  Image image = ReadImage(in, options.files);
  // This check needs the decoded image, so it cannot come earlier, but it still precedes the
  // routine's work.
  CheckWritable(out, image, options.files);
  return image;
}

}  // namespace

// The list is used twice: by the command's own parser and, through the command table, by
// RunOnEachInput. Sharing one function keeps the two from disagreeing on which options take a
// value.
std::vector<OptionSpec> MedianOptions() { return WithCommonOptions({{"radius", true}}); }

std::vector<OptionSpec> BlurOptions() {
  // The two entries marked false are flags; giving them a value, as in "--float=1", is refused by
  // the parser.
  return WithCommonOptions({{"radius", true}, {"threshold", true}, {"float", false}, {"full-precision", false}});
}

std::vector<OptionSpec> ConvolveOptions() { return WithCommonOptions({{"kernel", true}, {"divisor", true}}); }

std::vector<OptionSpec> DiffuseOptions() {
  return WithCommonOptions({{"iterations", true},
                            {"time-step", true},
                            {"fidelity", true},
                            {"sigma", true},
                            {"rho", true},
                            {"contrast", true}});
}

int MedianCommand(int argc, char** argv) {
  const CommandLine line("median", MedianOptions(), argc, argv, 2, 2);
  // The comma expression prints the help and then yields the success status. It has to precede the
  // test for --radius, or "--help" alone would be answered with a complaint.
  if (line.helpRequested()) return PrintHelp(kMedianHelp, kHost16Help), kExitSuccess;
  if (!line.Has("radius")) throw UsageError("needs --radius R");
  // The fallback of 0 is not reached, because a missing radius was refused above.
  const int radius = static_cast<int>(line.Integer("radius", 0, 0, kMaxRadius));
  const CommonOptions options = ReadCommonOptions(line);
  // Two timers run: `started` takes in reading and writing, `start` below just the routine.
  // Summarise reports both.
  const auto started = Clock::now();
  const Image input = ReadInput(line, options);
  // The sample type is known once the file is decoded, so this refusal cannot join the option
  // checks above.
  if (input.type == SampleType::kF32)
    throw UsageError(line.positional()[0] + ": median works on 8-bit and 16-bit images; this one is 32-bit float");
  const ModuleHost module(options.modulePath);
  const auto start = Clock::now();
  const Image result = ApplyMedian(module, input, radius, options.settings);
  const double seconds = SecondsSince(start);
  // The input's type is passed along with the result, so the writer knows what kind of samples the
  // file came with.
  WriteResult(line.positional()[1], result, input.type, options.files);
  Summarise(options, std::string(input.type == SampleType::kU8 ? "Median8" : "Median16") + " radius " +
                         std::to_string(radius),
            input, seconds, line.positional()[1], started);
  return kExitSuccess;
}

// One command fronts two routines, and --float chooses between them. The radius and threshold are
// checked alike for both and handed over as given; the scaling to the routine's range happens past
// this point.
int BlurCommand(int argc, char** argv) {
  const CommandLine line("blur", BlurOptions(), argc, argv, 2, 2);
  if (line.helpRequested()) return PrintHelp(kBlurHelp, kHost16Help), kExitSuccess;
  if (!line.Has("radius")) throw UsageError("needs --radius R");
  if (!line.Has("threshold")) throw UsageError("needs --threshold T");
  const int radius = static_cast<int>(line.Integer("radius", 0, 0, kMaxRadius));
  const int threshold = static_cast<int>(line.Integer("threshold", 0, 1, kMaxThreshold));
  const bool useFloat = line.Has("float");
  // Each option is valid by itself, so the parser accepts the pair and the conflict has to be
  // caught here.
  if (useFloat && line.Has("full-precision")) throw UsageError("--full-precision is for the 16-bit blur, not --float");
  const CommonOptions options = ReadCommonOptions(line);
  const auto started = Clock::now();
  const Image input = ReadInput(line, options);
  // Integer images may take either route, but float samples have just the floating-point one.
  if (!useFloat && input.type == SampleType::kF32)
    throw UsageError(line.positional()[0] + ": a 32-bit float image needs blur --float");
  const ModuleHost module(options.modulePath);
  const auto start = Clock::now();
  const Image result = useFloat ? ApplyBlurFloat(module, input, radius, threshold, options.settings)
                                : ApplyBlur16(module, input, radius, threshold, line.Has("full-precision"),
                                              options.settings);
  const double seconds = SecondsSince(start);
  WriteResult(line.positional()[1], result, input.type, options.files);
  Summarise(options,
            std::string(useFloat ? "RangeBlurFloat" : "RangeBlur16") + " radius " + std::to_string(radius) +
                " threshold " + std::to_string(threshold),
            input, seconds, line.positional()[1], started);
  return kExitSuccess;
}

// Parses the kernel and settles the divisor before any image is read, so a bad SPEC or divisor
// costs no decoding. The matrix is kept beside the SparseKernel because the summary reports its
// height and width.
int ConvolveCommand(int argc, char** argv) {
  const CommandLine line("convolve", ConvolveOptions(), argc, argv, 2, 2);
  if (line.helpRequested()) return PrintHelp(kConvolveHelp, kHost16Help), kExitSuccess;
  if (!line.Has("kernel")) throw UsageError("needs --kernel SPEC");
  const WeightMatrix matrix = ParseKernelSpec(line.Value("kernel"));
  const uint64_t sum = matrix.Sum();
  // Integer returns its fallback without a range check, so an all-zero kernel without --divisor
  // would otherwise go on with a divisor of 0.
  if (!line.Has("divisor") && sum == 0) throw UsageError("the kernel's weights add up to 0; give --divisor");
  // The upper limit is the largest 32-bit unsigned value, so the cast loses nothing from a divisor
  // given on the line. At the help's limits, 255 x 255 weights of 255, the default sum is 16581375
  // and fits as well.
  const uint32_t divisor = static_cast<uint32_t>(line.Integer("divisor", static_cast<long>(sum), 1, 4294967295L));
  const SparseKernel kernel(matrix, divisor);
  const CommonOptions options = ReadCommonOptions(line);
  const auto started = Clock::now();
  const Image input = ReadInput(line, options);
  if (input.type == SampleType::kF32)
    throw UsageError(line.positional()[0] + ": convolve works on 8-bit and 16-bit images; this one is 32-bit float");
  const ModuleHost module(options.modulePath);
  const auto start = Clock::now();
  const Image result = ApplyConvolve(module, input, kernel, options.settings);
  const double seconds = SecondsSince(start);
  WriteResult(line.positional()[1], result, input.type, options.files);
  Summarise(options,
            "Convolve16 kernel " + std::to_string(matrix.height) + "x" + std::to_string(matrix.width) +
                " divisor " + std::to_string(divisor),
            input, seconds, line.positional()[1], started);
  return kExitSuccess;
}

int DiffuseCommand(int argc, char** argv) {
  const CommandLine line("diffuse", DiffuseOptions(), argc, argv, 2, 2);
  if (line.helpRequested()) return PrintHelp(kDiffuseHelp), kExitSuccess;
  // The request arrives with its defaults, and each field is passed as its own fallback, so an
  // absent option leaves it as it was.
  DiffusionRequest request;
  request.iterations = static_cast<int>(line.Integer("iterations", request.iterations, 0, kMaxIterations));
  // The last argument excludes the lower limit: a time step of 0 is refused here, as is a contrast
  // of 0 below, whose square is a divisor in the help's formulas. Fidelity, sigma and rho may be
  // 0.
  request.timeStep = line.Real("time-step", request.timeStep, 0.0, kMaxTimeStep, true);
  request.fidelity = line.Real("fidelity", request.fidelity, 0.0, kMaxFidelity);
  request.tensor.sigma = line.Real("sigma", request.tensor.sigma, 0.0, 50.0);
  request.tensor.rho = line.Real("rho", request.tensor.rho, 0.0, 50.0);
  request.tensor.contrast = line.Real("contrast", request.tensor.contrast, 0.0, 10.0, true);
  const CommonOptions options = ReadCommonOptions(line);
  const auto started = Clock::now();
  const Image input = ReadInput(line, options);
  // No test of the sample type comes before this, unlike in the other commands: integer and float
  // images are both accepted.
  const ModuleHost module(options.modulePath);
  const auto start = Clock::now();
  const Image result = ApplyDiffusion(module, input, request, options.settings);
  const double seconds = SecondsSince(start);
  WriteResult(line.positional()[1], result, input.type, options.files);
  char what[160];
  // %g keeps the line short, printing 0.2 where std::to_string would print 0.200000; snprintf cuts
  // the text off at the buffer's size.
  std::snprintf(what, sizeof what, "DiffuseFloat %d steps of %g, fidelity %g", request.iterations, request.timeStep,
                request.fidelity);
  Summarise(options, what, input, seconds, line.positional()[1], started);
  return kExitSuccess;
}

}  // namespace brisan_tool
