/*
 * Turns one command line with an output folder into a series of ordinary runs of a command, each
 * with one input and one output. Without an output option the original arguments go straight
 * through. Otherwise CommandLine yields the folder, the format and the inputs, every pair of input
 * and output is checked, and the options are replayed for each pair. No run starts until all the
 * pairs have passed.
 */
#include "tools/batch.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>

#include "tools/errors.h"
#include "tools/file_format.h"
#include "tools/image_io.h"
#include "tools/parallel.h"

namespace brisan_tool {

namespace {

// Searching backwards from position 0 makes rfind a plain prefix test.
bool IsOutputOption(const std::string& argument) {
  return argument == "-o" || argument == "--output" || argument.rfind("--output=", 0) == 0;
}

// outdir/NAME of the input, its extension replaced when a format is given.
std::string OutputFor(const std::string& folder, const std::string& input, const FileFormat* format) {
  const size_t slash = input.find_last_of('/');
  std::string name = slash == std::string::npos ? input : input.substr(slash + 1);
  if (format) {
    const size_t dot = name.find_last_of('.');
    // A dot at index 0 belongs to the name, so ".hidden" keeps it and gains the extension;
    // "a.b.tif" loses just ".tif".
    name = (dot == std::string::npos || dot == 0 ? name : name.substr(0, dot)) + FormatExtension(*format);
  }
  return folder + (folder.back() == '/' ? "" : "/") + name;
}

}  // namespace

int RunOnEachInput(const char* name, const std::vector<OptionSpec>& options, CommandFunction command, int argc,
                   char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  bool batch = false;
  for (const std::string& argument : arguments) {
    if (argument == "--") break;
    batch = batch || IsOutputOption(argument);
  }
  if (!batch) return command(argc, argv);

  // The command line with -o spelled out, parsed with the command's options.
  for (std::string& argument : arguments) {
    if (argument == "--") break;
    // CommandLine refuses every single-dash option but "-h", so the short form has to be rewritten
    // before parsing.
    if (argument == "-o") argument = "--output";
  }
  std::vector<OptionSpec> all = options;
  all.push_back({"output", true});
  std::vector<char*> pointers;
  for (std::string& argument : arguments) pointers.push_back(argument.data());
  const CommandLine line(name, all, int(pointers.size()), pointers.data(), 1, size_t(-1));
  if (line.helpRequested()) {
    char help[] = "--help";
    char* only[] = {help};
    // One bare "--help" makes the command print its own text, whatever else was on the line.
    return command(1, only);
  }

  const std::string folder = line.Value("output");
  struct stat info {};
  if (folder.empty() || stat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode))
    throw InputError(folder + ": output folder does not exist");
  if (access(folder.c_str(), W_OK) != 0) throw InputError(folder + ": output folder is not writable");
  const FileFormat named = line.Has("format") ? FormatNamed(line.Value("format")) : FileFormat::kPng;
  const FileFormat* format = line.Has("format") ? &named : nullptr;
  std::vector<std::pair<std::string, std::string>> jobs;
  std::set<std::string> outputs;
  for (const std::string& input : line.positional()) {
    if (input == kStandardStream) throw UsageError("standard input cannot be one of the inputs of -o; name the files");
    const std::string output = OutputFor(folder, input, format);
    // "x/a.png" and "y/a.png" both map to the same name in the folder, and the second would
    // replace the first.
    if (!outputs.insert(output).second) throw InputError(output + ": two inputs would write this file");
    CheckOutputPath(output, input);
    OutputFormat(output, {});  // a format the name does not give is refused now, before any work
    jobs.emplace_back(input, output);
  }

  // The arguments of one run: every option as given, then one input and its output.
  std::vector<std::string> shared;
  bool optionsEnded = false;
  // This walk must tell options from inputs as CommandLine does, or a run would lose an option or
  // gain a stray file.
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (optionsEnded || argument == kStandardStream || argument.size() < 2 || argument[0] != '-') continue;
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    // For "--radius 3" the 3 has to travel with its option; "--radius=3" already carries its
    // value.
    const bool takesValue = argument.find('=') == std::string::npos &&
                            std::any_of(all.begin(), all.end(), [&](const OptionSpec& spec) {
                              return spec.takesValue && argument == "--" + spec.name;
                            });
    const bool output = IsOutputOption(argument);
    if (!output) shared.push_back(argument);
    if (takesValue && i + 1 < arguments.size()) {
      if (!output) shared.push_back(arguments[i + 1]);
      // The value is stepped over even for the output option, whose folder must not reach the
      // command.
      ++i;
    }
  }
  for (size_t i = 0; i < jobs.size(); ++i) {
    std::vector<std::string> run = shared;
    // The "--" lets an input whose name starts with '-' pass as a file.
    run.insert(run.end(), {"--", jobs[i].first, jobs[i].second});
    std::vector<char*> runPointers;
    for (std::string& argument : run) runPointers.push_back(argument.data());
    Progress::SetBatch(i + 1, jobs.size());
    const int status = command(int(runPointers.size()), runPointers.data());
    if (status != kExitSuccess) return status;
  }
  Progress::SetBatch(0, 0);
  return kExitSuccess;
}

}  // namespace brisan_tool
