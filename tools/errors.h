// The two kinds of error the tool reports, by exit code: bad usage or input
// (2) and failure (1). Messages are one line, without the program name.
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace brisan_tool {

constexpr int kExitSuccess = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// A command line, an option value or an input file the tool cannot use.
struct UsageError : std::runtime_error {
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
};

// A file the tool cannot use (the input, the output's place, the module):
// reported like a UsageError, but without pointing at the command's help.
struct InputError : UsageError {
  explicit InputError(const std::string& message) : UsageError(message) {}
};

// Something that went wrong although the request was sound: the module, the
// file system, memory.
struct Failure : std::runtime_error {
  explicit Failure(const std::string& message) : std::runtime_error(message) {}
};

// Warnings: something the user should know that does not stop the work,
// one line each on standard error, "brisan COMMAND: warning: ...".
inline std::string& WarningPrefix() {
  static std::string prefix = "brisan";
  return prefix;
}
inline void Warn(const std::string& message) {
  std::fprintf(stderr, "%s: warning: %s\n", WarningPrefix().c_str(), message.c_str());
}

}  // namespace brisan_tool
