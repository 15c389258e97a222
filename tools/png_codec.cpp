#include "tools/png_codec.h"

#include <libdeflate.h>
#include <png.h>
#include <emmintrin.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/deflate_bands.h"
#include "tools/errors.h"
#include "tools/parallel.h"

namespace brisan_tool {

namespace {

constexpr uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Deflate turns one byte into at most 1032 (a 258-byte match coded in two
// bits): image data that would need more is not in the file.
constexpr uint64_t kMostInflatedPerByte = 1032;

// Ancillary chunks that describe the picture and stay true of a filtered
// result of the same layout.
bool IsMetadataChunk(const std::string& type) {
  static const char* const kKept[] = {"iCCP", "sRGB", "gAMA", "cHRM", "pHYs", "tEXt", "zTXt", "iTXt", "eXIf"};
  return std::any_of(std::begin(kKept), std::end(kKept), [&](const char* kept) { return type == kept; });
}

uint32_t ReadBigEndian32(const uint8_t* at) {
  return uint32_t(at[0]) << 24 | uint32_t(at[1]) << 16 | uint32_t(at[2]) << 8 | uint32_t(at[3]);
}

void AppendBigEndian32(std::vector<uint8_t>& out, uint32_t value) {
  const uint8_t bytes[4] = {uint8_t(value >> 24), uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value)};
  out.insert(out.end(), bytes, bytes + 4);
}

uint32_t ChunkCrc(const uint8_t* typeAndData, size_t size) {
  return libdeflate_crc32(0, typeAndData, size);
}

void AppendChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size) {
  AppendBigEndian32(out, uint32_t(size));
  const size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  if (size > 0) out.insert(out.end(), data, data + size);
  AppendBigEndian32(out, ChunkCrc(out.data() + start, size + 4));
}

struct Header {
  uint32_t width = 0, height = 0;
  int bitDepth = 0, colourType = 0, interlace = 0;
};

// Samples per pixel of a colour type (0 for an invalid one).
int SamplesPerPixel(int colourType) {
  switch (colourType) {
    case 0: return 1;
    case 2: return 3;
    case 3: return 1;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

// What a first pass over the chunks finds, without copying image data.
struct ChunkScan {
  Header header;
  std::vector<std::pair<const uint8_t*, size_t>> imageData;  // IDAT contents in order
  uint64_t imageDataBytes = 0;
  bool transparencyKey = false;  // tRNS
  std::vector<FileChunk> metadata;
};

ChunkScan ScanChunks(const std::string& name, const std::vector<uint8_t>& bytes) {
  auto unreadable = [&](const std::string& why) {
    return InputError(name + ": not a readable PNG file (" + why + ")");
  };
  ChunkScan scan;
  size_t at = 8;
  bool sawHeader = false, sawEnd = false;
  while (!sawEnd) {
    if (bytes.size() - at < 12) throw unreadable("the file ends early");
    const uint32_t length = ReadBigEndian32(&bytes[at]);
    if (length > 0x7FFFFFFFu || bytes.size() - at - 12 < length) throw unreadable("the file ends early");
    const uint8_t* typeAndData = &bytes[at + 4];
    const std::string type(reinterpret_cast<const char*>(typeAndData), 4);
    const uint8_t* data = typeAndData + 4;
    const bool critical = (type[0] & 0x20) == 0;
    if (ChunkCrc(typeAndData, size_t(length) + 4) != ReadBigEndian32(data + length)) {
      if (critical) throw unreadable(type + " chunk has a bad checksum");
      at += size_t(length) + 12;
      continue;  // a damaged ancillary chunk is dropped, as readers do
    }
    if (!sawHeader) {
      if (type != "IHDR" || length != 13) throw unreadable("no IHDR chunk at the start");
      Header& h = scan.header;
      h.width = ReadBigEndian32(data);
      h.height = ReadBigEndian32(data + 4);
      h.bitDepth = data[8];
      h.colourType = data[9];
      h.interlace = data[12];
      const int depth = h.bitDepth;
      const bool depthFits = (h.colourType == 0 && (depth == 1 || depth == 2 || depth == 4 || depth == 8 || depth == 16)) ||
                             (h.colourType == 3 && (depth == 1 || depth == 2 || depth == 4 || depth == 8)) ||
                             ((h.colourType == 2 || h.colourType == 4 || h.colourType == 6) && (depth == 8 || depth == 16));
      if (h.width == 0 || h.height == 0 || h.width > 0x7FFFFFFFu || h.height > 0x7FFFFFFFu || !depthFits ||
          data[10] != 0 || data[11] != 0 || h.interlace > 1)
        throw unreadable("invalid IHDR data");
      sawHeader = true;
    } else if (type == "IDAT") {
      scan.imageData.emplace_back(data, length);
      scan.imageDataBytes += length;
    } else if (type == "IEND") {
      sawEnd = true;
    } else if (type == "tRNS") {
      scan.transparencyKey = true;
    } else if (IsMetadataChunk(type)) {
      scan.metadata.push_back({type, std::vector<uint8_t>(data, data + length)});
    }
    at += size_t(length) + 12;
  }
  if (scan.imageData.empty()) throw unreadable("no image data");
  return scan;
}

std::string Dimensions(const Header& h) { return std::to_string(h.width) + " x " + std::to_string(h.height); }

// Fails fast, before any pixel memory is taken, for headers the tool does
// not take or the file cannot back.
void CheckClaims(const std::string& name, const ChunkScan& scan, uint64_t maxPixels) {
  const Header& h = scan.header;
  if (h.width > uint32_t(kLargestSide) || h.height > uint32_t(kLargestSide))
    throw InputError(name + ": " + Dimensions(h) + " exceeds brisan's limit of " + std::to_string(kLargestSide) +
                     " pixels a side");
  const uint64_t pixels = uint64_t(h.width) * h.height;
  if (pixels > maxPixels)
    throw InputError(name + ": " + Dimensions(h) + " exceeds the limit of " + std::to_string(maxPixels) +
                     " pixels (--max-pixels)");
  const uint64_t leastRawBytes = (pixels * uint64_t(SamplesPerPixel(h.colourType) * h.bitDepth) + 7) / 8;
  if (leastRawBytes > kMostInflatedPerByte * scan.imageDataBytes)
    throw InputError(name + ": the header claims " + Dimensions(h) + " pixels, more than its " +
                     std::to_string(scan.imageDataBytes) + " bytes of image data can hold");
}

// ---- decoding the plain layouts ----

// The Paeth predictor, written without branches: its choice follows the
// image content, which no branch predictor can follow.
inline int Paeth(int a, int b, int c) {
  const int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
  const int bOrC = pb <= pc ? b : c;
  return pa <= pb && pa <= pc ? a : bOrC;
}

// Sub, Average and Paeth make each pixel depend on the one before it, so
// they are undone a pixel at a time: its bytes in 16-bit lanes of one SSE2
// register, the pixel to the left kept in a register. Both rows must be
// readable for kLoadSlack bytes past `size`.
constexpr size_t kLoadSlack = 8;

template <size_t kBpp>
void UnfilterChained(int filter, uint8_t* row, const uint8_t* prior, size_t size) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i low = _mm_set1_epi16(0xFF);
  // Loads of whole words (three-byte pixels read a byte more): narrower
  // pieces put together through memory would stall every pixel.
  auto load = [&](const uint8_t* at) {
    if constexpr (kBpp == 1) {
      return _mm_cvtsi32_si128(at[0]);
    } else if constexpr (kBpp == 2) {
      uint16_t bits;
      std::memcpy(&bits, at, 2);
      return _mm_unpacklo_epi8(_mm_cvtsi32_si128(bits), zero);
    } else if constexpr (kBpp <= 4) {
      uint32_t bits;
      std::memcpy(&bits, at, 4);
      return _mm_unpacklo_epi8(_mm_cvtsi32_si128(int(bits)), zero);
    } else {
      uint64_t bits;
      std::memcpy(&bits, at, 8);
      return _mm_unpacklo_epi8(_mm_cvtsi64_si128(int64_t(bits)), zero);
    }
  };
  auto abs16 = [](__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); };
  __m128i a = zero, c = zero;
  for (size_t i = 0; i < size; i += kBpp) {
    const __m128i x = load(row + i);
    const __m128i b = filter == 1 ? zero : load(prior + i);
    __m128i predicted;
    if (filter == 1) {
      predicted = a;
    } else if (filter == 3) {
      predicted = _mm_srli_epi16(_mm_add_epi16(a, b), 1);
    } else {
      const __m128i pa = abs16(_mm_sub_epi16(b, c)), pb = abs16(_mm_sub_epi16(a, c));
      const __m128i pc = abs16(_mm_sub_epi16(_mm_add_epi16(a, b), _mm_add_epi16(c, c)));
      const __m128i useA = _mm_and_si128(_mm_cmpgt_epi16(_mm_add_epi16(pb, _mm_set1_epi16(1)), pa),
                                         _mm_cmpgt_epi16(_mm_add_epi16(pc, _mm_set1_epi16(1)), pa));
      const __m128i useB = _mm_cmpgt_epi16(_mm_add_epi16(pc, _mm_set1_epi16(1)), pb);
      const __m128i bOrC = _mm_or_si128(_mm_and_si128(useB, b), _mm_andnot_si128(useB, c));
      predicted = _mm_or_si128(_mm_and_si128(useA, a), _mm_andnot_si128(useA, bOrC));
    }
    a = _mm_and_si128(_mm_add_epi16(x, predicted), low);
    c = b;
    const uint64_t bits = uint64_t(_mm_cvtsi128_si64(_mm_packus_epi16(a, zero)));
    std::memcpy(row + i, &bits, kBpp);
  }
}

// Undoes one row's filter in place; `prior` is the row above, unfiltered
// (zeros for the first row). False for an unknown filter.
bool Unfilter(int filter, uint8_t* row, const uint8_t* prior, size_t size, size_t bpp) {
  if (filter == 0) return true;
  if (filter == 2) {
    for (size_t i = 0; i < size; ++i) row[i] = uint8_t(row[i] + prior[i]);
    return true;
  }
  if (filter != 1 && filter != 3 && filter != 4) return false;
  switch (bpp) {
    case 1: UnfilterChained<1>(filter, row, prior, size); break;
    case 2: UnfilterChained<2>(filter, row, prior, size); break;
    case 3: UnfilterChained<3>(filter, row, prior, size); break;
    case 4: UnfilterChained<4>(filter, row, prior, size); break;
    case 6: UnfilterChained<6>(filter, row, prior, size); break;
    case 8: UnfilterChained<8>(filter, row, prior, size); break;
    default: return false;
  }
  return true;
}

struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

// Inflates the image data in one call into the exact size the header gives,
// undoes the filters row by row and spreads the samples into planes. A
// damaged or short stream is refused; false for one that holds more than
// the image, which libpng reads as other readers do.
bool DecodePlain(const std::string& name, const ChunkScan& scan, const PngReading& reading, Image& image) {
  const Header& h = scan.header;
  const int channels = SamplesPerPixel(h.colourType);
  const size_t bytesPerSample = h.bitDepth / 8;
  const size_t bpp = size_t(channels) * bytesPerSample;
  const size_t rowBytes = size_t(h.width) * bpp;
  const size_t stride = rowBytes + 1;
  std::vector<uint8_t> joined;
  const uint8_t* stream = scan.imageData[0].first;
  size_t streamBytes = scan.imageData[0].second;
  if (scan.imageData.size() > 1) {
    joined.reserve(scan.imageDataBytes);
    for (const auto& [data, size] : scan.imageData) joined.insert(joined.end(), data, data + size);
    stream = joined.data();
    streamBytes = joined.size();
  }
  Samples<uint8_t> raw(stride * h.height + kLoadSlack);
  std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> inflater(libdeflate_alloc_decompressor());
  if (!inflater) throw Failure("out of memory for the PNG decompressor");
  switch (libdeflate_zlib_decompress(inflater.get(), stream, streamBytes, raw.data(), stride * h.height, nullptr)) {
    case LIBDEFLATE_SUCCESS: break;
    case LIBDEFLATE_INSUFFICIENT_SPACE: return false;
    case LIBDEFLATE_SHORT_OUTPUT: throw InputError(name + ": not a readable PNG file (not enough image data)");
    default: throw InputError(name + ": not a readable PNG file (the image data is damaged)");
  }
  Progress* progress = reading.progress;
  if (progress) progress->SetTotal(h.height);
  const std::vector<uint8_t> zeros(rowBytes + kLoadSlack, 0);
  for (uint32_t y = 0; y < h.height; ++y) {
    uint8_t* row = raw.data() + size_t(y) * stride;
    const uint8_t* prior = y == 0 ? zeros.data() : row - stride + 1;
    if (!Unfilter(row[0], row + 1, prior, rowBytes, bpp))
      throw InputError(name + ": not a readable PNG file (unknown filter in row " + std::to_string(y) + ")");
    if (progress && (y & 255) == 255) {
      progress->Advance(256);
      progress->Draw();
    }
  }
  image = Image::Make(int(h.width), int(h.height), channels, h.bitDepth == 8 ? SampleType::kU8 : SampleType::kU16);
  ParallelRanges(h.height, reading.threads, [&](size_t begin, size_t end) {
    for (size_t y = begin; y < end; ++y) {
      const uint8_t* row = raw.data() + y * stride + 1;
      const size_t first = y * h.width;
      for (int c = 0; c < channels; ++c) {
        if (h.bitDepth == 8) {
          uint8_t* out = image.u8[c].data() + first;
          for (uint32_t x = 0; x < h.width; ++x) out[x] = row[size_t(x) * channels + c];
        } else {
          uint16_t* out = image.u16[c].data() + first;
          for (uint32_t x = 0; x < h.width; ++x) {
            const uint8_t* sample = row + 2 * (size_t(x) * channels + c);
            out[x] = uint16_t(sample[0] << 8 | sample[1]);
          }
        }
      }
    }
  });
  return true;
}

// ---- every other layout, through libpng ----

struct PngState {
  char message[256] = "";
  std::jmp_buf jump;
};

void PngError(png_structp png, png_const_charp message) {
  auto* state = static_cast<PngState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", message);
  std::longjmp(state->jump, 1);
}

void PngWarning(png_structp, png_const_charp) {}

struct MemoryReader {
  const std::vector<uint8_t>* bytes;
  size_t offset;
};

void PngReadMemory(png_structp png, png_bytep out, png_size_t count) {
  auto* reader = static_cast<MemoryReader*>(png_get_io_ptr(png));
  if (reader->bytes->size() - reader->offset < count) png_error(png, "the file ends early");
  std::memcpy(out, reader->bytes->data() + reader->offset, count);
  reader->offset += count;
}

// Decodes into `pixels` (interleaved, host byte order), expanded to 8 or 16
// bits; longjmp-safe: only plain locals, the vectors belong to the caller.
bool DecodeWithLibpng(const std::vector<uint8_t>& bytes, PngState& state, std::vector<uint8_t>& pixels,
                      std::vector<png_bytep>& rows, png_uint_32& width, png_uint_32& height, int& channels,
                      int& depth) {
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &state, PngError, PngWarning);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  if (info == nullptr || setjmp(state.jump)) {
    png_destroy_read_struct(&png, &info, nullptr);
    return false;
  }
  MemoryReader reader{&bytes, 0};
  png_set_read_fn(png, &reader, PngReadMemory);
  png_set_user_limits(png, kLargestSide, kLargestSide);
  png_read_info(png, info);
  const int colourType = png_get_color_type(png, info);
  if (colourType == PNG_COLOR_TYPE_PALETTE) png_set_palette_to_rgb(png);
  if (colourType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_valid(png, info, PNG_INFO_tRNS)) png_set_tRNS_to_alpha(png);
  if (png_get_bit_depth(png, info) == 16) png_set_swap(png);
  png_set_interlace_handling(png);
  png_read_update_info(png, info);
  width = png_get_image_width(png, info);
  height = png_get_image_height(png, info);
  channels = png_get_channels(png, info);
  depth = png_get_bit_depth(png, info);
  const size_t rowBytes = png_get_rowbytes(png, info);
  pixels.resize(rowBytes * height);
  rows.resize(height);
  for (png_uint_32 y = 0; y < height; ++y) rows[y] = pixels.data() + y * rowBytes;
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);
  return true;
}

