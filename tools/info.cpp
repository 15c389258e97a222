// brisan info: what the module file is, what it says about itself, and what
// its startup installs in the stand-in host.
#include <sys/stat.h>

#include <cstdarg>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include "host/host_slots.h"
#include "tools/cli.h"
#include "tools/commands.h"
#include "tools/errors.h"
#include "tools/module_files.h"
#include "tools/module_host.h"

namespace brisan_tool {

namespace {

const char* const kInfoHelp =
    "usage: brisan info [--module PATH]\n"
    "\n"
    "Shows what the module is and what its startup does: the kind of file; for a\n"
    "Windows build (Brisan.7QX) its exports, version information, string table and\n"
    "property list, read from the file's resources; for a library this system can\n"
    "load, the status PluginMain reports on startup, the host calls it makes, every\n"
    "slot it changes in the host's tables, and the code path its routines take.\n"
    "\n"
    "  --module PATH    the module (default: the Brisan.so built with this tool)\n"
    "  -h, --help       this help\n";

// The report is printed whole once everything is known, so that a module
// that fails to load gives only its error.
std::string report;

// One call adds at most 1023 characters, because vsnprintf cuts longer text to fit the buffer and
// still ends it with a zero. PrintWrapped stays clear of that limit for long texts by calling this
// once per word. The format attribute lets the compiler check the arguments against the format
// string.
__attribute__((format(printf, 1, 2))) void Say(const char* format, ...) {
  char text[1024];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(text, sizeof text, format, arguments);
  va_end(arguments);
  report += text;
}

// Takes the key's four bytes from the highest down, so 0x41424344 becomes "ABCD". The bytes are
// copied as they are, printable or not.
std::string SuiteName(uint32_t key) {
  std::string name;
  for (int shift = 24; shift >= 0; shift -= 8) name += char((key >> shift) & 0xFF);
  return name;
}

// Slot numbers count from 0 within a suite, so the suite is compared first. Pairs without an entry
// give "?", which the installed list prints as it stands; a slot needs a case here to be shown by
// name.
const char* SlotName(uint32_t suite, int slot) {
  namespace s = brisan::suite;
  if (suite == s::kFilt) {
    namespace f = brisan::filt_slot;
    switch (slot) {
      case f::kMedian8: return "Median8";
      case f::kMedian16: return "Median16";
      case f::kConvolve16: return "Convolve16";
      case f::kRangeBlurFloat: return "RangeBlurFloat";
      case f::kRangeBlur16: return "RangeBlur16";
      case f::kDiffuseFloat: return "DiffuseFloat";
    }
  }
  if (suite == s::kCore && slot == brisan::core_slot::kPassThrough) return "CorePassThrough";
  return "?";
}

// Arguments are read only after checking how many were recorded, and a missing one is shown as 0.
// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new CallKind; without a case it falls to the final "?".
std::string DescribeCall(const hostsim::HostCall& call) {
  const auto& a = call.args;
  switch (call.kind) {
    case hostsim::CallKind::kBlockCopy:
      return "memo slot 0, block copy of " + std::to_string(a.size() > 2 ? a[2] : 0) + " bytes";
    case hostsim::CallKind::kAcquireSuite:
      return "core slot 5, acquire suite '" + SuiteName(uint32_t(a.size() > 1 ? a[1] : 0)) + "'";
    case hostsim::CallKind::kRectangleCopy: return "memo slot 1, rectangle copy";
    case hostsim::CallKind::kFill: return "memo slot 3, fill";
    case hostsim::CallKind::kRoutineStart: return "core slot 0";
    case hostsim::CallKind::kStepHook: return "core slot 1";
    case hostsim::CallKind::kPassThrough: return "core slot 3 (the host's own)";
    case hostsim::CallKind::kRowHook: return "core slot 8";
  }
  return "?";
}

// Puts the label in a 12-column field, then lays the text out word by word, starting a new line
// when a space and the next word would pass column 80. At column 74 a five-letter word still fits
// (74 + 1 + 5 = 80); at 75 it moves down. The column > 12 test keeps the first word of a line
// where it is, so a word longer than 68 characters is not split and overruns.
void PrintWrapped(const char* label, const std::string& text) {
  Say("%-12s", label);
  size_t column = 12, start = 0;
  while (start < text.size()) {
    size_t end = text.find(' ', start);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(start, end - start);
    if (column > 12 && column + 1 + word.size() > 80) {
      Say("\n%12s", "");
      column = 12;
    } else if (column > 12) {
      Say(" ");
      ++column;
    }
    Say("%s", word.c_str());
    column += word.size();
    start = end + 1;
  }
  Say("\n");
}

void PrintWindowsFacts(const WindowsModuleFacts& facts) {
  std::string exports;
  for (const std::string& name : facts.exports) exports += (exports.empty() ? "" : ", ") + name;
  PrintWrapped("exports", (exports.empty() ? "none" : exports) + (facts.exportedName.empty() ? "" : " (library name " +
                                                                      facts.exportedName + ")"));
  PrintWrapped("version", facts.fileVersion.empty() ? "no version information"
                                                    : "file " + facts.fileVersion + ", product " + facts.productVersion);
  for (const auto& [key, value] : facts.versionStrings) Say("%12s%s: %s\n", "", key.c_str(), value.c_str());
  for (const auto& [id, text] : facts.strings) {
    std::string shown = text;
    // Each string has to stay on one report line, so its line breaks are shown as bars, in a copy
    // that leaves the facts unchanged.
    for (char& c : shown)
      if (c == '\n') c = '|';
    Say("%-12s%d: %s\n", id == facts.strings.front().first ? "strings" : "", id, shown.c_str());
  }
  Say("%-12s%zu:", "resources", facts.resources.size());
  for (const std::string& resource : facts.resources) Say("\n%12s%s", "", resource.c_str());
  Say("\n");
  if (facts.propertyList.empty()) {
    Say("%-12snone\n", "properties");
  } else {
    Say("%-12s(JSON_MDEF)\n", "properties");
    std::string text = facts.propertyList;
    size_t start = 0;
    // Splits at line feeds and drops a carriage return before them, so both line-ending styles
    // print alike. A last line without a line feed is still printed, while a final line feed adds
    // no empty line, because start then equals the size.
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(start, end - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      for (size_t tab; (tab = line.find('\t')) != std::string::npos;) line.replace(tab, 1, "  ");
      Say("%12s%s\n", "", line.c_str());
      start = end + 1;
    }
  }
}

// Asks the processor, not the module. AVX2 is tested first so that it wins where both are present,
// and scalar is left when neither is.
std::string ProcessorPaths() {
  __builtin_cpu_init();
  const bool sse2 = __builtin_cpu_supports("sse2");
  const bool avx2 = __builtin_cpu_supports("avx2");
  const char* path = avx2 ? "avx2" : (sse2 ? "sse2" : "scalar");
  return std::string(path) + ". The routines choose their path from the processor's features (this one " +
         (avx2 ? "has SSE2 and AVX2" : (sse2 ? "has SSE2 but not AVX2" : "has neither SSE2 nor AVX2")) +
         ") and take the best it has; the module does not report its choice, so this is the tool's own detection.";
}

}  // namespace

// Two routes share the start of the report. A 64-bit Windows DLL is described from its bytes, and
// the command returns before a ModuleHost is made; other files go on to be loaded and compared
// with fresh host tables. Each route prints the gathered report just before returning, so an
// exception thrown earlier leaves standard output empty.
int InfoCommand(int argc, char** argv) {
  const CommandLine line("info", {{"module", true}}, argc, argv, 0, 0);
  // The comma operator prints the help first and then yields the exit code.
  if (line.helpRequested()) return std::fputs(kInfoHelp, stdout), kExitSuccess;
  const std::string path = line.Has("module") ? line.Value("module") : DefaultModulePath();
  std::ifstream file(path, std::ios::binary);
  struct stat status {};
  // On Linux a folder can be opened as a stream, so a good stream alone is not enough; the S_ISREG
  // test turns folders and devices away.
  if (!file || stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode))
    throw InputError("module " + path + ": cannot be read");
  const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  Say("%-12s%s\n", "module", path.c_str());
  Say("%-12s%s, %zu bytes\n", "file", DescribeLibraryFile(bytes).c_str(), bytes.size());

