/*
 * Decodes the first page of a TIFF held in memory into interleaved samples, and encodes 32-bit
 * float samples as a compressed TIFF in memory. libtiff does its input and output through
 * callbacks on a MemoryFile whose address it keeps, so that object must outlive the TIFF handle;
 * both directions declare it first. Decoding gathers the tags into a Layout, then takes one of
 * three ways: copying the samples as stored, libtiff's conversion to 8 bits, or success with bits
 * set to 0 for a form it does not take. Failures return false with a message, preferably the first
 * one libtiff reported since the file was opened.
 */
#include "tools/tiff_codec.h"

#include <tiffio.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>

#include "tools/tiff_structure.h"

namespace {

// ---- libtiff on a block of memory ----

// The bytes libtiff reads from or writes to, with its position in them.
struct MemoryFile {
  const uint8_t* input = nullptr;
  // Non-null marks a file being written. ReadProc then reads back from this vector, since input
  // stays null.
  std::vector<uint8_t>* output = nullptr;
  size_t size = 0;
  // May lie beyond size while writing, after a seek past the end; WriteProc then closes the gap.
  size_t position = 0;
};

// Returns fewer bytes than asked at the end of the data: with size 100 and position 90, a request
// for 20 copies 10, and the next one returns 0.
tmsize_t ReadProc(thandle_t handle, void* buffer, tmsize_t count) {
  auto* file = static_cast<MemoryFile*>(handle);
  if (count < 0 || file->position >= file->size) return 0;
  const size_t n = std::min(size_t(count), file->size - file->position);
  const uint8_t* from = file->output ? file->output->data() : file->input;
  std::memcpy(buffer, from + file->position, n);
  file->position += n;
  return tmsize_t(n);
}

// Overwrites within the file or extends it. With 50 bytes held and position 100, writing 8 grows
// the vector to 108, and the resize fills bytes 50 to 99 with zeros. A later write at position 0
// leaves the size at 108.
tmsize_t WriteProc(thandle_t handle, void* buffer, tmsize_t count) {
  auto* file = static_cast<MemoryFile*>(handle);
  if (file->output == nullptr || count < 0) return -1;
  const size_t end = file->position + size_t(count);
  if (end > file->output->size()) file->output->resize(end);
  std::memcpy(file->output->data() + file->position, buffer, size_t(count));
  file->position = end;
  file->size = std::max(file->size, end);
  return count;
}

toff_t SeekProc(thandle_t handle, toff_t offset, int whence) {
  auto* file = static_cast<MemoryFile*>(handle);
  // Any whence other than SEEK_CUR and SEEK_END counts from the start. The sum is signed, so a
  // negative offset passed through the unsigned toff_t still moves backwards.
  const int64_t base = whence == SEEK_CUR ? int64_t(file->position) : whence == SEEK_END ? int64_t(file->size) : 0;
  const int64_t target = base + int64_t(offset);
  if (target < 0) return toff_t(-1);
  // Reading may not move past the end; writing may, and fills the gap later.
  if (file->output == nullptr && size_t(target) > file->size) return toff_t(-1);
  file->position = size_t(target);
  return toff_t(target);
}

int CloseProc(thandle_t) { return 0; }
toff_t SizeProc(thandle_t handle) { return toff_t(static_cast<MemoryFile*>(handle)->size); }
// Returning 0 declines memory mapping, so libtiff fetches its data through ReadProc.
int MapProc(thandle_t, void**, toff_t*) { return 0; }
void UnmapProc(thandle_t, void*, toff_t) {}

// libtiff reports through process-wide handlers: its warnings are dropped,
// the first error of a file is kept, on one line, for the caller's own
// message rather than printed. Files are read and written on one thread at a
// time.
std::string lastError;

// Keeps the first error because later ones tend to be consequences of it. Text beyond 511
// characters is cut off by vsnprintf, and line breaks and tabs become spaces to hold the message
// to one line.
void KeepError(const char* module, const char* format, va_list arguments) {
  if (!lastError.empty()) return;
  char text[512];
  std::vsnprintf(text, sizeof text, format, arguments);
  lastError = module != nullptr && *module != '\0' ? std::string(module) + ": " + text : std::string(text);
  for (char& c : lastError)
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
}

void InstallHandlers() {
  // The static's initializer runs once, at the first call, so repeated opens do not set the
  // handlers again.
  static const bool installed = [] {
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(KeepError);
    return true;
  }();
  (void)installed;
}

struct TiffCloser {
  void operator()(TIFF* tiff) const { TIFFClose(tiff); }
};
using TiffFile = std::unique_ptr<TIFF, TiffCloser>;

// Clears lastError so that a message left by an earlier file cannot be reported for this one. The
// result is null when libtiff refuses the data.
TiffFile Open(MemoryFile& file, const char* mode) {
  InstallHandlers();
  lastError.clear();
  return TiffFile(TIFFClientOpen("image", mode, &file, ReadProc, WriteProc, SeekProc, CloseProc, SizeProc, MapProc,
                                 UnmapProc));
}

// libtiff can fail without reporting anything, and the checks made here have no libtiff message at
// all; the fallback covers both.
std::string ErrorOr(const char* fallback) { return lastError.empty() ? std::string(fallback) : lastError; }

// ---- decoding ----

struct Layout {
  uint32_t width = 0, height = 0;
  // The initial values stand where a tag is absent and libtiff supplies no default.
  // DecodeFirstPage replaces a missing photometric by a guess from the channel count.
  uint16_t bits = 0, format = SAMPLEFORMAT_UINT, channels = 1, planar = PLANARCONFIG_CONTIG, photometric = 0;
};

// Samples as they are stored: 8 or 16-bit unsigned, or 32-bit float, grey or
// RGB (with any extra channels such as alpha), without subsampling.
bool StoredAsIs(TIFF* tiff, const Layout& layout) {
  const bool depth = (layout.format == SAMPLEFORMAT_UINT && (layout.bits == 8 || layout.bits == 16)) ||
                     (layout.format == SAMPLEFORMAT_IEEEFP && layout.bits == 32);
  uint16_t compression = COMPRESSION_NONE;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression);
  // Palette, YCbCr, CMYK and white-is-zero pictures fail this test, as their stored numbers are
  // not grey or RGB values to be copied directly.
  const bool colour = layout.photometric == PHOTOMETRIC_MINISBLACK || layout.photometric == PHOTOMETRIC_RGB;
  return depth && colour && compression != COMPRESSION_OJPEG;
}