Image DecodeOther(const std::string& name, const std::vector<uint8_t>& bytes) {
  PngState state;
  std::vector<uint8_t> pixels;
  std::vector<png_bytep> rows;
  png_uint_32 width = 0, height = 0;
  int channels = 0, depth = 0;
  if (!DecodeWithLibpng(bytes, state, pixels, rows, width, height, channels, depth))
    throw InputError(name + ": not a readable PNG file (" + (state.message[0] ? state.message : "libpng failed") + ")");
  if ((depth != 8 && depth != 16) || channels < 1 || channels > 4)
    throw InputError(name + ": unsupported PNG layout (" + std::to_string(channels) + " channels of " +
                     std::to_string(depth) + " bits)");
  Image image = Image::Make(int(width), int(height), channels, depth == 8 ? SampleType::kU8 : SampleType::kU16);
  const size_t count = image.PixelCount();
  for (int c = 0; c < channels; ++c) {
    if (depth == 8)
      for (size_t i = 0; i < count; ++i) image.u8[c][i] = pixels[i * channels + c];
    else
      for (size_t i = 0; i < count; ++i) {
        uint16_t value;
        std::memcpy(&value, pixels.data() + 2 * (i * channels + c), 2);
        image.u16[c][i] = value;
      }
  }
  return image;
}