  if (const auto facts = ReadWindowsModule(bytes)) {
    PrintWindowsFacts(*facts);
    PrintWrapped("startup", "not run: a Windows library cannot be loaded on this system (its tests run it under "
                            "Wine: ctest --preset windows).");
    std::fputs(report.c_str(), stdout);
    return kExitSuccess;
  }
  PrintWrapped("resources", std::string("none. The version information (") + BRISAN_TOOL_VERSION +
                                " in the source tree this tool was built from) and the property list "
                            "are Windows resources of Brisan.7QX; a Linux library carries no resources, so they "
                            "cannot be read from this file. 'brisan info --module PATH/Brisan.7QX' reads them from "
                            "the Windows build.");

  // The status, calls, tables and slot descriptions below all come from this object, so it has to
  // stay alive until the loop over the slots is done.
  ModuleHost module(path, /*recordStartup=*/true);
  const auto calls = module.host().recorder().Calls();
  Say("%-12sPluginMain(1, suites) reported %d; %zu host call%s\n", "startup", module.startupStatus(),
              calls.size(), calls.size() == 1 ? "" : "s");
  for (const auto& call : calls) Say("%12s%s\n", "", DescribeCall(call).c_str());

  // What startup installed is found by comparison: a slot is listed when its value differs from a
  // fresh host's, so one rewritten with the same value does not appear. The lookup needs each
  // suite of the second snapshot to be in the first, with as many slots.
  const hostsim::Host::TablesSnapshot before = hostsim::Host::FreshTables();
  const hostsim::Host::TablesSnapshot after = module.host().Tables();
  int changed = 0;
  size_t total = 0;
  for (const auto& [key, slots] : after) {
    total += slots.size();
    for (size_t slot = 0; slot < slots.size(); ++slot) {
      if (slots[slot] == before.at(key)[slot]) continue;
      Say("%-12s%s slot %3zu  %-16s %s\n", changed == 0 ? "installed" : "", SuiteName(key).c_str(), slot,
                  SlotName(key, int(slot)), module.Describe(slots[slot]).c_str());
      ++changed;
    }
  }
  if (changed == 0) Say("%-12snothing\n", "installed");
  // The slot total is summed from the snapshot, but the number of suites is fixed text, to be
  // edited if the host's suites change.
  Say("%12s(%d of the %zu slots of the eight suites changed)\n", "", changed, total);
  PrintWrapped("code path", ProcessorPaths());
  std::fputs(report.c_str(), stdout);
  return kExitSuccess;
}

}  // namespace brisan_tool
