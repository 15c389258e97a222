/*
 * Translates a picture's descriptive chunks between the forms PNG and JPEG files hold. Each
 * converter copies the chunks its own format uses and rebuilds Exif and profile data from the
 * other's. PNG stores a profile as one zlib stream, JPEG as numbered uncompressed pieces, so a
 * profile is joined and compressed one way, inflated and cut up the other. What cannot be
 * translated is left out without an error.
 */
#include "tools/metadata.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <optional>

namespace brisan_tool {

namespace {

const char kExifHeader[] = "Exif\0";       // and one more zero byte: 6 bytes
const char kProfileHeader[] = "ICC_PROFILE";  // and its zero byte: 12 bytes
constexpr size_t kExifHeaderBytes = 6;
constexpr size_t kProfileHeaderBytes = 12;
// A JPEG segment holds at most 65533 bytes; a profile's pieces also carry
// the header, their number and the count.
constexpr size_t kProfilePieceBytes = 65533 - kProfileHeaderBytes - 2;

// The size is passed in because both headers contain zero bytes, at which a string comparison
// would stop.
bool StartsWith(const std::vector<uint8_t>& data, const char* prefix, size_t size) {
  return data.size() >= size && std::memcmp(data.data(), prefix, size) == 0;
}

std::optional<std::vector<uint8_t>> Inflate(const uint8_t* data, size_t size) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  std::vector<uint8_t> out;
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = uInt(size);
  int result = Z_OK;
  // Each round adds 64 KiB of room and then trims what inflate left unused, so `out` holds exactly
  // the bytes produced. A truncated stream ends the loop too: with no input left inflate returns
  // Z_BUF_ERROR, and the caller gets nullopt rather than half a profile.
  while (result == Z_OK) {
    out.resize(out.size() + 65536);
    z.next_out = out.data() + out.size() - 65536;
    z.avail_out = 65536;
    result = inflate(&z, Z_NO_FLUSH);
    out.resize(out.size() - z.avail_out);
    // A profile is a few megabytes at most: more is not one.
    if (out.size() > (size_t(64) << 20)) result = Z_DATA_ERROR;
  }
  inflateEnd(&z);
  if (result != Z_STREAM_END) return std::nullopt;
  return out;
}

std::vector<uint8_t> Deflate(const std::vector<uint8_t>& data) {
  // compressBound gives the worst-case size; compress2 then lowers `size` to the bytes written,
  // and the buffer is cut to that.
  uLongf size = compressBound(uLong(data.size()));
  std::vector<uint8_t> out(size);
  compress2(out.data(), &size, data.data(), uLong(data.size()), Z_BEST_COMPRESSION);
  out.resize(size);
  return out;
}

// The profile a PNG's iCCP chunk holds: a name, a zero, the compression
// method (0) and the zlib stream.
std::optional<std::vector<uint8_t>> ProfileOfChunk(const std::vector<uint8_t>& data) {
  const auto zero = std::find(data.begin(), data.end(), 0);
  // Both the name's closing zero and the method byte must be present before zero[1] may be read.
  if (zero == data.end() || data.end() - zero < 2 || zero[1] != 0) return std::nullopt;
  const size_t at = size_t(zero - data.begin()) + 2;
  return Inflate(data.data() + at, data.size() - at);
}

// The profile a JPEG's APP2 segments hold, joined in their order.
std::optional<std::vector<uint8_t>> ProfileOfSegments(const std::vector<FileChunk>& metadata) {
  std::map<int, const std::vector<uint8_t>*> pieces;
  int count = 0;
  for (const FileChunk& chunk : metadata)
    if (chunk.type == "APP2" && StartsWith(chunk.data, kProfileHeader, kProfileHeaderBytes) &&
        chunk.data.size() >= kProfileHeaderBytes + 2) {
      // The byte after the header is the piece's number from 1, the next one the count. The map
      // puts the pieces in order whatever their order in the file.
      pieces[chunk.data[kProfileHeaderBytes]] = &chunk.data;
      count = chunk.data[kProfileHeaderBytes + 1];
    }
  // Keys are distinct, so `count` of them running from 1 to `count` leave no gap: pieces 1 and 3
  // of 3 fail on the size.
  if (pieces.empty() || int(pieces.size()) != count || pieces.begin()->first != 1 || pieces.rbegin()->first != count)
    return std::nullopt;
  std::vector<uint8_t> profile;
  for (const auto& [number, data] : pieces)
    profile.insert(profile.end(), data->begin() + kProfileHeaderBytes + 2, data->end());
  return profile;
}

std::vector<FileChunk> ForPng(const std::vector<FileChunk>& metadata) {
  std::vector<FileChunk> out;
  bool hasProfile = false;
  for (const FileChunk& chunk : metadata) {
    // "APP1" also has four characters, like a PNG chunk type, hence the second test.
    if (chunk.type.size() == 4 && chunk.type.rfind("APP", 0) != 0) {
      out.push_back(chunk);
      hasProfile = hasProfile || chunk.type == "iCCP";
    } else if (chunk.type == "APP1" && StartsWith(chunk.data, kExifHeader, kExifHeaderBytes)) {
      out.push_back({"eXIf", std::vector<uint8_t>(chunk.data.begin() + kExifHeaderBytes, chunk.data.end())});
    }
  }
  // A profile already in PNG form wins over one built from segments.
  if (!hasProfile)
    if (const auto profile = ProfileOfSegments(metadata)) {
      std::vector<uint8_t> data = {'I', 'C', 'C', ' ', 'p', 'r', 'o', 'f', 'i', 'l', 'e', 0, 0};
      const std::vector<uint8_t> compressed = Deflate(*profile);
      data.insert(data.end(), compressed.begin(), compressed.end());
      out.insert(out.begin(), {"iCCP", std::move(data)});
    }
  return out;
}

std::vector<FileChunk> ForJpeg(const std::vector<FileChunk>& metadata) {
  std::vector<FileChunk> out;
  bool hasExif = false, hasProfile = false;
  // This pass must finish first: the flags it sets decide whether the next loop converts anything.
  for (const FileChunk& chunk : metadata)
    if (chunk.type == "APP1" || chunk.type == "APP2") {
      out.push_back(chunk);
      hasExif = hasExif || chunk.type == "APP1";
      hasProfile = hasProfile || chunk.type == "APP2";
    }
  for (const FileChunk& chunk : metadata) {
    if (chunk.type == "eXIf" && !hasExif && chunk.data.size() + kExifHeaderBytes <= 65533) {
      std::vector<uint8_t> data(kExifHeader, kExifHeader + kExifHeaderBytes);
      data.insert(data.end(), chunk.data.begin(), chunk.data.end());
      out.push_back({"APP1", std::move(data)});
    }
    if (chunk.type != "iCCP" || hasProfile) continue;
    const auto profile = ProfileOfChunk(chunk.data);
    if (!profile) continue;
    // Rounds up: 100000 bytes make two pieces, of 65519 and 34481. The number and the count are
    // single bytes, so a profile needing more than 255 pieces is dropped, as is an empty one.
    const size_t count = (profile->size() + kProfilePieceBytes - 1) / kProfilePieceBytes;
    if (count == 0 || count > 255) continue;
    for (size_t piece = 0; piece < count; ++piece) {
      std::vector<uint8_t> data(kProfileHeader, kProfileHeader + kProfileHeaderBytes);
      data.push_back(uint8_t(piece + 1));
      data.push_back(uint8_t(count));
      const size_t begin = piece * kProfilePieceBytes;
      data.insert(data.end(), profile->begin() + begin,
                  profile->begin() + std::min(profile->size(), begin + kProfilePieceBytes));
      out.push_back({"APP2", std::move(data)});
    }
  }
  return out;
}

}  // namespace

std::vector<FileChunk> MetadataFor(FileFormat format, const std::vector<FileChunk>& metadata) {
  switch (format) {
    case FileFormat::kPng: return ForPng(metadata);
    case FileFormat::kJpeg: return ForJpeg(metadata);
    case FileFormat::kTiff: return {};
  }
  return {};
}

}  // namespace brisan_tool
