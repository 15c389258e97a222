/*
 * Gives the image commands one shared set of options, in two steps around the command-line parser.
 * A command passes its own option list through WithCommonOptions and builds a CommandLine from the
 * result, then hands that line to ReadCommonOptions, which sorts the values into run settings,
 * file settings and the quiet flag. The names in the list, in the reader and in the help text are
 * separate literals, so a new option has to be entered in each by hand.
 */
#include "tools/common_options.h"

#include <cstdio>
#include <cstdlib>

#include "tools/errors.h"
#include "tools/module_host.h"
#include "tools/parallel.h"

namespace brisan_tool {

std::vector<OptionSpec> WithCommonOptions(std::vector<OptionSpec> options) {
  options.push_back({"module", true});
  options.push_back({"threads", true});
  options.push_back({"tile", true});
  options.push_back({"max-pixels", true});
  options.push_back({"format", true});
  options.push_back({"quality", true});
  options.push_back({"quiet", false});
  return options;
}

const char* const kCommonOptionsHelp =
    "  --module PATH    the module to load (default: the Brisan.so built with this tool)\n"
    "  --threads N      worker threads, 1 to 256 (default: one per processor)\n"
    "  --tile N|WxH     rectangle size the image is cut into (default 256x256, less\n"
    "                   for small images, so that every thread has work);\n"
    "                   the result is the same whatever the size and thread count\n"
    "  --max-pixels N   refuse inputs of more than N pixels, 1 to 1073741824\n"
    "                   (default 268435456), before any memory is taken for them\n"
    "  --format F       write the output as png, jpeg or tiff whatever its name\n"
    "                   (needed for '-', standard output, unless the input's\n"
    "                   format is meant); IN '-' reads standard input\n"
    "  --quality Q      JPEG quality, 1 to 100 (default 90)\n"
    "  -o, --output DIR several inputs in one call: each result goes to DIR under\n"
    "                   its input's name (with --format's extension, if given)\n"
    "  --quiet          no progress bar and no summary line\n"
    "  -h, --help       this help\n";

namespace {

// Splits at the first x: "64" gives 64 by 64 and "256x128" gives 256 by 128. In "1x2x3" the second
// part is "2x3", which is refused.
TileSize ParseTile(const std::string& text) {
  const size_t x = text.find_first_of("xX");
  auto side = [&](const std::string& part) {
    char* end = nullptr;
    const long value = std::strtol(part.c_str(), &end, 10);
    // strtol stops at the first character it cannot use, so *end catches trailing text. An empty
    // part, as in "64x", leaves end on the terminator and needs its own test; a number too large
    // for long comes back clamped and fails the range.
    if (part.empty() || *end != '\0' || value < 1 || value > 65535)
      throw UsageError("--tile must be N or WxH with sides from 1 to 65535, not '" + text + "'");
    return static_cast<int>(value);
  };
  if (x == std::string::npos) {
    const int n = side(text);
    return {n, n};
  }
  return {side(text.substr(0, x)), side(text.substr(x + 1))};
}

}  // namespace

CommonOptions ReadCommonOptions(const CommandLine& line) {
  CommonOptions options;
  options.modulePath = line.Has("module") ? line.Value("module") : DefaultModulePath();
  options.settings.threads = static_cast<int>(line.Integer("threads", DefaultThreadCount(), 1, 256));
  if (line.Has("tile")) options.settings.tile = ParseTile(line.Value("tile"));
  options.quiet = line.Has("quiet");
  options.settings.progress = Progress::TerminalWanted(options.quiet);
  // The file settings are copied from the run settings, so threads and progress must be settled
  // above this point.
  options.files.threads = options.settings.threads;
  options.files.progress = options.settings.progress;
  options.files.maxPixels = uint64_t(line.Integer("max-pixels", long(kDefaultMaxPixels), 1, long(kLargestMaxPixels)));
  options.files.quality = int(line.Integer("quality", options.files.quality, 1, 100));
  // A named format wins over the input's. The input's is taken only with exactly two positional
  // arguments, the second being standard output; otherwise outputFormat keeps its default.
  if (line.Has("format")) {
    options.files.outputFormat = FormatNamed(line.Value("format"));
  } else if (line.positional().size() == 2 && line.positional()[1] == kStandardStream) {
    // Standard output takes the input's format.
    options.files.outputFormat = InputFormatOf(line.positional()[0]);
  }
  return options;
}

std::string FormatDuration(double seconds) {
  char text[32];
  if (seconds < 1.0)
    std::snprintf(text, sizeof text, "%.1f ms", seconds * 1000.0);
  else
    std::snprintf(text, sizeof text, "%.2f s", seconds);
  return text;
}

}  // namespace brisan_tool
