// Options every image command takes: the module, threads, tile size, the
// input size limit, quiet.
#pragma once

#include <string>
#include <vector>

#include "tools/cli.h"
#include "tools/image_io.h"
#include "tools/tiling.h"

namespace brisan_tool {

std::vector<OptionSpec> WithCommonOptions(std::vector<OptionSpec> options);

// The help text of the common options, to append to a command's help.
extern const char* const kCommonOptionsHelp;

struct CommonOptions {
  std::string modulePath;
  RunSettings settings;
  FileSettings files;  // the same threads and progress, and the input's size limit
  bool quiet = false;
};

CommonOptions ReadCommonOptions(const CommandLine& line);

// "12.3 ms" or "1.25 s".
std::string FormatDuration(double seconds);

}  // namespace brisan_tool
