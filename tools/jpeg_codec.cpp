/*
 * Decodes and encodes JPEG data in memory, turning libjpeg's interleaved rows into separate planes
 * and back. Errors inside libjpeg leave by longjmp, which runs no destructors, so the work is
 * split in two layers. The outer functions own the vectors, strings and image and throw the
 * exceptions; the inner ones hold the setjmp point, drive the library in its required order and
 * report failure by returning false. An ErrorTrap shared by both layers carries the message across
 * the jump.
 */
#include "tools/jpeg_codec.h"

// jpeglib.h needs the standard I/O declarations first.
#include <cstdio>
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "tools/errors.h"
#include "tools/png_codec.h"

namespace brisan_tool {

namespace {

// libjpeg reports errors through a callback that must not return: it
// keeps the message and jumps back to the call.
struct ErrorTrap {
  // Must stay the first member: ErrorExit casts libjpeg's pointer to the manager back to the whole
  // trap.
  jpeg_error_mgr manager;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX] = "";
};

void ErrorExit(j_common_ptr info) {
  auto* trap = reinterpret_cast<ErrorTrap*>(info->err);
  // The message is formatted before the jump, because the landing code destroys the libjpeg object
  // it is built from.
  info->err->format_message(info, trap->message);
  std::longjmp(trap->jump, 1);
}

// Warnings are dropped, except that a file ending before its image does is
// an error: libjpeg would fill the rest with grey.
void EmitMessage(j_common_ptr info, int level) {
  // Negative levels are warnings, the others trace messages. ErrorExit does not return, so
  // decoding stops at this point.
  if (level < 0 && info->err->msg_code == JWRN_JPEG_EOF) ErrorExit(info);
}

void Silence(j_common_ptr) {}

ErrorTrap* InstallTrap(ErrorTrap& trap) {
  // Fills in the default handlers, so it has to come before the overrides below.
  jpeg_std_error(&trap.manager);
  trap.manager.error_exit = ErrorExit;
  trap.manager.emit_message = EmitMessage;
  trap.manager.output_message = Silence;
  return &trap;
}

constexpr int kExifMarker = JPEG_APP0 + 1;
constexpr int kProfileMarker = JPEG_APP0 + 2;

// Anything but APP1 is named APP2, which is right only because Decode saves no other markers.
const char* MarkerName(int marker) { return marker == kExifMarker ? "APP1" : "APP2"; }

// Reads into `image`; longjmp-safe: only plain locals, the objects with
// destructors belong to the caller.
bool Decode(const std::vector<uint8_t>& bytes, uint64_t maxPixels, ErrorTrap& trap, jpeg_decompress_struct& info,
            Image& image, std::vector<uint8_t>& row, std::string& refusal) {
  info.err = &InstallTrap(trap)->manager;
  // The trap must be armed before the first libjpeg call that can fail. `info` comes in zeroed, so
  // destroying it is valid even if creation itself failed.
  if (setjmp(trap.jump)) {
    jpeg_destroy_decompress(&info);
    return false;
  }
  jpeg_create_decompress(&info);
  jpeg_mem_src(&info, bytes.data(), static_cast<unsigned long>(bytes.size()));
  // Markers are kept only if requested before the header is read; 0xFFFF allows a segment of any
  // length.
  jpeg_save_markers(&info, kExifMarker, 0xFFFF);
  jpeg_save_markers(&info, kProfileMarker, 0xFFFF);
  jpeg_read_header(&info, TRUE);
  const uint64_t width = info.image_width, height = info.image_height;
  // Both sides are 64-bit, so the product below cannot overflow: each is at most 65535 by then.
  if (width > uint64_t(kLargestSide) || height > uint64_t(kLargestSide)) {
    refusal = std::to_string(width) + " x " + std::to_string(height) + " exceeds brisan's limit of " +
              std::to_string(kLargestSide) + " pixels a side";
  } else if (width * height > maxPixels) {
    refusal = std::to_string(width) + " x " + std::to_string(height) + " exceeds the limit of " +
              std::to_string(maxPixels) + " pixels (--max-pixels)";
  } else if (info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK) {
    refusal = "CMYK JPEG files are not supported";
  }
  if (!refusal.empty()) {
    jpeg_destroy_decompress(&info);
    // True with `refusal` set means that libjpeg worked but the image is not wanted; DecodeJpeg
    // tests for that separately.
    return true;
  }
  const bool grey = info.jpeg_color_space == JCS_GRAYSCALE;
  info.out_color_space = grey ? JCS_GRAYSCALE : JCS_RGB;
  jpeg_start_decompress(&info);
  const int channels = info.output_components;
  image = Image::Make(int(info.output_width), int(info.output_height), channels, SampleType::kU8);
  row.resize(size_t(info.output_width) * channels);
  while (info.output_scanline < info.output_height) {
    // Read before the call, since jpeg_read_scanlines advances output_scanline.
    const size_t y = info.output_scanline;
    JSAMPROW rows[1] = {row.data()};
    jpeg_read_scanlines(&info, rows, 1);
    for (int c = 0; c < channels; ++c) {
      uint8_t* out = image.u8[c].data() + y * info.output_width;
      // In an RGB row, blue (c = 2) of the second pixel (x = 1) is at 1 * 3 + 2 = 5.
      for (size_t x = 0; x < info.output_width; ++x) out[x] = row[x * channels + c];
    }
  }
  // The list belongs to libjpeg and goes away when decompression is finished, so the data is
  // copied first.
  for (jpeg_saved_marker_ptr marker = info.marker_list; marker != nullptr; marker = marker->next)
    image.metadata.push_back({MarkerName(marker->marker),
                              std::vector<uint8_t>(marker->data, marker->data + marker->data_length)});
  jpeg_finish_decompress(&info);
  jpeg_destroy_decompress(&info);
  return true;
}

// Longjmp-safe like Decode.
bool Encode(const Image& image, const std::vector<FileChunk>& metadata, int quality, ErrorTrap& trap,
            jpeg_compress_struct& info, std::vector<uint8_t>& row, unsigned char*& buffer, unsigned long& size) {
  info.err = &InstallTrap(trap)->manager;
  if (setjmp(trap.jump)) {
    jpeg_destroy_compress(&info);
    return false;
  }
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &buffer, &size);
  info.image_width = JDIMENSION(image.width);
  info.image_height = JDIMENSION(image.height);
  info.input_components = image.channels;
  info.in_color_space = image.channels == 1 ? JCS_GRAYSCALE : JCS_RGB;
  // The defaults depend on in_color_space, so that is set above; they also reset the quality, so
  // that is set below.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, quality, TRUE);
  jpeg_start_compress(&info, TRUE);
  for (const FileChunk& chunk : metadata) {
    const int marker = chunk.type == "APP1" ? kExifMarker : chunk.type == "APP2" ? kProfileMarker : 0;
    // A segment's 16-bit length counts its own two bytes, leaving 65535 - 2 = 65533 for data;
    // longer chunks are left out. Markers have to be written after the start and before the first
    // row.
    if (marker != 0 && chunk.data.size() <= 65533)
      jpeg_write_marker(&info, marker, chunk.data.data(), unsigned(chunk.data.size()));
  }
  row.resize(size_t(image.width) * image.channels);
  while (info.next_scanline < info.image_height) {
    const size_t y = info.next_scanline;
    for (int c = 0; c < image.channels; ++c) {
      const uint8_t* in = image.u8[c].data() + y * image.width;
      for (int x = 0; x < image.width; ++x) row[size_t(x) * image.channels + c] = in[x];
    }
    JSAMPROW rows[1] = {row.data()};
    jpeg_write_scanlines(&info, rows, 1);
  }
  jpeg_finish_compress(&info);
  jpeg_destroy_compress(&info);
  return true;
}

}  // namespace