// Copies one decoded strip or tile (its rows x columns samples of one plane,
// or of every channel when they are interleaved) into the picture.
void PlaceBlock(const uint8_t* block, uint32_t top, uint32_t left, uint32_t blockRows, uint32_t blockColumns,
                int plane, const Layout& layout, brisan_tool::TiffPixels* pixels) {
  const size_t sampleBytes = layout.bits / 8;
  const size_t perPixel = layout.planar == PLANARCONFIG_CONTIG ? layout.channels : 1;
  // Blocks at the right and bottom edges are padded to full size. With a width of 100 and tiles of
  // 64, the tile at left 64 supplies 36 columns.
  const uint32_t rows = std::min(blockRows, layout.height - top);
  const uint32_t columns = std::min(blockColumns, layout.width - left);
  for (uint32_t y = 0; y < rows; ++y) {
    // The source stride is the full block width, not the clipped one, because the padding is
    // present in the decoded block.
    const uint8_t* from = block + size_t(y) * blockColumns * perPixel * sampleBytes;
    uint8_t* row = pixels->samples.data() + (size_t(top + y) * layout.width + left) * layout.channels * sampleBytes;
    // Also true for a separate plane of a one-channel picture, where the row is contiguous too.
    if (perPixel == layout.channels) {
      std::memcpy(row, from, size_t(columns) * perPixel * sampleBytes);
      continue;
    }
    // Separate planes are interleaved here: for plane 1 of an RGB picture, the sample of column 2
    // goes to slot 2 * 3 + 1 = 7 of the row.
    for (uint32_t x = 0; x < columns; ++x)
      std::memcpy(row + (size_t(x) * layout.channels + plane) * sampleBytes, from + size_t(x) * sampleBytes,
                  sampleBytes);
  }
}

