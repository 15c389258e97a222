/*
 * Sorts arguments into a map of option values and a list of positional ones, then converts values
 * on request. The constructor does the syntax check and throws UsageError at the first problem.
 * Numbers stay text until Integer or Real is called, so a malformed one surfaces there. When an
 * option is absent, both return the fallback without checking it against the range.
 */
#include "tools/cli.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tools/errors.h"

namespace brisan_tool {

// Options and files may be mixed in any order, and an option given twice keeps its last value.
CommandLine::CommandLine(const std::string& command, const std::vector<OptionSpec>& options, int argc, char** argv,
                         size_t minPositional, size_t maxPositional)
    : command_(command) {
  bool optionsEnded = false;
  for (int i = 0; i < argc; ++i) {
    const std::string argument = argv[i];
    if (optionsEnded || argument.size() < 2 || argument[0] != '-') {
      positional_.push_back(argument);
      continue;
    }
    // Options have long names only ("-h" aside); a file name that starts
    // with '-' follows "--".
    if (argument[1] != '-' && argument != "-h")
      throw UsageError("unknown option '" + argument.substr(0, argument.find('=')) + "'");
    if (argument == "--") {
      optionsEnded = true;
      continue;
    }
    if (argument == "-h" || argument == "--help") {
      help_ = true;
      continue;
    }
    const size_t equals = argument.find('=');
    // In "--radius=3" the '=' is at index 8, so the name is the 6 characters from index 2.
    const std::string name = argument.substr(2, equals == std::string::npos ? std::string::npos : equals - 2);
    const OptionSpec* spec = nullptr;
    for (const OptionSpec& option : options)
      if (option.name == name) spec = &option;
    if (spec == nullptr) throw UsageError("unknown option '--" + name + "'");
    if (!spec->takesValue) {
      if (equals != std::string::npos) throw UsageError("option '--" + name + "' takes no value");
      values_[name] = "";
      continue;
    }
    if (equals != std::string::npos) {
      values_[name] = argument.substr(equals + 1);
    } else {
      if (i + 1 >= argc) throw UsageError("option '--" + name + "' needs a value");
      // The next argument is taken whatever it looks like, so "--threshold -5" yields "-5" and
      // leaves the range check to refuse it.
      values_[name] = argv[++i];
    }
  }
  // Help waives the count of files, but an unknown option anywhere on the line has already thrown.
  if (help_) return;
  if (positional_.size() < minPositional || positional_.size() > maxPositional) {
    if (positional_.size() > maxPositional)
      throw UsageError("unexpected argument '" + positional_[maxPositional] + "'");
    throw UsageError(minPositional == 2 ? "needs an input and an output file" : "missing argument");
  }
}

long CommandLine::Integer(const std::string& name, long fallback, long low, long high) const {
  if (!Has(name)) return fallback;
  const std::string text = Value(name);
  // strtol reports overflow through errno and does not clear it on success, so an old error would
  // spoil the test below.
  errno = 0;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (text.empty() || *end != '\0' || errno != 0 || value < low || value > high)
    throw UsageError("--" + name + " must be an integer from " + std::to_string(low) + " to " + std::to_string(high) +
                     ", not '" + text + "'");
  return value;
}

double CommandLine::Real(const std::string& name, double fallback, double low, double high, bool lowOpen) const {
  if (!Has(name)) return fallback;
  const std::string text = Value(name);
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // The negated comparisons make NaN count as out of range.
  const bool belowRange = lowOpen ? !(value > low) : !(value >= low);
  if (text.empty() || *end != '\0' || !std::isfinite(value) || belowRange || value > high) {
    char range[96];
    if (lowOpen)
      std::snprintf(range, sizeof range, "above %g and at most %g", low, high);
    else
      std::snprintf(range, sizeof range, "from %g to %g", low, high);
    throw UsageError("--" + name + " must be a number " + range + ", not '" + text + "'");
  }
  return value;
}

}  // namespace brisan_tool