// The objects with destructors live here, outside the frames that longjmp abandons, so they are
// released normally when an exception is thrown.
Image DecodeJpeg(const std::string& name, const std::vector<uint8_t>& bytes, uint64_t maxPixels) {
  ErrorTrap trap;
  jpeg_decompress_struct info{};
  Image image;
  std::vector<uint8_t> row;
  std::string refusal;
  if (!Decode(bytes, maxPixels, trap, info, image, row, refusal))
    throw InputError(name + ": not a readable JPEG file (" + trap.message + ")");
  if (!refusal.empty()) throw InputError(name + ": " + refusal);
  return image;
}

std::vector<uint8_t> EncodeJpeg(const Image& image, const std::vector<FileChunk>& metadata, int quality) {
  if (image.type != SampleType::kU8 || (image.channels != 1 && image.channels != 3))
    throw std::logic_error("EncodeJpeg takes 8-bit grey or RGB images");
  ErrorTrap trap;
  jpeg_compress_struct info{};
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> row;
  const bool encoded = Encode(image, metadata, quality, trap, info, row, buffer, size);
  std::vector<uint8_t> out;
  // libjpeg allocated the buffer with malloc, so the bytes are copied out and it is freed by hand,
  // ahead of the throw below so that failure does not leak it.
  if (encoded) out.assign(buffer, buffer + size);
  std::free(buffer);
  if (!encoded) throw Failure(std::string("JPEG encoding failed: ") + trap.message);
  return out;
}

}  // namespace brisan_tool