// The picture grows as its rows are read, so that a file claiming far more
// pixels than it holds fails at its first missing data, not after taking
// memory for all of them.
void EnsureRows(uint32_t rows, const Layout& layout, brisan_tool::TiffPixels* pixels) {
  const size_t bytes = size_t(rows) * layout.width * layout.channels * (layout.bits / 8);
  // Never shrinks, so with separate planes the second and later ones find the full size in place
  // and fill in their own slots.
  if (pixels->samples.size() < bytes) pixels->samples.resize(bytes);
}

// Requires a layout accepted by StoredAsIs, and pixels->samples empty at the start. Separate
// planes are read one after the other, each over the whole picture.
bool ReadStored(TIFF* tiff, const Layout& layout, brisan_tool::TiffPixels* pixels, std::string* error) {
  const int planes = layout.planar == PLANARCONFIG_CONTIG ? 1 : layout.channels;
  const size_t perPixel = layout.planar == PLANARCONFIG_CONTIG ? layout.channels : 1;
  const size_t sampleBytes = layout.bits / 8;
  if (!TIFFIsTiled(tiff)) {
    // Strips, a row at a time: libtiff decodes each strip as its rows are asked for.
    if (size_t(TIFFScanlineSize(tiff)) < layout.width * perPixel * sampleBytes) {
      *error = ErrorOr("inconsistent row size");
      return false;
    }
    // Sized by libtiff's own figure, since that is what it writes; the check above ensures
    // PlaceBlock finds a whole row in it.
    std::vector<uint8_t> row(static_cast<size_t>(TIFFScanlineSize(tiff)));
    for (int plane = 0; plane < planes; ++plane)
      for (uint32_t y = 0; y < layout.height; ++y) {
        if (TIFFReadScanline(tiff, row.data(), y, uint16_t(plane)) < 0) {
          *error = ErrorOr("damaged image data");
          return false;
        }
        EnsureRows(y + 1, layout, pixels);
        PlaceBlock(row.data(), y, 0, 1, layout.width, plane, layout, pixels);
      }
    return true;
  }
  uint32_t blockRows = 0, blockColumns = 0;
  TIFFGetField(tiff, TIFFTAG_TILELENGTH, &blockRows);
  TIFFGetField(tiff, TIFFTAG_TILEWIDTH, &blockColumns);
  const tmsize_t blockBytes = TIFFTileSize(tiff);
  // PlaceBlock reads rows at this stride, so a tile buffer smaller than the tags imply would be
  // read past its end. Zero tile sides would also keep the loops below from advancing.
  if (blockRows == 0 || blockColumns == 0 || blockBytes <= 0 ||
      size_t(blockBytes) < size_t(blockRows) * blockColumns * perPixel * sampleBytes) {
    *error = ErrorOr("inconsistent tile size");
    return false;
  }
  std::vector<uint8_t> block(static_cast<size_t>(blockBytes));
  // The offsets are 64-bit so that adding a tile side near the 32-bit limit cannot wrap around and
  // restart the loop.
  for (int plane = 0; plane < planes; ++plane)
    for (uint64_t top = 0; top < layout.height; top += blockRows)
      for (uint64_t left = 0; left < layout.width; left += blockColumns) {
        if (TIFFReadTile(tiff, block.data(), uint32_t(left), uint32_t(top), 0, uint16_t(plane)) < 0) {
          *error = ErrorOr("damaged image data");
          return false;
        }
        // Clipped to the picture: a height of 100 with tiles of 64 grows to 64 rows, then to 100
        // rather than 128.
        EnsureRows(uint32_t(std::min<uint64_t>(top + blockRows, layout.height)), layout, pixels);
        PlaceBlock(block.data(), uint32_t(top), uint32_t(left), blockRows, blockColumns, plane, layout, pixels);
      }
  return true;
}

