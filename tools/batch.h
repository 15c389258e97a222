// Several input files in one call: `brisan median --radius 3 -o outdir a.png
// b.jpg` runs the command once per input, writing outdir/a.png and
// outdir/b.jpg (their extensions changed to --format's, if given), under one
// progress display that counts the files.
#pragma once

#include <vector>

#include "tools/cli.h"

namespace brisan_tool {

using CommandFunction = int (*)(int argc, char** argv);

// Runs `command` as given when there is no -o/--output; otherwise checks
// every output first (the folder exists and is writable, no two inputs
// write the same file, no output is its input) and then runs the command
// on each input in turn. `options` are the command's own, with the common
// ones; the first failure ends the run.
int RunOnEachInput(const char* name, const std::vector<OptionSpec>& options, CommandFunction command, int argc,
                   char** argv);

}  // namespace brisan_tool