// ---- encoding ----

// Interleaves row y of the image into `out`, 16-bit samples big-endian.
void InterleaveRow(const Image& image, int y, uint8_t* out) {
  const size_t first = size_t(y) * image.width;
  const int channels = image.channels;
  for (int c = 0; c < channels; ++c) {
    if (image.type == SampleType::kU8) {
      const uint8_t* in = image.u8[c].data() + first;
      for (int x = 0; x < image.width; ++x) out[size_t(x) * channels + c] = in[x];
    } else {
      const uint16_t* in = image.u16[c].data() + first;
      for (int x = 0; x < image.width; ++x) {
        uint8_t* sample = out + 2 * (size_t(x) * channels + c);
        sample[0] = uint8_t(in[x] >> 8);
        sample[1] = uint8_t(in[x]);
      }
    }
  }
}

// The cost libpng's adaptive filtering minimises: the filtered bytes read
// as signed values, summed by magnitude.
inline uint32_t Cost(uint8_t value) { return uint32_t(std::abs(int(int8_t(value)))); }

// Rows as the filters read them: kRowLead zero bytes before the first
// sample, so that the pixel left of the first one reads as 0.
constexpr size_t kRowLead = 8;

// Filters `row` against `prior` (zeros for the first row) with the filter
// of least cost, writing the filter byte and the filtered bytes to `out`.
// Both rows are preceded by kRowLead zero bytes.
void FilterRow(const uint8_t* row, const uint8_t* prior, size_t size, size_t bpp, uint8_t* out) {
  uint32_t none = 0, sub = 0, up = 0, average = 0, paeth = 0;
  for (size_t i = 0; i < size; ++i) {
    const int x = row[i], a = row[i - bpp], b = prior[i], c = prior[i - bpp];
    none += Cost(uint8_t(x));
    sub += Cost(uint8_t(x - a));
    up += Cost(uint8_t(x - b));
    average += Cost(uint8_t(x - ((a + b) >> 1)));
    paeth += Cost(uint8_t(x - Paeth(a, b, c)));
  }
  const uint32_t costs[5] = {none, sub, up, average, paeth};
  const int filter = int(std::min_element(costs, costs + 5) - costs);
  out[0] = uint8_t(filter);
  uint8_t* filtered = out + 1;
  switch (filter) {
    case 0: std::memcpy(filtered, row, size); break;
    case 1: for (size_t i = 0; i < size; ++i) filtered[i] = uint8_t(row[i] - row[i - bpp]); break;
    case 2: for (size_t i = 0; i < size; ++i) filtered[i] = uint8_t(row[i] - prior[i]); break;
    case 3:
      for (size_t i = 0; i < size; ++i) filtered[i] = uint8_t(row[i] - ((row[i - bpp] + prior[i]) >> 1));
      break;
    default:
      for (size_t i = 0; i < size; ++i) filtered[i] = uint8_t(row[i] - Paeth(row[i - bpp], prior[i], prior[i - bpp]));
      break;
  }
}

}  // namespace