// Anything else of at most 8 bits a sample (palette, bilevel, YCbCr, CMYK...)
// comes through libtiff's own conversion to 8-bit RGBA.
bool ReadConverted(TIFF* tiff, const Layout& layout, brisan_tool::TiffPixels* pixels, std::string* error) {
  char message[1024] = "";
  if (!TIFFRGBAImageOK(tiff, message)) {
    *error = message;
    return false;
  }
  std::vector<uint32_t> rgba(size_t(layout.width) * layout.height);
  // The orientation is requested explicitly because libtiff's plain RGBA call puts the bottom row
  // first.
  if (!TIFFReadRGBAImageOriented(tiff, layout.width, layout.height, rgba.data(), ORIENTATION_TOPLEFT, 0)) {
    *error = ErrorOr("damaged image data");
    return false;
  }
  uint16_t extra = 0;
  uint16_t* kinds = nullptr;
  TIFFGetFieldDefaulted(tiff, TIFFTAG_EXTRASAMPLES, &extra, &kinds);
  // Grey sources arrive as three equal channels here, never as one; the fourth is kept when the
  // file declares extra samples.
  pixels->channels = extra > 0 ? 4 : 3;
  pixels->bits = 8;
  pixels->samples.resize(rgba.size() * pixels->channels);
  for (size_t i = 0; i < rgba.size(); ++i) {
    const uint32_t p = rgba[i];
    // The macros take the channels out of the packed value by shifting, so the result does not
    // depend on the machine's byte order.
    const uint8_t values[4] = {uint8_t(TIFFGetR(p)), uint8_t(TIFFGetG(p)), uint8_t(TIFFGetB(p)), uint8_t(TIFFGetA(p))};
    std::memcpy(&pixels->samples[i * pixels->channels], values, size_t(pixels->channels));
  }
  return true;
}

std::string NonFiniteWarning(const float* samples, size_t count) {
  size_t notFinite = 0;
  for (size_t i = 0; i < count; ++i) notFinite += !std::isfinite(samples[i]);
  if (notFinite == 0) return "";
  return std::to_string(notFinite) + " of " + std::to_string(count) +
         " samples are not finite numbers (NaN or infinite); they go to the routines as they are, "
         "and a routine spreads them over the results around them";
}

// Fills everything in pixels but the warnings, which TiffDecode adds after success.
bool DecodeFirstPage(const uint8_t* bytes, size_t size, brisan_tool::TiffPixels* pixels, std::string* error) {
  MemoryFile file;
  file.input = bytes;
  file.size = size;
  const TiffFile tiff = Open(file, "rm");
  if (!tiff) {
    *error = ErrorOr("not a TIFF file");
    return false;
  }
  Layout layout;
  TIFFGetField(tiff.get(), TIFFTAG_IMAGEWIDTH, &layout.width);
  TIFFGetField(tiff.get(), TIFFTAG_IMAGELENGTH, &layout.height);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_BITSPERSAMPLE, &layout.bits);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLEFORMAT, &layout.format);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_SAMPLESPERPIXEL, &layout.channels);
  TIFFGetFieldDefaulted(tiff.get(), TIFFTAG_PLANARCONFIG, &layout.planar);
  if (!TIFFGetField(tiff.get(), TIFFTAG_PHOTOMETRIC, &layout.photometric))
    layout.photometric = layout.channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK;
  // The upper bounds keep the conversions to int below from overflowing.
  if (layout.width == 0 || layout.height == 0 || layout.width > uint32_t(INT32_MAX) ||
      layout.height > uint32_t(INT32_MAX)) {
    *error = "no picture in it";
    return false;
  }
  pixels->width = int(layout.width);
  pixels->height = int(layout.height);
  if (StoredAsIs(tiff.get(), layout)) {
    pixels->channels = layout.channels;
    pixels->bits = layout.bits;
    // ReadStored grows this buffer as data arrives, so leftovers from an earlier use must go
    // first.
    pixels->samples.clear();
    return ReadStored(tiff.get(), layout, pixels, error);
  }
  // The conversion yields 8 bits a sample, which would discard precision here. 12-bit integers and
  // 64-bit floats, for example, end as bits 0 with a true result, and the caller must test for
  // that before using samples.
  if (layout.bits > 8 || layout.format == SAMPLEFORMAT_IEEEFP) {
    pixels->bits = 0;  // a sample format the caller does not take
    pixels->channels = layout.channels;
    return true;
  }
  return ReadConverted(tiff.get(), layout, pixels, error);
}

}  // namespace

