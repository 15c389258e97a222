// The PNG codec: headers that claim more than the tool takes or the file can
// hold are refused before any pixel memory is taken; written files decode
// exactly with libpng, files libpng writes with any filter decode exactly
// here; the chunks that describe the picture pass from input to output.
#include <gtest/gtest.h>
#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cstring>
#include <random>

#include "tools/errors.h"
#include "tools/image_io.h"
#include "tools/png_codec.h"
#include "tools/tests/tool_test_support.h"

namespace brisan_tool_test {
namespace {

using namespace brisan_tool;

void AppendWord(std::string& out, uint32_t value) {
  // PNG numbers are big-endian, so the top byte goes out first: 13 becomes 00 00 00 0D.
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(char(value >> shift));
}

// The length counts the data alone, while the checksum covers type and data but not the length. A
// chunk is therefore 12 bytes longer than its data, a figure the chunk walks below rely on.
std::string Chunk(const std::string& type, const std::string& data) {
  std::string out;
  AppendWord(out, uint32_t(data.size()));
  const std::string body = type + data;
  out += body;
  AppendWord(out, uint32_t(crc32(0, reinterpret_cast<const Bytef*>(body.data()), uInt(body.size()))));
  return out;
}

// Chunks begin right after these eight bytes, which is why the loops over chunks start at offset
// 8.
const std::string kSignature("\x89PNG\r\n\x1a\n", 8);

// A file whose header claims width x height with a few bytes of image data.
std::string ClaimingFile(uint32_t width, uint32_t height, int bitDepth, int colourType) {
  std::string header;
  AppendWord(header, width);
  AppendWord(header, height);
  // The header chunk needs exactly 13 bytes: two 4-byte sizes and these five. The three zeros
  // select the standard compression and filter methods and no interlacing.
  header += {char(bitDepth), char(colourType), 0, 0, 0};
  // The image data is a valid zlib stream, just far too short for the claimed size, so it is the
  // claim that has to be turned down and not a broken stream.
  const std::string pixels(64, '\0');
  uLongf size = compressBound(uLong(pixels.size()));
  std::string data(size, '\0');
  compress(reinterpret_cast<Bytef*>(data.data()), &size, reinterpret_cast<const Bytef*>(pixels.data()),
           uLong(pixels.size()));
  // compress() takes the buffer's capacity in size and leaves the real length there, so the unused
  // tail must be cut before the chunk is built.
  data.resize(size);
  return kSignature + Chunk("IHDR", header) + Chunk("IDAT", data) + Chunk("IEND", "");
}

TEST(PngClaims, RefusedBeforeAnyMemoryIsTaken) {
  struct Case {
    const char* name;
    uint32_t width, height;
    int bitDepth, colourType;
    std::vector<std::string> options;
    const char* mentions;
  };
  // Each claim meets a different check. 70000 x 10 is few pixels but too long a side; 16000 x
  // 16000 = 256000000 is under the pixel limit, so it must fail because the file is too small for
  // it; 64 x 64 = 4096 is one more than the lowered limit.
  const std::vector<Case> cases = {
      {"huge-rgb", 60000, 60000, 8, 2, {}, "60000 x 60000 exceeds the limit of 268435456 pixels (--max-pixels)"},
      {"huge-rgba16", 65535, 65535, 16, 6, {}, "65535 x 65535 exceeds the limit of 268435456 pixels"},
      {"wide", 70000, 10, 8, 0, {}, "70000 x 10 exceeds brisan's limit of 65535 pixels a side"},
      {"under-limit", 16000, 16000, 8, 2, {}, "claims 16000 x 16000 pixels, more than its"},
      {"palette", 16000, 12000, 8, 3, {}, "claims 16000 x 12000 pixels, more than its"},
      {"lowered-limit", 64, 64, 8, 0, {"--max-pixels", "4095"}, "64 x 64 exceeds the limit of 4095 pixels"},
  };
  // Far less than any of these claims; enough for the tool on small images.
  const size_t limit = UnderAddressSanitizer() ? 0 : size_t(1) << 30;
  ScratchFolder folder;
  WriteImage(folder.Path("small.png"), MakeTestImage(12, 9, 3, SampleType::kU8, 5));
  // An ordinary image has to succeed under the same memory limit. Otherwise the runs below could
  // fail because the limit is too tight for the tool, and would say nothing about the claims.
  const ToolRun control = RunTool({"median", "--radius", "1", "--threads", "2", folder.Path("small.png"),
                                   folder.Path("small-out.png")},
                                  {}, limit);
  EXPECT_EQ(control.exitCode, 0) << control.err;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = folder.Path(std::string(c.name) + ".png");
    WriteFileBytes(in, ClaimingFile(c.width, c.height, c.bitDepth, c.colourType));
    std::vector<std::string> arguments = {"median", "--radius", "1", "--threads", "2"};
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    // The case's own options go in before the two paths, which come last on the command line.
    arguments.insert(arguments.end(), {in, folder.Path("out.png")});
    const ToolRun run = RunTool(arguments, {}, limit);
    EXPECT_EQ(run.exitCode, 2);
    // One newline means one line of message, so a refusal must not print a second complaint or a
    // trace of its own.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    // A refused input must not leave an output behind, not even an empty one.
    EXPECT_FALSE(FileExists(folder.Path("out.png")));
  }
}

// ---- libpng as the independent reader and writer ----

struct Raw {
  int width = 0, height = 0, channels = 0, bitDepth = 0;
  std::vector<uint8_t> samples;  // interleaved, 16-bit big-endian as in the file
};

Raw ImageToRaw(const Image& image) {
  // Anything that is not 8-bit is treated as 16-bit and read from the u16 planes, so this is for
  // integer images only.
  Raw raw{image.width, image.height, image.channels, image.type == SampleType::kU8 ? 8 : 16, {}};
  // The image keeps one plane per channel while a PNG row alternates channels within each pixel,
  // hence pixels in the outer loop and channels in the inner one.
  for (size_t i = 0; i < image.PixelCount(); ++i)
    for (int c = 0; c < image.channels; ++c) {
      if (raw.bitDepth == 8) {
        raw.samples.push_back(image.u8[c][i]);
      } else {
        // High byte first, as libpng hands over 16-bit samples when no byte swap is asked for:
        // 0x1234 is stored as 12 34.
        raw.samples.push_back(uint8_t(image.u16[c][i] >> 8));
        raw.samples.push_back(uint8_t(image.u16[c][i]));
      }
    }
  return raw;
}

struct Reader {
  // Borrowed, not owned: the vector has to outlive the decoding.
  const std::vector<uint8_t>* bytes;
  size_t at;
};

void ReadBytes(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<Reader*>(png_get_io_ptr(png));
  // libpng expects the full count or an error. png_error does not return but jumps back to the
  // setjmp point, so the copy below never runs past the end. The position never exceeds the size,
  // so the subtraction cannot wrap.
  if (reader->bytes->size() - reader->at < count) png_error(png, "short");
  std::memcpy(out, reader->bytes->data() + reader->at, count);
  reader->at += count;
}

// Decodes with libpng, samples as they are in the file; false on any error.
bool LibpngDecode(const std::vector<uint8_t>& bytes, Raw& raw) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  std::vector<png_bytep> rows;
  // libpng reports errors by jumping back here with a non-zero result. Both structs are freed on
  // this path too, and the caller simply sees false.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  Reader reader{&bytes, 0};
  png_set_read_fn(png, &reader, ReadBytes);
  png_read_info(png, info);
  raw.width = int(png_get_image_width(png, info));
  raw.height = int(png_get_image_height(png, info));
  raw.channels = png_get_channels(png, info);
  raw.bitDepth = png_get_bit_depth(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  // Filled to its final size before any row pointer is taken; a later resize could move the
  // storage and leave the pointers dangling.
  raw.samples.assign(rowBytes * raw.height, 0);
  for (int y = 0; y < raw.height; ++y) rows.push_back(raw.samples.data() + y * rowBytes);
  // No transformations were requested, so the samples arrive as stored in the file and can be
  // compared byte for byte with ImageToRaw.
  png_read_image(png, rows.data());
  // Reads on to the end of the file, so an error in what follows the pixels also makes the
  // decoding fail.
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

void WriteBytes(png_structp png, png_bytep data, png_size_t count) {
  auto* out = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(png));
  // libpng delivers the file in pieces, and appending them in order of the calls gives the whole
  // file.
  out->insert(out->end(), data, data + count);
}

// Has to be passed although it does nothing: given a null pointer, libpng falls back to its own
// flush, which treats the io pointer as a FILE, and here that is a vector.
void NoFlush(png_structp) {}

// Encodes with libpng, every row with the given filters (PNG_FILTER_*).
std::vector<uint8_t> LibpngEncode(const Raw& raw, int filters) {
  // Indexed by the number of channels, 1 to 4; entry 0 is filler so that no subtraction is needed.
  static const int kColourTypes[] = {0, PNG_COLOR_TYPE_GRAY, PNG_COLOR_TYPE_GRAY_ALPHA, PNG_COLOR_TYPE_RGB,
                                     PNG_COLOR_TYPE_RGB_ALPHA};
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    // An empty result stands for failure; a real PNG has at least its signature, so the two cannot
    // be confused.
    return {};
  }
  png_set_write_fn(png, &out, WriteBytes, NoFlush);
  png_set_IHDR(png, info, raw.width, raw.height, raw.bitDepth, kColourTypes[raw.channels], PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // A single flag makes libpng use that filter, whereas PNG_ALL_FILTERS lets it choose row by row.
  png_set_filter(png, PNG_FILTER_TYPE_BASE, filters);
  png_write_info(png, info);
  // Derived from the data, so the samples must fill every row exactly: 67 pixels of 3 channels at
  // 16 bits give 402 bytes.
  const size_t rowBytes = raw.samples.size() / raw.height;
  std::vector<png_bytep> rows;
  // png_write_image takes pointers to non-const rows but does not change them, so casting the
  // const away leaves the caller's data as it was.
  for (int y = 0; y < raw.height; ++y) rows.push_back(const_cast<png_bytep>(raw.samples.data() + y * rowBytes));
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Every layout, at sizes that make one pixel, a row shorter than a filter's
// reach, and many bands.
struct Layout {
  int width, height, channels;
  SampleType type;
};

std::vector<Layout> Layouts() {
  // Two sample types, four channel counts and three sizes make 24 layouts, which the tests below
  // multiply by their own settings.
  std::vector<Layout> layouts;
  for (SampleType type : {SampleType::kU8, SampleType::kU16})
    for (int channels = 1; channels <= 4; ++channels)
      for (auto [width, height] : {std::pair{1, 1}, std::pair{2, 5}, std::pair{67, 43}})
        layouts.push_back({width, height, channels, type});
  return layouts;
}

// Random samples with runs and gradients, so that every filter wins somewhere.
Image MixedImage(const Layout& layout, uint32_t seed) {
  Image image = MakeTestImage(layout.width, layout.height, layout.channels, layout.type, seed);
  // Uses the same seed as the base image, so a layout and a seed always give the same picture and
  // a failure can be repeated.
  std::mt19937 random(seed);
  for (int c = 0; c < layout.channels; ++c)
    for (size_t i = 0; i < image.PixelCount(); i += 1 + random() % 7) {
      // The loop advances by 1 to 7 pixels, so about one sample in four is replaced by noise and
      // the stretches between keep the base image's values.
      const uint32_t value = random();
      if (layout.type == SampleType::kU8) image.u8[c][i] = uint8_t(value);
      else image.u16[c][i] = uint16_t(value);
    }
  return image;
}

TEST(PngCodec, WrittenFilesDecodeExactlyWithLibpng) {
  for (const Layout& layout : Layouts())
    for (int threads : {1, 3})
      for (size_t bandBytes : {size_t(1), size_t(100), size_t(1) << 20}) {
        // An image is made here only for its description, so that a failure names the layout along
        // with the thread count and band size.
        SCOPED_TRACE(Image::Make(layout.width, layout.height, layout.channels, layout.type).Describe() +
                     " threads " + std::to_string(threads) + " band " + std::to_string(bandBytes));
        const Image image = MixedImage(layout, uint32_t(layout.width * 31 + layout.channels));
        PngWriting writing;
        writing.threads = threads;
        // The sizes go from 1 byte, through 100, which is less than the 536-byte rows of the
        // largest layout, to 1 MiB, which exceeds that layout's whole 67 * 43 * 8 = 23048 bytes.
        writing.bandBytes = bandBytes;
        const std::vector<uint8_t> bytes = EncodePng(image, {}, writing);
        Raw decoded;
        // Comparing the fields makes no sense if decoding failed, so this one stops the test while
        // the checks below carry on after a mismatch.
        ASSERT_TRUE(LibpngDecode(bytes, decoded));
        const Raw expected = ImageToRaw(image);
        EXPECT_EQ(decoded.width, expected.width);
        EXPECT_EQ(decoded.channels, expected.channels);
        EXPECT_EQ(decoded.bitDepth, expected.bitDepth);
        EXPECT_EQ(decoded.samples, expected.samples);
        // Reading the same bytes with the tool's own decoder comes second: a mistake shared by
        // encoder and decoder would pass here, but not the comparison with libpng.
        EXPECT_TRUE(SameImage(image, DecodePng("test", bytes, {})));
      }
}

TEST(PngCodec, FilesLibpngWritesWithEachFilterDecodeExactly) {
  for (const Layout& layout : Layouts())
    for (int filters : {PNG_FILTER_NONE, PNG_FILTER_SUB, PNG_FILTER_UP, PNG_FILTER_AVG, PNG_FILTER_PAETH,
                        PNG_ALL_FILTERS}) {
      // The filter value is part of the seed, so each filter gets its own noise on a given layout.
      const Image image = MixedImage(layout, uint32_t(layout.height * 17 + filters));
      SCOPED_TRACE(image.Describe() + " filters " + std::to_string(filters));
      const std::vector<uint8_t> bytes = LibpngEncode(ImageToRaw(image), filters);
      ASSERT_FALSE(bytes.empty());
      EXPECT_TRUE(SameImage(image, DecodePng("test", bytes, {})));
    }
}

TEST(PngCodec, DamagedImageDataIsRefused) {
  const Image image = MixedImage({40, 30, 3, SampleType::kU8}, 3);
  // Encoded once; every case damages its own copy.
  std::vector<uint8_t> bytes = EncodePng(image, {}, {});
  struct Case {
    const char* name;
    size_t cut;        // bytes removed from the end
    int flipAt;        // a bit of the image data changed at this percentage of it (checksum fixed), or -1
  };
  for (const Case& c : {Case{"cut", 40, -1}, Case{"flipped early", 0, 10}, Case{"flipped midway", 0, 50},
                        Case{"flipped late", 0, 90}}) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> damaged = bytes;
    // The closing IEND chunk takes 12 bytes, so removing 40 also cuts at least 28 bytes from what
    // precedes it.
    if (c.cut) damaged.resize(damaged.size() - c.cut);
    if (c.flipAt >= 0) {
      // The IDAT chunk after the stream header: flip a bit and fix its CRC.
      size_t at = 8;
      // The walk stops at the second IDAT chunk and has no other end, so it relies on the encoder
      // writing at least two.
      int seen = 0;
      while (true) {
        const uint32_t length = uint32_t(damaged[at]) << 24 | damaged[at + 1] << 16 | damaged[at + 2] << 8 | damaged[at + 3];
        if (std::memcmp(&damaged[at + 4], "IDAT", 4) == 0 && ++seen == 2) {
          // The percentage is below 100, so the position stays inside the chunk's data: at 50, a
          // chunk of 1000 bytes is changed at byte 500.
          damaged[at + 8 + length * c.flipAt / 100] ^= 0x10;
          // With a stale checksum the file could be refused for that alone. Recomputing it over
          // type and data forces the decoder to find the damage in the compressed stream itself.
          const uint32_t crc = uint32_t(crc32(0, &damaged[at + 4], length + 4));
          for (int k = 0; k < 4; ++k) damaged[at + 8 + length + k] = uint8_t(crc >> (24 - 8 * k));
          break;
        }
        // Length, type and checksum take 4 bytes each, so the next chunk is the data length plus
        // 12 further on.
        at += length + 12;
      }
    }
    EXPECT_THROW(DecodePng("test", damaged, {}), UsageError);
  }
}

// Every chunk's checksum made right again, so that damage reaches the decoder.
void FixChecksums(std::vector<uint8_t>& bytes) {
  // The condition leaves room for at least an empty chunk, so the length and type can be read in
  // full.
  for (size_t at = 8; at + 12 <= bytes.size();) {
    const uint32_t length = uint32_t(bytes[at]) << 24 | bytes[at + 1] << 16 | bytes[at + 2] << 8 | bytes[at + 3];
    // The length may itself be damaged. It is compared with what is left and not added to the
    // position first, so a huge value cannot overflow; the walk ends there because the next chunk
    // can no longer be located.
    if (length > bytes.size() - at - 12) return;
    const uint32_t crc = uint32_t(crc32(0, &bytes[at + 4], length + 4));
    for (int k = 0; k < 4; ++k) bytes[at + 8 + length + k] = uint8_t(crc >> (24 - 8 * k));
    at += 12 + size_t(length);
  }
}

TEST(PngCodec, DamagedFilesAreRefusedOrReadNeverOverrun) {
  // A file is refused with a UsageError or read; under AddressSanitizer any
  // access outside a buffer fails the run.
  std::mt19937 random(11);
  for (const Layout& layout : Layouts()) {
    const std::vector<uint8_t> good = EncodePng(MixedImage(layout, 5), {}, {});
    for (int trial = 0; trial < 40; ++trial) {
      std::vector<uint8_t> bytes = good;
      const int changes = 1 + int(random() % 4);
      // Positions start at 8, so the signature survives and the damage gets past the first look at
      // the file. A byte may be overwritten with its old value, which is one reason why a
      // successful read is allowed too.
      for (int k = 0; k < changes; ++k) bytes[8 + random() % (bytes.size() - 8)] = uint8_t(random());
      // Every third trial is also cut short, possibly down to the bare signature.
      if (trial % 3 == 0) bytes.resize(8 + random() % (bytes.size() - 8));
      // This must come after the changes and the cut, or the checksums would be stale again. The
      // odd trials keep them wrong, so both the checksum test and the code behind it get
      // exercised.
      if (trial % 2 == 0) FixChecksums(bytes);
      // Any other exception than a UsageError fails the test too.
      try {
        DecodePng("test", bytes, {});
      } catch (const UsageError&) {
      }
    }
  }
}

TEST(PngMetadata, ChunksThatDescribeThePicturePassThrough) {
  // The order matters: the chunks are written to the input in this sequence and expected in the
  // output in the same one. Data with zero bytes is given with its length, because a plain literal
  // would end at the first zero.
  const std::vector<std::pair<std::string, std::string>> kept = {
      {"iCCP", std::string("profile\0\0", 9) + "compressed bytes"},
      {"sRGB", std::string(1, '\0')},
      {"gAMA", std::string("\0\0\xb1\x8f", 4)},
      {"cHRM", std::string(32, '\x01')},
      {"pHYs", std::string("\0\0\x0b\x13\0\0\x0b\x13\x01", 9)},
      {"tEXt", std::string("Author\0A. Photographer", 22)},
      {"zTXt", std::string("Comment\0\0zz", 11)},
      {"iTXt", std::string("Title\0\0\0\0\0Sunset", 16)},
      {"eXIf", "MM\x00*"},
  };
  // Chunks that no longer hold for a new image are not carried over.
  const std::vector<std::pair<std::string, std::string>> dropped = {
      {"tIME", std::string("\x07\xe3\x01\x02\x03\x04\x05", 7)},
      {"sBIT", std::string("\x05\x05\x05", 3)},
  };
  ScratchFolder folder;
  WriteImage(folder.Path("plain.png"), MakeTestImage(9, 7, 3, SampleType::kU8, 8));
  const std::string plain = ReadFileBytes(folder.Path("plain.png"));
  // Eight bytes of signature and 25 of header chunk, that is 13 bytes of data plus 12. The header
  // must stay the first chunk, so the new ones go in right behind it.
  const size_t afterHeader = 8 + 25;
  std::string chunks;
  for (const auto& [type, data] : kept) chunks += Chunk(type, data);
  for (const auto& [type, data] : dropped) chunks += Chunk(type, data);
  // Text may also follow the image data.
  const std::string late = Chunk("tEXt", std::string("Note\0after", 10));
  // An empty IEND chunk is 12 bytes long, and the late text has to go in before it.
  const size_t end = plain.size() - 12;
  WriteFileBytes(folder.Path("in.png"),
                 plain.substr(0, afterHeader) + chunks + plain.substr(afterHeader, end - afterHeader) + late +
                     plain.substr(end));
  for (const char* command : {"median", "convolve"}) {
    SCOPED_TRACE(command);
    std::vector<std::string> arguments = {command};
    // The two commands need different options, and running both shows that the chunks survive
    // whichever operation produced the new image.
    if (std::string(command) == "median") arguments.insert(arguments.end(), {"--radius", "1"});
    else arguments.insert(arguments.end(), {"--kernel", "box:3"});
    arguments.insert(arguments.end(), {"--quiet", folder.Path("in.png"), folder.Path("out.png")});
    const ToolRun run = RunTool(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // The output's chunks in order, before the image data.
    const std::string out = ReadFileBytes(folder.Path("out.png"));
    std::vector<std::pair<std::string, std::string>> found;
    for (size_t at = 8; at + 12 <= out.size();) {
      // Each byte is made unsigned before it is widened; where char is signed, a byte of 0x80 or
      // more would otherwise spread its sign over the higher bits of the length.
      const uint32_t length = uint32_t(uint8_t(out[at])) << 24 | uint8_t(out[at + 1]) << 16 |
                              uint8_t(out[at + 2]) << 8 | uint8_t(out[at + 3]);
      found.emplace_back(out.substr(at + 4, 4), out.substr(at + 8, length));
      at += 12 + size_t(length);
    }
    // The header is copied from the output itself, since its contents are not the question here;
    // what counts is that it comes first and the kept chunks follow directly.
    std::vector<std::pair<std::string, std::string>> expected = {{"IHDR", found[0].second}};
    expected.insert(expected.end(), kept.begin(), kept.end());
    // The text that followed the image data in the input is expected ahead of it in the output,
    // after the chunks that were already there.
    expected.emplace_back("tEXt", std::string("Note\0after", 10));
    std::vector<std::pair<std::string, std::string>> beforeData;
    for (const auto& chunk : found) {
      if (chunk.first == "IDAT") break;
      beforeData.push_back(chunk);
    }
    // Comparing the whole list checks order and contents at once, and also that neither dropped
    // chunk appears before the image data.
    EXPECT_EQ(beforeData, expected);
    EXPECT_EQ(found.back().first, "IEND");
    // The list above ends at the first IDAT, so this looks through the whole file for a time stamp
    // placed after the pixels.
    for (const auto& chunk : found) EXPECT_NE(chunk.first, "tIME");
  }
}

}  // namespace
}  // namespace brisan_tool_test
