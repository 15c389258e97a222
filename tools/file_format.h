// Which format a file is in: inputs by their first bytes, outputs by the
// name's extension.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brisan_tool {

enum class FileFormat { kPng, kTiff, kJpeg };

// The format whose signature the bytes start with, if any.
std::optional<FileFormat> DetectFormat(const std::vector<uint8_t>& bytes);

// The format a name asks for (".png", ".tif", ".tiff", ".jpg", ".jpeg", any
// case); a UsageError names the unsupported extension, or why TIFF is
// unavailable.
FileFormat OutputFormatFor(const std::string& path);

// The format --format names: "png", "tiff" or "tif", "jpeg" or "jpg".
FileFormat FormatNamed(const std::string& name);

const char* FormatExtension(FileFormat format);  // ".png", ".tif", ".jpg"

}  // namespace brisan_tool