namespace brisan_tool {

// The structure is read first but does not decide success: a file it cannot follow is still given
// to libtiff, and its findings serve for the error text and the page count.
bool TiffDecode(const uint8_t* bytes, size_t size, TiffPixels* pixels, std::string* error) {
  TiffStructure structure;
  std::string damage;
  const bool structured = ReadTiffStructure(bytes, size, structure, damage);
  if (!DecodeFirstPage(bytes, size, pixels, error)) {
    // The file's own structure says best what is wrong with it.
    if (!structured) {
      *error = damage;
    } else if (const std::string missing = MissingImageData(structure, size); !missing.empty()) {
      *error = "its image data is cut short: " + missing;
    }
    return false;
  }
  if (structured && structure.pages > 1)
    pixels->warnings.push_back("has " + std::to_string(structure.pages) +
                               " pages (images); brisan reads the first only");
  // Only samples copied as stored can have 32 bits, and those are floats. The count covers every
  // channel, not pixels.
  if (pixels->bits == 32) {
    const std::string warning =
        NonFiniteWarning(reinterpret_cast<const float*>(pixels->samples.data()), pixels->samples.size() / 4);
    if (!warning.empty()) pixels->warnings.push_back(warning);
  }
  return true;
}

// Expects samples to hold width * height * channels floats. On failure, bytes may be left with a
// partial file.
bool TiffEncodeFloat(const TiffPixels* pixels, std::vector<uint8_t>* bytes, std::string* error) {
  bytes->clear();
  MemoryFile file;
  file.output = bytes;
  TiffFile tiff = Open(file, "w");
  if (!tiff) {
    *error = ErrorOr("could not start the file");
    return false;
  }
  TIFF* t = tiff.get();
  const uint16_t channels = uint16_t(pixels->channels);
  TIFFSetField(t, TIFFTAG_IMAGEWIDTH, uint32_t(pixels->width));
  TIFFSetField(t, TIFFTAG_IMAGELENGTH, uint32_t(pixels->height));
  TIFFSetField(t, TIFFTAG_SAMPLESPERPIXEL, channels);
  TIFFSetField(t, TIFFTAG_BITSPERSAMPLE, uint16_t(32));
  TIFFSetField(t, TIFFTAG_SAMPLEFORMAT, uint16_t(SAMPLEFORMAT_IEEEFP));
  TIFFSetField(t, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
  TIFFSetField(t, TIFFTAG_PHOTOMETRIC, uint16_t(channels >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK));
  TIFFSetField(t, TIFFTAG_COMPRESSION, uint16_t(COMPRESSION_ADOBE_DEFLATE));
  // The predictor tag belongs to the deflate codec, so libtiff knows it only once the compression
  // has been set.
  TIFFSetField(t, TIFFTAG_PREDICTOR, uint16_t(PREDICTOR_FLOATINGPOINT));
  // Declares the fourth channel as alpha that the colours are not multiplied by.
  if (channels == 4) {
    const uint16_t alpha[1] = {EXTRASAMPLE_UNASSALPHA};
    TIFFSetField(t, TIFFTAG_EXTRASAMPLES, uint16_t(1), alpha);
  }
  const size_t rowBytes = size_t(pixels->width) * channels * 4;
  // Aims at strips of about 64 KiB. An RGB row of 1000 pixels takes 12000 bytes, giving 65536 /
  // 12000 = 5 rows; a row longer than 64 KiB gives 0, raised to 1 because libtiff takes 0 as a
  // request for its own default.
  TIFFSetField(t, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(t, uint32_t(std::max<size_t>(1, (64 << 10) / rowBytes))));
  // libtiff's predictor works in place: hand it a copy of each row.
  std::vector<uint8_t> row(rowBytes);
  for (int y = 0; y < pixels->height; ++y) {
    std::memcpy(row.data(), pixels->samples.data() + size_t(y) * rowBytes, rowBytes);
    if (TIFFWriteScanline(t, row.data(), uint32_t(y), 0) < 0) {
      *error = ErrorOr("could not write a row");
      return false;
    }
  }
  // Done explicitly because TIFFClose returns nothing and could not tell of a failure.
  if (!TIFFWriteDirectory(t)) {
    *error = ErrorOr("could not finish the file");
    return false;
  }
  tiff.reset();
  return true;
}

}  // namespace brisan_tool
