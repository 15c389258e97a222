/*
 * Turns one buffer into a zlib stream by compressing bands in parallel and joining them at bit
 * level. DeflateInBands gives each band to DeflateBand, which has libdeflate make a complete
 * stream of it and, unless the band is the last, asks FindFinalBlock where that stream's last
 * block begins and ends. The walk reads through BitReader and Huffman only to keep its position;
 * no data is rebuilt. Bands write to separate slots, so the order in which threads finish does not
 * matter.
 */
#include "tools/deflate_bands.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "tools/errors.h"
#include "tools/parallel.h"

namespace brisan_tool {

namespace {

constexpr size_t kSlack = 8;  // bytes readable past a stream's end

// Bits of a deflate stream, least significant first.
struct BitReader {
  const uint8_t* data;
  size_t size;
  size_t at = 0;  // in bits

  // The next bits; what lies past the readable 8 bytes beyond the stream
  // (a damaged stream can send the position there) reads as zeros.
  uint64_t Peek() const {
    // The bytes are copied as they lie, so this relies on a little-endian machine: the first byte
    // becomes the lowest, and the shift then brings the bit at the current position down to bit 0.
    uint64_t word = 0;
    const size_t byte = at >> 3, readable = size + 8;
    if (byte < readable) std::memcpy(&word, data + byte, std::min<size_t>(8, readable - byte));
    return word >> (at & 7);  // at least 57 valid bits
  }
  uint32_t Take(int count) {
    const uint32_t value = uint32_t(Peek() & ((uint64_t(1) << count) - 1));
    at += size_t(count);
    return value;
  }
  // A position equal to the size is allowed, since a stream may use its very last bit.
  bool Overrun() const { return at > size * 8; }
};

// A canonical Huffman code: a table for codes of up to kFastBits, and the
// code counts by length for the longer ones, read a bit at a time.
struct Huffman {
  static constexpr int kFastBits = 10;
  uint16_t fast[1 << kFastBits];  // symbol << 4 | length, 0 for longer codes
  uint16_t counts[16];
  uint16_t symbols[320];

  // Sorts the symbols by code length, then by value, and fills the fast table from that order.
  // Codes that leave patterns unused are accepted; the fixed distance code needs this, as its 30
  // codes of 5 bits leave 2 of the 32 patterns free.
  bool Build(const uint8_t* lengths, int n) {
    std::fill(std::begin(counts), std::end(counts), 0);
    std::fill(std::begin(fast), std::end(fast), 0);
    for (int s = 0; s < n; ++s) ++counts[lengths[s]];
    // The number of codes still free: it doubles with each added bit and drops by the codes used
    // at that length. Three codes of length 1 give 2 - 3 = -1 and are refused.
    int left = 1;
    for (int length = 1; length < 16; ++length) {
      left = left * 2 - counts[length];
      if (left < 0) return false;  // over-subscribed
    }
    uint16_t offsets[16];
    offsets[1] = 0;
    for (int length = 1; length < 15; ++length) offsets[length + 1] = uint16_t(offsets[length] + counts[length]);
    for (int s = 0; s < n; ++s)
      if (lengths[s] != 0) symbols[offsets[lengths[s]]++] = uint16_t(s);
    // Canonical codes, shortest first; each fills the table entries whose
    // low bits are its bits in stream order.
    uint32_t code = 0;
    int index = 0;
    for (int length = 1; length <= kFastBits; ++length) {
      for (int k = 0; k < counts[length]; ++k, ++code, ++index) {
        uint32_t reversed = 0;
        // A code is sent highest bit first but read into the lowest bit first, so it is mirrored.
        // Code 110 of length 3 becomes 011 and fills entries 3, 11, 19 and so on, 128 in all,
        // whatever the seven bits after it are.
        for (int b = 0; b < length; ++b) reversed |= ((code >> b) & 1) << (length - 1 - b);
        for (uint32_t entry = reversed; entry < (1u << kFastBits); entry += 1u << length)
          fast[entry] = uint16_t(symbols[index] << 4 | length);
      }
      code <<= 1;
    }
    return true;
  }

