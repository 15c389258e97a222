// One zlib stream from bands deflated on several threads. Each band is
// compressed on its own by libdeflate, several times faster than zlib at a
// like size; every band but the last then has its final-block flag cleared
// and an empty stored block appended, so that it ends on a byte boundary and
// the next band's blocks follow as the stream's next ones. The checksum is
// combined from the bands'. Bands share no dictionary: each costs a little
// size at its start, so bands are large.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brisan_tool {

class Progress;

struct DeflateSettings {
  int threads = 1;
  int level = 5;                       // libdeflate's, 1 to 12
  size_t bandBytes = size_t(2) << 20;  // input bytes per band (the last may be shorter)
  Progress* progress = nullptr;        // advanced by bands
};

// The zlib stream of `data`, in pieces to be written one after the other:
// the two-byte header, one piece per band, the four-byte checksum.
std::vector<std::vector<uint8_t>> DeflateInBands(const uint8_t* data, size_t size, const DeflateSettings& settings);

// Where a raw deflate stream's final block starts and where it ends, in bits
// from the start; false if the stream is not a well-formed one. `data` must
// be readable for 8 bytes past `size`.
bool FindFinalBlock(const uint8_t* data, size_t size, size_t& headerBit, size_t& endBit);

}  // namespace brisan_tool
