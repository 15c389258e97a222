// A small command-line parser: options as "--name value" or "--name=value",
// flags as "--name", and positional arguments; "--" ends the options. Any
// other argument that starts with '-' (but "-h" and "-" itself) is an
// unknown option.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace brisan_tool {

struct OptionSpec {
  std::string name;  // without the dashes
  bool takesValue;
};

class CommandLine {
 public:
  // Throws UsageError for an unknown option, a missing value or a wrong
  // number of positional arguments (unless --help was given).
  CommandLine(const std::string& command, const std::vector<OptionSpec>& options, int argc, char** argv,
              size_t minPositional, size_t maxPositional);

  bool helpRequested() const { return help_; }
  bool Has(const std::string& name) const { return values_.count(name) != 0; }
  std::string Value(const std::string& name) const { return values_.at(name); }
  const std::vector<std::string>& positional() const { return positional_; }

  // Typed values, checked against their range; a UsageError names the option.
  long Integer(const std::string& name, long fallback, long low, long high) const;
  double Real(const std::string& name, double fallback, double low, double high, bool lowOpen = false) const;

 private:
  std::string command_;
  bool help_ = false;
  std::map<std::string, std::string> values_;
  std::vector<std::string> positional_;
};

}  // namespace brisan_tool
