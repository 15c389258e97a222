// What a module file says about itself without being run: the kind of file,
// and for a Windows build its export names and resources (version
// information, the property list, the string table), read straight from the
// PE file, since a Windows library cannot be loaded here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brisan_tool {

struct WindowsModuleFacts {
  std::string machine;                  // "x86-64"
  std::string exportedName;             // the export directory's library name
  std::vector<std::string> exports;     // exported names
  std::vector<std::string> resources;   // "type/name/language (size bytes)"
  std::string fileVersion;              // from the fixed version record, "26.8.0.1"
  std::string productVersion;
  std::vector<std::pair<std::string, std::string>> versionStrings;  // StringFileInfo
  std::vector<std::pair<int, std::string>> strings;                 // string table
  std::string propertyList;             // the JSON_MDEF resource
};

// nullopt when the bytes are not a PE file; a PE file whose tables are
// broken gives what could be read.
std::optional<WindowsModuleFacts> ReadWindowsModule(const std::vector<uint8_t>& bytes);

// "ELF 64-bit shared object, x86-64", "PE32+ DLL, x86-64", or "not a library".
std::string DescribeLibraryFile(const std::vector<uint8_t>& bytes);

}  // namespace brisan_tool
