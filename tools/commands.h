// The subcommands of `brisan`. Each takes the arguments after its name and
// returns the exit code; errors are thrown as UsageError or Failure.
#pragma once

#include <vector>

#include "tools/cli.h"

namespace brisan_tool {

int MedianCommand(int argc, char** argv);
int BlurCommand(int argc, char** argv);
int ConvolveCommand(int argc, char** argv);
int DiffuseCommand(int argc, char** argv);
int DemoCommand(int argc, char** argv);
int InfoCommand(int argc, char** argv);

// The options of the image commands (theirs and the common ones), for runs
// over several files (batch.h).
std::vector<OptionSpec> MedianOptions();
std::vector<OptionSpec> BlurOptions();
std::vector<OptionSpec> ConvolveOptions();
std::vector<OptionSpec> DiffuseOptions();

}  // namespace brisan_tool