  // The next symbol, or -1 for a code that is not in the table.
  int Decode(BitReader& bits) const {
    const uint16_t entry = fast[bits.Peek() & ((1u << kFastBits) - 1)];
    if (entry != 0) {
      bits.at += entry & 15;
      return entry >> 4;
    }
    // Longer codes and unused patterns start again from the first bit, as nothing has been
    // consumed yet. At each length, first is the lowest code of that length and index the place of
    // its symbol in the sorted list.
    int code = 0, first = 0, index = 0;
    for (int length = 1; length < 16; ++length) {
      code |= int(bits.Take(1));
      const int count = counts[length];
      if (code - count < first) return symbols[index + (code - first)];
      index += count;
      first = (first + count) << 1;
      code <<= 1;
    }
    return -1;
  }
};

constexpr uint8_t kLengthExtraBits[29] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                          2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr uint8_t kDistanceExtraBits[30] = {0, 0, 0, 0, 1, 1, 2, 2,  3,  3,  4,  4,  5,  5,  6,
                                            6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Reads the code lengths at the head of a dynamic block and builds both tables from them. The
// lengths are themselves Huffman coded, by a small code whose own 3-bit lengths come first, in the
// order of kOrder; those not sent stay 0.
bool ReadDynamicCodes(BitReader& bits, Huffman& literals, Huffman& distances) {
  static const uint8_t kOrder[19] = {16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15};
  const int literalCount = int(bits.Take(5)) + 257, distanceCount = int(bits.Take(5)) + 1;
  const int lengthCodeCount = int(bits.Take(4)) + 4;
  if (literalCount > 286 || distanceCount > 30) return false;
  uint8_t lengths[320] = {};
  for (int i = 0; i < lengthCodeCount; ++i) lengths[kOrder[i]] = uint8_t(bits.Take(3));
  Huffman lengthCode;
  if (!lengthCode.Build(lengths, 19)) return false;
  std::fill(std::begin(lengths), std::end(lengths), 0);
  // Literal and distance lengths form one sequence, because a repeat may run from the first set
  // into the second. With at most 286 + 30 = 316 entries it fits the array.
  for (int i = 0; i < literalCount + distanceCount;) {
    const int symbol = lengthCode.Decode(bits);
    if (symbol < 0 || bits.Overrun()) return false;
    if (symbol < 16) {
      lengths[i++] = uint8_t(symbol);
      continue;
    }
    int repeat = 0;
    uint8_t value = 0;
    if (symbol == 16) {
      if (i == 0) return false;
      value = lengths[i - 1];
      repeat = 3 + int(bits.Take(2));
    } else if (symbol == 17) {
      repeat = 3 + int(bits.Take(3));
    } else {
      repeat = 11 + int(bits.Take(7));
    }
    if (i + repeat > literalCount + distanceCount) return false;
    while (repeat-- > 0) lengths[i++] = value;
  }
  // Symbol 256 ends a block, so a code without it could never finish one.
  if (lengths[256] == 0) return false;
  return literals.Build(lengths, literalCount) && distances.Build(lengths + literalCount, distanceCount);
}

// Built on the first call and then only read. Initialisation of a local static is thread-safe,
// which matters because bands are walked on several threads.
const Huffman* FixedCodes() {
  static const auto codes = [] {
    auto both = std::make_unique<Huffman[]>(2);
    uint8_t lengths[288];
    for (int s = 0; s < 288; ++s) lengths[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
    both[0].Build(lengths, 288);
    std::fill(lengths, lengths + 30, 5);
    both[1].Build(lengths, 30);
    return both;
  }();
  return codes.get();
}

struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

std::vector<uint8_t> DeflateBand(const uint8_t* data, size_t begin, size_t end, bool last, int level) {
  std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(level));
  if (!compressor) throw Failure("compression failed: out of memory");
  // The zero-filled extra bytes let FindFinalBlock read past the stream's end, as it requires.
  std::vector<uint8_t> out(libdeflate_deflate_compress_bound(compressor.get(), end - begin) + kSlack + 8, 0);
  const size_t size = libdeflate_deflate_compress(compressor.get(), data + begin, end - begin, out.data(), out.size());
  if (size == 0) throw Failure("compression failed: libdeflate");
  if (last) {
    out.resize(size);
    return out;
  }
  size_t headerBit = 0, endBit = 0;
  if (!FindFinalBlock(out.data(), size, headerBit, endBit))
    throw Failure("compression failed: a band's deflate blocks could not be walked");
  // Not final any more; then an empty stored block: three zero bits, zeros
  // to the byte boundary, length 0 and its complement.
  out[headerBit >> 3] = uint8_t(out[headerBit >> 3] & ~(1u << (headerBit & 7)));
  // With endBit 13, bytes is 2: byte 1 keeps its low 5 bits and its upper 3 become the block
  // header. With endBit 14 the header spills over, so bytes is 3 and the loop clears byte 2.
  const size_t bytes = (endBit + 3 + 7) / 8;
  out[endBit >> 3] = uint8_t(out[endBit >> 3] & ((1u << (endBit & 7)) - 1));
  for (size_t i = (endBit >> 3) + 1; i < bytes; ++i) out[i] = 0;
  out.resize(bytes);
  out.insert(out.end(), {0x00, 0x00, 0xFF, 0xFF});
  return out;
}

}  // namespace

// Walks the blocks from the start, since a block's end is known only by decoding it. The two
// outputs are set only on success.
bool FindFinalBlock(const uint8_t* data, size_t size, size_t& headerBit, size_t& endBit) {
  BitReader bits{data, size};
  Huffman dynamic[2];
  for (;;) {
    const size_t header = bits.at;
    const bool final = bits.Take(1) != 0;
    const uint32_t type = bits.Take(2);
    if (type == 0) {
      // A stored block's length field starts on a byte boundary: position 3 moves to 8, while 8
      // stays.
      bits.at = (bits.at + 7) & ~size_t(7);
      if (bits.Overrun()) return false;
      const uint32_t length = bits.Take(16), complement = bits.Take(16);
      if (length != (~complement & 0xFFFF)) return false;
      bits.at += size_t(length) * 8;
    } else if (type == 1 || type == 2) {
      if (type == 2 && !ReadDynamicCodes(bits, dynamic[0], dynamic[1])) return false;
      const Huffman& literals = type == 1 ? FixedCodes()[0] : dynamic[0];
      const Huffman& distances = type == 1 ? FixedCodes()[1] : dynamic[1];
      for (;;) {
        // Past the end the reader supplies zeros, which can go on decoding as symbols, so this
        // test is what stops a damaged stream.
        if (bits.Overrun()) return false;
        const int symbol = literals.Decode(bits);
        if (symbol < 0 || symbol > 285) return false;
        if (symbol < 256) continue;
        if (symbol == 256) break;
        bits.at += kLengthExtraBits[symbol - 257];
        const int distance = distances.Decode(bits);
        if (distance < 0 || distance > 29) return false;
        bits.at += kDistanceExtraBits[distance];
      }
    } else {
      return false;
    }
    if (bits.Overrun()) return false;
    if (final) {
      headerBit = header;
      endBit = bits.at;
      return true;
    }
  }
}

std::vector<std::vector<uint8_t>> DeflateInBands(const uint8_t* data, size_t size, const DeflateSettings& settings) {
  const size_t bandBytes = std::max<size_t>(settings.bandBytes, 1);
  // Rounds up, so 5 MiB in bands of 2 MiB makes 3 bands, the last of 1 MiB. Empty input still gets
  // one band, because the stream needs a final block.
  const size_t bands = std::max<size_t>(1, (size + bandBytes - 1) / bandBytes);
  std::vector<std::vector<uint8_t>> pieces(bands + 2);
  std::vector<uint32_t> checksums(bands);
  if (settings.progress) settings.progress->SetTotal(bands);
  ParallelFor(
      bands, settings.threads,
      [&](size_t band) {
        const size_t begin = band * bandBytes, end = std::min(size, begin + bandBytes);
        pieces[band + 1] = DeflateBand(data, begin, end, band + 1 == bands, settings.level);
        checksums[band] = libdeflate_adler32(1, data + begin, end - begin);
      },
      settings.progress);
  // Each band's checksum starts from 1, as for a stream of its own. Combining them needs the
  // length of the band being added, which for the last one may be shorter than bandBytes.
  uLong adler = checksums[0];
  for (size_t band = 1; band < bands; ++band)
    adler = adler32_combine(adler, checksums[band], z_off_t(std::min(size, (band + 1) * bandBytes) - band * bandBytes));
  // The zlib header: deflate with a 32 KiB window, the level hint zlib would
  // give, and the check bits that make it a multiple of 31.
  const int hint = settings.level < 2 ? 0 : settings.level < 6 ? 1 : settings.level == 6 ? 2 : 3;
  // Level 5 gives hint 1, so the sum is 30720 + 64 = 30784, which leaves 1 over a multiple of 31.
  // Then flg is 64 + 31 - 1 = 94, and 30814 is 31 times 994.
  const int cmf = 0x78, flg = (hint << 6) + 31 - ((0x78 << 8) + (hint << 6)) % 31;
  pieces.front() = {uint8_t(cmf), uint8_t(flg)};
  pieces.back() = {uint8_t(adler >> 24), uint8_t(adler >> 16), uint8_t(adler >> 8), uint8_t(adler)};
  return pieces;
}

}  // namespace brisan_tool