Image DecodePng(const std::string& name, const std::vector<uint8_t>& bytes, const PngReading& reading) {
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0)
    throw InputError(name + ": not a PNG file");
  ChunkScan scan = ScanChunks(name, bytes);
  CheckClaims(name, scan, reading.maxPixels);
  const Header& h = scan.header;
  Image image;
  const bool plain = (h.bitDepth == 8 || h.bitDepth == 16) && h.colourType != 3 && h.interlace == 0 &&
                     !scan.transparencyKey;
  if (!plain || !DecodePlain(name, scan, reading, image)) image = DecodeOther(name, bytes);
  image.metadata = std::move(scan.metadata);
  return image;
}

std::vector<uint8_t> EncodePng(const Image& image, const std::vector<FileChunk>& metadata, const PngWriting& writing) {
  if (image.type == SampleType::kF32) throw std::logic_error("EncodePng takes 8-bit or 16-bit images");
  if (image.width < 1 || image.height < 1 || image.channels < 1 || image.channels > 4)
    throw std::logic_error("EncodePng takes images of 1 to 4 channels with pixels");
  const size_t bpp = size_t(image.channels) * (image.type == SampleType::kU8 ? 1 : 2);
  const size_t rowBytes = size_t(image.width) * bpp;
  const size_t stride = rowBytes + 1;
  const size_t total = stride * size_t(image.height);

  // Rows filtered in parallel: each range interleaves its rows and the one
  // above its first (zeros above the image's first row).
  Samples<uint8_t> filtered(total);
  ParallelRanges(size_t(image.height), writing.threads, [&](size_t begin, size_t end) {
    std::vector<uint8_t> rows[2] = {std::vector<uint8_t>(kRowLead + rowBytes, 0),
                                    std::vector<uint8_t>(kRowLead + rowBytes, 0)};
    if (begin > 0) InterleaveRow(image, int(begin - 1), rows[(begin - 1) & 1].data() + kRowLead);
    for (size_t y = begin; y < end; ++y) {
      uint8_t* row = rows[y & 1].data() + kRowLead;
      const uint8_t* prior = rows[(y & 1) ^ 1].data() + kRowLead;
      InterleaveRow(image, int(y), row);
      FilterRow(row, prior, rowBytes, bpp, filtered.data() + y * stride);
    }
  });

  DeflateSettings deflating;
  deflating.threads = writing.threads;
  deflating.level = writing.level;
  deflating.bandBytes = writing.bandBytes;
  deflating.progress = writing.progress;
  const std::vector<std::vector<uint8_t>> pieces = DeflateInBands(filtered.data(), total, deflating);

  std::vector<uint8_t> out(kSignature, kSignature + 8);
  size_t expected = 256;  // signature, header, end and checksums
  for (const FileChunk& chunk : metadata) expected += chunk.data.size() + 12;
  for (const std::vector<uint8_t>& piece : pieces) expected += piece.size() + 24;
  out.reserve(expected);
  static const uint8_t kColourTypes[] = {0, 0, 4, 2, 6};
  std::vector<uint8_t> header;
  AppendBigEndian32(header, uint32_t(image.width));
  AppendBigEndian32(header, uint32_t(image.height));
  header.insert(header.end(), {uint8_t(image.type == SampleType::kU8 ? 8 : 16), kColourTypes[image.channels], 0, 0, 0});
  AppendChunk(out, "IHDR", header.data(), header.size());
  for (const FileChunk& chunk : metadata)
    if (IsMetadataChunk(chunk.type)) AppendChunk(out, chunk.type.c_str(), chunk.data.data(), chunk.data.size());
  for (const std::vector<uint8_t>& piece : pieces) {
    // A chunk holds at most 2^31 - 1 bytes.
    for (size_t at = 0; at < piece.size(); at += size_t(1) << 30)
      AppendChunk(out, "IDAT", piece.data() + at, std::min(piece.size() - at, size_t(1) << 30));
  }
  AppendChunk(out, "IEND", nullptr, 0);
  return out;
}

}  // namespace brisan_tool
