// Bands deflated apart and joined: zlib inflates the joined stream back to
// the data, and the walk over a deflate stream's blocks finds the end of
// every stream libdeflate and zlib write, and refuses malformed ones.
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <zlib.h>

#include <random>
#include <string>

#include "tools/deflate_bands.h"

namespace brisan_tool_test {
namespace {

using brisan_tool::DeflateInBands;
using brisan_tool::DeflateSettings;
using brisan_tool::FindFinalBlock;

// Data of the kinds that make deflate choose stored, fixed and dynamic
// blocks: zeros, noise, repeated text, image-like ramps with noise.
std::vector<std::pair<std::string, std::vector<uint8_t>>> Samples() {
  // The fixed seed gives the same bytes on each call, so a failure named by its trace can be
  // repeated.
  std::mt19937 random(3);
  std::vector<std::pair<std::string, std::vector<uint8_t>>> samples;
  // Each size adds four samples in the order zeros, noise, text, ramps. MalformedStreamsAreRefused
  // relies on this order: index 10 is 2 * 4 + 2, the text of 1000 bytes.
  for (size_t size : {size_t(0), size_t(1), size_t(1000), size_t(300000)}) {
    std::vector<uint8_t> zeros(size, 0), noise(size), text(size), ramps(size);
    const std::string words = "the quick brown fox jumps over the lazy dog ";
    for (size_t i = 0; i < size; ++i) {
      noise[i] = uint8_t(random());
      // The step of 7/5 skips letters (positions 0, 1, 2, 4, 5, 7), and the pattern repeats after
      // 220 bytes.
      text[i] = uint8_t(words[(i * 7 / 5) % words.size()]);
      // The ramp reaches 2999 / 12 = 249 and the noise adds at most 2, so the sum of 251 stays
      // within a byte.
      ramps[i] = uint8_t((i % 3000) / 12 + random() % 3);
    }
    const std::string n = std::to_string(size);
    samples.insert(samples.end(), {{"zeros " + n, zeros}, {"noise " + n, noise}, {"text " + n, text}, {"ramps " + n, ramps}});
  }
  return samples;
}

void ExpectEndFound(const std::vector<uint8_t>& stream) {
  std::vector<uint8_t> readable = stream;
  // Eight zero bytes follow the stream in memory, but the length passed on stays the stream's own,
  // so an end found in the padding fails the size check below.
  readable.resize(stream.size() + 8, 0);
  size_t headerBit = 0, endBit = 0;
  ASSERT_TRUE(FindFinalBlock(readable.data(), stream.size(), headerBit, endBit));
  EXPECT_LT(headerBit, endBit);
  // A deflate stream may end inside a byte, so the end is rounded up: endBit 17 means 3 bytes.
  EXPECT_EQ((endBit + 7) / 8, stream.size());
}

TEST(DeflateBands, FinalBlockOfLibdeflateStreams) {
  for (const auto& [name, data] : Samples())
    for (int level = 0; level <= 12; ++level) {
      SCOPED_TRACE(name + " level " + std::to_string(level));
      libdeflate_compressor* compressor = libdeflate_alloc_compressor(level);
      // The bound leaves room for the worst case, as libdeflate returns 0 when the output does not
      // fit.
      std::vector<uint8_t> stream(libdeflate_deflate_compress_bound(compressor, data.size()));
      stream.resize(libdeflate_deflate_compress(compressor, data.data(), data.size(), stream.data(), stream.size()));
      libdeflate_free_compressor(compressor);
      ExpectEndFound(stream);
    }
}

TEST(DeflateBands, FinalBlockOfZlibStreamsWithFlushes) {
  for (const auto& [name, data] : Samples())
    for (int level : {0, 1, 6, 9}) {
      SCOPED_TRACE(name + " level " + std::to_string(level));
      z_stream z{};
      // Negative window bits make zlib write raw deflate, without the header and checksum that are
      // not part of the blocks.
      ASSERT_EQ(deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY), Z_OK);
      // deflateBound reckons with a single finishing call; the extra 64 bytes leave room for what
      // the flush adds.
      std::vector<uint8_t> stream(deflateBound(&z, uLong(data.size())) + 64);
      z.next_out = stream.data();
      z.avail_out = uInt(stream.size());
      // Half, a full flush (an empty stored block), the rest as the end.
      z.next_in = const_cast<Bytef*>(data.data());
      z.avail_in = uInt(data.size() / 2);
      deflate(&z, Z_FULL_FLUSH);
      // deflate has moved next_in past the first half, so a new count is enough. For size 1 the
      // halves are 0 and 1 bytes.
      z.avail_in = uInt(data.size() - data.size() / 2);
      ASSERT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
      stream.resize(stream.size() - z.avail_out);
      deflateEnd(&z);
      ExpectEndFound(stream);
    }
}

TEST(DeflateBands, MalformedStreamsAreRefused) {
  // A real stream of Huffman-coded blocks, cut short.
  const std::vector<uint8_t> text = Samples()[10].second;
  libdeflate_compressor* compressor = libdeflate_alloc_compressor(6);
  std::vector<uint8_t> cut(libdeflate_deflate_compress_bound(compressor, text.size()));
  // Half of the compressed length, so the final block's end is missing.
  cut.resize(libdeflate_deflate_compress(compressor, text.data(), text.size(), cut.data(), cut.size()) / 2);
  libdeflate_free_compressor(compressor);
  // In 0x07 the lowest bit marks the final block and the next two are type 3, which deflate
  // reserves. 0x01 starts a final stored block: length 5 needs the complement 0xFFFA, not 5. In
  // the third case 0x0010 and 0xFFEF do match, but one byte follows instead of 16.
  const std::vector<std::pair<std::string, std::vector<uint8_t>>> cases = {
      {"reserved block type", {0x07}},
      {"stored length without its complement", {0x01, 0x05, 0x00, 0x05, 0x00}},
      {"stored block longer than the stream", {0x01, 0x10, 0x00, 0xEF, 0xFF, 'a'}},
      {"coded blocks cut short", cut},
      {"nothing", {}},
  };
  for (const auto& [name, stream] : cases) {
    SCOPED_TRACE(name);
    std::vector<uint8_t> readable = stream;
    readable.resize(stream.size() + 8, 0);
    size_t headerBit = 0, endBit = 0;
    EXPECT_FALSE(FindFinalBlock(readable.data(), stream.size(), headerBit, endBit));
  }
}

TEST(DeflateBands, JoinedBandsInflateToTheData) {
  for (const auto& [name, data] : Samples())
    for (size_t bandBytes : {size_t(1), size_t(100), size_t(7000), size_t(1) << 20})
      for (int threads : {1, 3}) {
        // This skips 300000 bytes in bands of 1; bands of 100 make 3000 and still run.
        if (data.size() / bandBytes > 10000) continue;  // a compressor per band: keep the count sane
        SCOPED_TRACE(name + " bands of " + std::to_string(bandBytes) + " on " + std::to_string(threads));
        DeflateSettings settings;
        settings.threads = threads;
        settings.bandBytes = bandBytes;
        std::vector<uint8_t> stream;
        for (const std::vector<uint8_t>& piece : DeflateInBands(data.data(), data.size(), settings))
          stream.insert(stream.end(), piece.begin(), piece.end());
        // The spare byte gives the empty sample a buffer that is not empty, and lets a result one
        // byte too long show up in the comparison.
        std::vector<uint8_t> inflated(data.size() + 1);
        uLongf size = uLongf(inflated.size());
        // uncompress expects a zlib header and checksum, so the joined pieces must form a whole
        // zlib stream, not bare deflate blocks.
        ASSERT_EQ(uncompress(inflated.data(), &size, stream.data(), uLong(stream.size())), Z_OK);
        inflated.resize(size);
        EXPECT_EQ(inflated, data);
      }
}

}  // namespace
}  // namespace brisan_tool_test
