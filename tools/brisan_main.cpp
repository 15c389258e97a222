// brisan: runs the module on image files the way the host does.
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <string>

#include "tools/batch.h"
#include "tools/commands.h"
#include "tools/errors.h"

namespace {

const char* const kUsage =
    "usage: brisan COMMAND [options] ...\n"
    "\n"
    "Loads the Brisan module, starts it on a stand-in host and runs its routines on\n"
    "images (PNG 8/16-bit grey, grey+alpha, RGB, RGBA; JPEG; TIFF, written as 32-bit\n"
    "float).\n"
    "\n"
    "commands:\n"
    "  median     square-window median (8-bit and 16-bit images)\n"
    "  blur       range-weighted, edge-preserving blur (16-bit, or floating point)\n"
    "  convolve   convolution with an integer kernel\n"
    "  diffuse    edge-preserving, coherence-enhancing tensor diffusion\n"
    "  demo       every routine on a built-in test image, with a contact sheet\n"
    "  info       what the module is and what its startup installs\n"
    "\n"
    "options:\n"
    "  -h, --help   this overview\n"
    "  --version    the tool's version\n"
    "\n"
    "'brisan COMMAND --help' or 'brisan help COMMAND' describes a command. Exit\n"
    "status: 0 success, 2 bad usage or input, 1 failure.\n";

// A null `options` marks a command without the several-inputs form; Run then calls it directly,
// and an output option is left for the command itself to judge.
struct Command {
  const char* name;
  int (*run)(int, char**);
  // The options of commands that take several inputs with -o (batch.h).
  std::vector<brisan_tool::OptionSpec> (*options)();
};

const Command kCommands[] = {
    {"median", brisan_tool::MedianCommand, brisan_tool::MedianOptions},
    {"blur", brisan_tool::BlurCommand, brisan_tool::BlurOptions},
    {"convolve", brisan_tool::ConvolveCommand, brisan_tool::ConvolveOptions},
    {"diffuse", brisan_tool::DiffuseCommand, brisan_tool::DiffuseOptions},
    {"demo", brisan_tool::DemoCommand, nullptr},
    {"info", brisan_tool::InfoCommand, nullptr},
};

// Runs one command on its arguments, turning what it throws into the exit
// status and one line on standard error.
int Run(const Command& command, int argc, char** argv) {
  // Set before the command starts, so the prefix is in place for whatever it does.
  brisan_tool::WarningPrefix() = std::string("brisan ") + command.name;
  try {
    if (command.options == nullptr) return command.run(argc, argv);
    // This also serves the plain one-input call: without an output option RunOnEachInput passes
    // the arguments on unchanged.
    return brisan_tool::RunOnEachInput(command.name, command.options(), command.run, argc, argv);
  } catch (const brisan_tool::InputError& error) {
    // The message already names the file or folder at fault, so the pointer to --help is kept for
    // UsageError. Both give the same exit status.
    std::fprintf(stderr, "brisan %s: %s\n", command.name, error.what());
    return brisan_tool::kExitUsage;
  } catch (const brisan_tool::UsageError& error) {
    std::fprintf(stderr, "brisan %s: %s (see 'brisan %s --help')\n", command.name, error.what(), command.name);
    return brisan_tool::kExitUsage;
  } catch (const brisan_tool::Failure& error) {
    std::fprintf(stderr, "brisan %s: %s\n", command.name, error.what());
    return brisan_tool::kExitFailure;
  } catch (const std::bad_alloc&) {
    // std::bad_alloc derives from std::exception, so this handler has to stand before the general
    // one.
    std::fprintf(stderr, "brisan %s: out of memory\n", command.name);
    return brisan_tool::kExitFailure;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "brisan %s: %s\n", command.name, error.what());
    return brisan_tool::kExitFailure;
  }
}

// Names match exactly, with no abbreviations; an unknown name gives null, which both callers test
// before use.
const Command* FindCommand(const std::string& name) {
  for (const Command& command : kCommands)
    if (name == command.name) return &command;
  return nullptr;
}

int UnknownCommand(const std::string& name) {
  std::fprintf(stderr, "brisan: unknown command '%s' (see 'brisan --help')\n", name.c_str());
  return brisan_tool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    // Calling without a command is an error, so the text goes to standard error with the usage
    // status; the same text on request goes to standard output with success.
    std::fputs(kUsage, stderr);
    return brisan_tool::kExitUsage;
  }
  const std::string name = argv[1];
  // "help" alone falls through to the general overview below, and words after the command's name
  // are ignored.
  if (name == "help" && argc >= 3) {
    // 'brisan help COMMAND' is 'brisan COMMAND --help'.
    const Command* command = FindCommand(argv[2]);
    if (command == nullptr) return UnknownCommand(argv[2]);
    char help[] = "--help";
    // Commands take mutable char pointers, hence the array instead of a literal. The closing null
    // mirrors argv and is not counted in the 1 passed on.
    char* arguments[] = {help, nullptr};
    return Run(*command, 1, arguments);
  }
  if (name == "-h" || name == "--help" || name == "help") {
    std::fputs(kUsage, stdout);
    return brisan_tool::kExitSuccess;
  }
  if (name == "--version") {
    std::printf("brisan %s\n", BRISAN_TOOL_VERSION);
    return brisan_tool::kExitSuccess;
  }
  const Command* command = FindCommand(name);
  if (command == nullptr) return UnknownCommand(name);
  // Commands get what follows their own name: for "brisan median --radius 3 a.png b.png" argc is
  // 6, and the command sees 4 arguments starting at "--radius". CommandLine relies on this by
  // reading from index 0.
  return Run(*command, argc - 2, argv + 2);
}
