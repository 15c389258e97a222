// Output files: checked before any work, written whole or not at all.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brisan_tool {

// Writes through a temporary file in the same folder, renamed over `path`
// once complete, so `path` is either untouched or whole.
void WriteFileAtomically(const std::string& path, const std::vector<uint8_t>& bytes);

// Checks before any work that `path` can be written: its folder exists and is writable, it is not a folder, and it is not the
// file `input`.
void CheckOutputPath(const std::string& path, const std::string& input);

}  // namespace brisan_tool
