#include "tools/file_format.h"

#include <cstring>

#include "tools/errors.h"
#include "tools/tiff_image.h"

namespace brisan_tool {

namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Extension(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  const size_t dot = path.find_last_of('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return Lower(path.substr(dot));
}

}  // namespace

std::optional<FileFormat> DetectFormat(const std::vector<uint8_t>& bytes) {
  static const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (bytes.size() >= 8 && std::memcmp(bytes.data(), kPngSignature, 8) == 0) return FileFormat::kPng;
  const bool tiff = bytes.size() >= 4 && ((bytes[0] == 'I' && bytes[1] == 'I' && bytes[2] == 42 && bytes[3] == 0) ||
                                          (bytes[0] == 'M' && bytes[1] == 'M' && bytes[2] == 0 && bytes[3] == 42));
  if (tiff) return FileFormat::kTiff;
  if (bytes.size() >= 3 && bytes[0] == 0xFF && bytes[1] == 0xD8 && bytes[2] == 0xFF) return FileFormat::kJpeg;
  return std::nullopt;
}

FileFormat OutputFormatFor(const std::string& path) {
  const std::string extension = Extension(path);
  if (extension == ".png") return FileFormat::kPng;
  if (extension == ".jpg" || extension == ".jpeg") return FileFormat::kJpeg;
  if (extension == ".tif" || extension == ".tiff") {
    if (!TiffSupported()) throw InputError(path + ": " + TiffUnavailableReason());
    return FileFormat::kTiff;
  }
  throw InputError(path + ": unsupported output format '" + (extension.empty() ? "(none)" : extension) +
                   "' (use .png, .jpg, .jpeg, .tif or .tiff)");
}

FileFormat FormatNamed(const std::string& name) {
  const std::string lower = Lower(name);
  if (lower == "png") return FileFormat::kPng;
  if (lower == "jpeg" || lower == "jpg") return FileFormat::kJpeg;
  if (lower == "tiff" || lower == "tif") {
    if (!TiffSupported()) throw InputError(TiffUnavailableReason());
    return FileFormat::kTiff;
  }
  throw UsageError("--format must be png, jpeg or tiff, not '" + name + "'");
}

const char* FormatExtension(FileFormat format) {
  switch (format) {
    case FileFormat::kPng: return ".png";
    case FileFormat::kTiff: return ".tif";
    case FileFormat::kJpeg: return ".jpg";
  }
  return "";
}

}  // namespace brisan_tool
