// JPEG files, standard input and output, and several inputs in one call,
// through the built tool on small generated images.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>

#include <zlib.h>

#include <random>

#include "tools/image_io.h"
#include "tools/jpeg_codec.h"
#include "tools/tests/tool_test_support.h"

namespace brisan_tool_test {
namespace {

using namespace brisan_tool;

int LineCount(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

// Smooth colour waves: what JPEG is made for, so that its error is small.
Image SmoothImage(int width, int height, int channels, SampleType type) {
  Image image = Image::Make(width, height, channels, type);
  for (int c = 0; c < channels; ++c)
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        // The value stays between 0.1 and 0.9, so neither depth clips. The factor c + 1 gives the
        // channels different waves.
        const double value = 0.5 + 0.4 * std::sin(x * 0.05 * (c + 1) + y * 0.03);
        const size_t i = size_t(y) * width + x;
        if (type == SampleType::kU8) image.u8[c][i] = uint8_t(std::lround(value * 255));
        else image.u16[c][i] = uint16_t(std::lround(value * 65535));
      }
  return image;
}

// Peak signal-to-noise ratio of an 8-bit image against a reference of any
// integer depth, in decibels.
double Psnr(const Image& reference, const Image& image) {
  // The tool writes JPEG with 8 bits a sample, so a 16-bit reference is reduced first and the loss
  // of depth does not count as JPEG error.
  const Image expected = ConvertImage(reference, SampleType::kU8);
  double squares = 0;
  for (int c = 0; c < image.channels; ++c)
    for (size_t i = 0; i < image.PixelCount(); ++i) {
      const double d = double(expected.u8[c][i]) - image.u8[c][i];
      squares += d * d;
    }
  const double mean = squares / (double(image.PixelCount()) * image.channels);
  // Equal images would divide by zero, so they get 99, above the limits the tests ask for. A limit
  // of 40 decibels allows a mean squared error of about 6.5, one of 33 about 33.
  return mean == 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mean);
}

TEST(Jpeg, OutputsKeepThePictureWithinTheirQuality) {
  struct Case {
    int channels;
    SampleType type;
    int quality;
    double leastPsnr;
  };
  const std::vector<Case> cases = {
      {3, SampleType::kU8, 95, 40}, {3, SampleType::kU8, 40, 33}, {1, SampleType::kU8, 95, 40},
      {3, SampleType::kU16, 95, 40}, {1, SampleType::kU16, 60, 35},
  };
  ScratchFolder folder;
  for (const Case& c : cases) {
    const Image input = SmoothImage(64, 48, c.channels, c.type);
    SCOPED_TRACE(input.Describe() + " quality " + std::to_string(c.quality));
    WriteImage(folder.Path("in.png"), input);
    // Radius 0 copies the samples, so the difference measured below comes from the JPEG coding and
    // the change of depth, not from the filter.
    const ToolRun run = RunTool({"median", "--radius", "0", "--quiet", "--quality", std::to_string(c.quality),
                                 folder.Path("in.png"), folder.Path("out.jpg")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const Image output = ReadImage(folder.Path("out.jpg"));
    ASSERT_EQ(output.width, input.width);
    ASSERT_EQ(output.height, input.height);
    ASSERT_EQ(output.channels, input.channels);
    ASSERT_EQ(output.type, SampleType::kU8);
    EXPECT_GE(Psnr(input, output), c.leastPsnr);
  }
}

TEST(Jpeg, LowerQualityWritesSmallerFiles) {
  ScratchFolder folder;
  WriteImage(folder.Path("in.png"), MakeTestImage(64, 48, 3, SampleType::kU8, 3));
  std::vector<size_t> sizes;
  for (const char* quality : {"95", "60", "20"}) {
    // Each quality gets its own file and the picture stays the same, so the sizes differ through
    // the quality alone.
    const ToolRun run = RunTool({"median", "--radius", "1", "--quiet", "--quality", quality, folder.Path("in.png"),
                                 folder.Path(std::string("q") + quality + ".jpg")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    sizes.push_back(ReadFileBytes(folder.Path(std::string("q") + quality + ".jpg")).size());
  }
  // The sizes stand in the order of the qualities 95, 60, 20 and must fall strictly.
  EXPECT_GT(sizes[0], sizes[1]);
  EXPECT_GT(sizes[1], sizes[2]);
}

TEST(Jpeg, InputsAreTheDecodedPixels) {
  ScratchFolder folder;
  for (int channels : {1, 3}) {
    SCOPED_TRACE(channels);
    WriteImage(folder.Path("in.jpg"), MakeTestImage(33, 21, channels, SampleType::kU8, uint32_t(channels)));
    // The expected pixels are decoded from the file, not taken from the generated image, because
    // writing it as JPEG has already changed them. From there on the copy and the PNG lose
    // nothing, so the match must be exact.
    const Image decoded = DecodeJpeg("in.jpg", [&] {
      const std::string bytes = ReadFileBytes(folder.Path("in.jpg"));
      return std::vector<uint8_t>(bytes.begin(), bytes.end());
    }(), 1000000);
    const ToolRun run = RunTool({"median", "--radius", "0", "--quiet", folder.Path("in.jpg"), folder.Path("out.png")});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_TRUE(SameImage(decoded, ReadImage(folder.Path("out.png"))));
  }
}

TEST(Jpeg, RefusedFilesAndSettings) {
  ScratchFolder folder;
  WriteImage(folder.Path("rgba.png"), MakeTestImage(8, 8, 4, SampleType::kU8, 1));
  WriteImage(folder.Path("grey.png"), MakeTestImage(8, 8, 1, SampleType::kU8, 2));
  WriteImage(folder.Path("photo.jpg"), MakeTestImage(40, 30, 3, SampleType::kU8, 3));
  const std::string photo = ReadFileBytes(folder.Path("photo.jpg"));
  WriteFileBytes(folder.Path("cut.jpg"), photo.substr(0, photo.size() / 2));
  // The frame header claims 60000 x 60000.
  std::string huge = photo;
  // FF C0 marks a baseline frame header. After the marker come two bytes of length and one of
  // precision, so height and width start at offset 5 with two bytes each; 0xEA60 is 60000.
  const size_t frame = huge.find("\xFF\xC0");
  ASSERT_NE(frame, std::string::npos);
  huge.replace(frame + 5, 4, "\xEA\x60\xEA\x60");
  WriteFileBytes(folder.Path("huge.jpg"), huge);
  struct Case {
    std::vector<std::string> arguments;
    const char* mentions;
  };
  // Each case fails for one reason: the picture's channels, the file's content, the size it
  // claims, or an option's value. The qualities 0 and 101 lie just outside 1 to 100.
  const std::vector<Case> cases = {
      {{"rgba.png", "out.jpg"}, "JPEG files have no alpha channel"},
      {{"cut.jpg", "out.png"}, "not a readable JPEG file"},
      {{"huge.jpg", "out.png"}, "60000 x 60000 exceeds the limit"},
      {{"--quality", "0", "grey.png", "out.jpg"}, "--quality"},
      {{"--quality", "101", "grey.png", "out.jpg"}, "--quality"},
      {{"--format", "bmp", "grey.png", "out.jpg"}, "--format"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"median", "--radius", "1"};
    // An argument with a dot is taken as a file name and gets the folder's path; options and their
    // values pass unchanged.
    for (const std::string& a : c.arguments) arguments.push_back(a.find('.') != std::string::npos ? folder.Path(a) : a);
    SCOPED_TRACE(c.mentions);
    // The listing is compared after the run, so a refusal that leaves an output or a temporary
    // file in the folder fails the test.
    const std::vector<std::string> before = folder.Entries();
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(LineCount(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    EXPECT_EQ(folder.Entries(), before);
  }
}

TEST(Streams, StandardInputAndOutput) {
  ScratchFolder folder;
  const Image png = MakeTestImage(20, 14, 3, SampleType::kU8, 5);
  WriteImage(folder.Path("in.png"), png);
  WriteImage(folder.Path("in.jpg"), png);
  // The pixels of in.jpg after its loss, which a PNG made from it must hold exactly.
  const Image jpeg = ReadImage(folder.Path("in.jpg"));
  struct Case {
    std::vector<std::string> arguments;  // after "median --radius 0"; "out.png" names a file in the folder
    std::string standardInput;           // a file in the folder, or "" for none
    const char* writtenFormat;           // the first bytes of what is written
    const Image* pixels;                 // what it decodes to (nullptr: lossy, not compared)
  };
  // Without --format, standard output takes the input's format, as the first and fourth cases
  // show, while a named output goes by its extension. With --format the choice is overridden, in
  // both directions between PNG and JPEG.
  const std::vector<Case> cases = {
      {{"-", "-"}, "in.png", "\x89PNG", &png},
      {{"--format", "jpeg", "-", "-"}, "in.png", "\xFF\xD8\xFF", nullptr},
      {{"-", "out.png"}, "in.jpg", "\x89PNG", &jpeg},
      {{"in.jpg", "-"}, "", "\xFF\xD8\xFF", nullptr},
      {{"--format", "png", "in.jpg", "-"}, "", "\x89PNG", &jpeg},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = {"median", "--radius", "0"};
    bool toFile = false;
    for (const std::string& a : c.arguments) {
      // A lone "-" has no dot and so reaches the tool as it is, meaning a standard stream.
      arguments.push_back(a.find('.') != std::string::npos ? folder.Path(a) : a);
      toFile = toFile || a == "out.png";
    }
    std::string shown;
    for (const std::string& a : c.arguments) shown += a + " ";
    SCOPED_TRACE(shown + "< " + c.standardInput);
    // Cases that read a named file get /dev/null, so they cannot depend on the standard input of
    // the test run.
    const ToolRun run =
        RunTool(arguments, {}, 0, c.standardInput.empty() ? "/dev/null" : folder.Path(c.standardInput));
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const std::string written = toFile ? ReadFileBytes(folder.Path("out.png")) : run.out;
    // rfind from position 0 can match nowhere but at the start, so this is a prefix test.
    EXPECT_EQ(written.rfind(c.writtenFormat, 0), 0u);
    if (!toFile) {
      // Standard output carries the picture, so the report has to go to standard error or it would
      // corrupt the image bytes.
      EXPECT_NE(run.err.find("wrote standard output"), std::string::npos) << run.err;
    }
    // The name has no extension, so nothing in it tells ReadImage the format.
    WriteFileBytes(folder.Path("written"), written);
    const Image decoded = ReadImage(folder.Path("written"));
    // For the cases written as JPEG, decoding and this width are the whole check of the picture.
    EXPECT_EQ(decoded.width, png.width);
    if (c.pixels) {
      EXPECT_TRUE(SameImage(*c.pixels, decoded));
    }
  }
  // No input is given here, and the tool must say so without writing a byte: a program reading its
  // output would otherwise receive part of an image.
  const ToolRun empty = RunTool({"median", "--radius", "0", "-", "-"});
  EXPECT_EQ(empty.exitCode, 2);
  EXPECT_NE(empty.err.find("standard input: empty file"), std::string::npos) << empty.err;
  EXPECT_EQ(empty.out, "");
}

TEST(SeveralFiles, EachInputGoesToTheFolderUnderItsName) {
  ScratchFolder folder;
  WriteImage(folder.Path("a.png"), MakeTestImage(17, 11, 3, SampleType::kU8, 6));
  WriteImage(folder.Path("b.png"), MakeTestImage(9, 13, 1, SampleType::kU16, 7));
  WriteImage(folder.Path("c.jpg"), MakeTestImage(12, 12, 3, SampleType::kU8, 8));
  // The tool does not create the output folder; a missing one is refused, as RefusedBeforeAnyWork
  // checks.
  mkdir(folder.Path("out").c_str(), 0755);
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> outputs;  // in the order of a.png, b.png, c.jpg
  };
  // The first case keeps each input's format and name. With --format png the extension follows the
  // format, so c.jpg becomes c.png. The two cases also cover both spellings of the output option.
  const std::vector<Case> cases = {
      {{"-o", "out"}, {"a.png", "b.png", "c.jpg"}},
      {{"--output=out", "--format", "png"}, {"a.png", "b.png", "c.png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options[0]);
    std::vector<std::string> arguments = {"median", "--radius", "1", "--threads", "2"};
    // The folder's path replaces "out" both as a separate argument and behind "--output=".
    for (const std::string& o : c.options)
      arguments.push_back(o == "out" ? folder.Path("out") : o == "--output=out" ? "--output=" + folder.Path("out") : o);
    for (const char* in : {"a.png", "b.png", "c.jpg"}) arguments.push_back(folder.Path(in));
    const ToolRun run = RunTool(arguments);
    ASSERT_EQ(run.exitCode, 0) << run.err;
    // One line is reported for each input, here on standard output, since no picture goes there.
    EXPECT_EQ(LineCount(run.out), 3) << run.out;
    const char* inputs[] = {"a.png", "b.png", "c.jpg"};
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(c.outputs[i]);
      // The same as the input run on its own.
      std::vector<std::string> single = {"median", "--radius", "1", "--quiet"};
      // Of the case's options, the format alone affects the bytes and is passed on; the folder
      // option does not apply to a single named output.
      if (std::find(c.options.begin(), c.options.end(), "--format") != c.options.end())
        single.insert(single.end(), {"--format", "png"});
      // The prefix keeps the two results apart but leaves the extension, and so the chosen format,
      // the same. The single run leaves out --threads, so equal bytes also mean that asking for
      // two threads changes nothing.
      single.insert(single.end(), {folder.Path(inputs[i]), folder.Path("single-" + c.outputs[i])});
      ASSERT_EQ(RunTool(single).exitCode, 0);
      EXPECT_EQ(ReadFileBytes(folder.Path("out/" + c.outputs[i])), ReadFileBytes(folder.Path("single-" + c.outputs[i])));
    }
  }
}

TEST(SeveralFiles, RefusedBeforeAnyWork) {
  ScratchFolder folder;
  WriteImage(folder.Path("a.png"), MakeTestImage(8, 8, 1, SampleType::kU8, 1));
  mkdir(folder.Path("sub").c_str(), 0755);
  mkdir(folder.Path("out").c_str(), 0755);
  // It shares its name with a.png in the folder above, so with one output folder both would become
  // out/a.png.
  WriteImage(folder.Path("sub/a.png"), MakeTestImage(8, 8, 1, SampleType::kU8, 2));
  // This file already lies in the output folder, so as an input it would be overwritten by its own
  // result.
  WriteImage(folder.Path("out/b.png"), MakeTestImage(8, 8, 1, SampleType::kU8, 3));
  struct Case {
    std::vector<std::string> arguments;  // after "median --radius 1"
    const char* mentions;
  };
  // The second case names a file where a folder is needed. In the third and fourth a.png alone
  // would be acceptable, and the call must still be refused as a whole.
  const std::vector<Case> cases = {
      {{"-o", "missing", "a.png"}, "output folder does not exist"},
      {{"-o", "a.png", "a.png"}, "output folder does not exist"},
      {{"-o", "out", "a.png", "sub/a.png"}, "two inputs would write this file"},
      {{"-o", "out", "a.png", "-"}, "standard input"},
      {{"-o", "out", "out/b.png"}, "is the input file"},
      {{"-o", "out", "--format", "gif", "a.png"}, "--format"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mentions);
    std::vector<std::string> arguments = {"median", "--radius", "1"};
    for (const std::string& a : c.arguments) {
      // The folder names have no dot and are listed by name, while "-", the options and "gif" stay
      // as they are.
      const bool path = a.find('.') != std::string::npos || a == "missing" || a == "out";
      arguments.push_back(path ? folder.Path(a) : a);
    }
    const std::vector<std::string> before = folder.Entries();
    // A listing of names cannot show that a file was rewritten, so the contents are kept for
    // comparison too.
    const std::string outBefore = ReadFileBytes(folder.Path("out/b.png"));
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(LineCount(run.err), 1) << run.err;
    EXPECT_NE(run.err.find(c.mentions), std::string::npos) << run.err;
    EXPECT_EQ(folder.Entries(), before);
    // Inputs are checked together before the first is processed, so even an acceptable a.png must
    // leave no result.
    EXPECT_FALSE(FileExists(folder.Path("out/a.png")));
    EXPECT_EQ(ReadFileBytes(folder.Path("out/b.png")), outBefore);
  }
}

// The colour profile and the Exif data a file carries, read from its bytes:
// a PNG's iCCP and eXIf chunks, a JPEG's ICC_PROFILE and Exif segments.
struct Described {
  // Raw bytes, zeros included; the profile is held inflated so that PNG and JPEG compare alike.
  // Either stays empty if the file carries none.
  std::string profile, exif;
};

Described DescribedBy(const std::string& file) {
  Described found;
  // Reads a big-endian number, the byte order of both formats: bytes 01 00 give 256. The cast
  // keeps bytes from 0x80 up from turning negative and spoiling the higher bits.
  auto word = [&](size_t at, int bytes) {
    uint32_t value = 0;
    for (int k = 0; k < bytes; ++k) value = value << 8 | uint8_t(file[at + k]);
    return value;
  };
  if (file.rfind("\x89PNG", 0) == 0) {
    // Chunks start after the 8-byte signature. Each has 4 bytes of length, 4 of type, the data and
    // a 4-byte checksum, hence 12 more than the length: an IHDR of 13 bytes at 8 puts the next
    // chunk at 33.
    for (size_t at = 8; at + 12 <= file.size(); at += 12 + word(at, 4)) {
      const std::string type = file.substr(at + 4, 4), data = file.substr(at + 8, word(at, 4));
      if (type == "eXIf") found.exif = data;
      if (type == "iCCP") {
        // The profile's name ends with a zero, and one byte for the compression method follows.
        // For "Camera RGB" the zero is at 10 and the zlib stream starts at 12.
        const size_t start = data.find('\0') + 2;
        // The inflated size is not stored in the chunk, so a buffer of 1 MiB is used, ample for
        // the test's 70000 bytes, and cut to the size uncompress reports.
        std::string profile(1 << 20, '\0');
        uLongf size = uLongf(profile.size());
        uncompress(reinterpret_cast<Bytef*>(profile.data()), &size, reinterpret_cast<const Bytef*>(data.data() + start),
                   uLong(data.size() - start));
        found.profile = profile.substr(0, size);
      }
    }
    return found;
  }
  // JPEG segments up to the start of the scan.
  for (size_t at = 2; at + 4 <= file.size() && uint8_t(file[at]) == 0xFF && uint8_t(file[at + 1]) != 0xDA;
       at += 2 + word(at + 2, 2)) {
    // A segment's length counts its own two bytes but not the marker: a length of 16 means 14
    // bytes of data and a step of 18 to the next segment.
    const std::string data = file.substr(at + 4, word(at + 2, 2) - 2);
    // The explicit length 6 keeps the two zeros, at which a plain literal would end. They belong
    // to the identifier and are dropped with it.
    if (uint8_t(file[at + 1]) == 0xE1 && data.rfind(std::string("Exif\0\0", 6), 0) == 0) found.exif = data.substr(6);
    // The 12-byte identifier is followed by the piece's number and the count of pieces, hence 14.
    // A segment holds at most 65535 - 2 - 14 = 65519 bytes of profile, so 70000 bytes need two,
    // and the pieces are appended.
    if (uint8_t(file[at + 1]) == 0xE2 && data.rfind(std::string("ICC_PROFILE\0", 12), 0) == 0)
      found.profile += data.substr(14);  // pieces in order, as written
  }
  return found;
}

TEST(Metadata, ProfileAndExifPassBetweenPngAndJpeg) {
  ScratchFolder folder;
  // A profile too long for one JPEG segment.
  std::mt19937 random(9);
  std::string profile(70000, '\0');
  for (char& byte : profile) byte = char(random() % 7);
  // An eight-byte big-endian TIFF header, with zeros that need the explicit length. "camera" is a
  // separate literal because its first letters are hex digits and would be read as part of \x08.
  const std::string exif = std::string("MM\0*\0\0\0\x08", 8) + "camera";
  std::string compressed(compressBound(uLong(profile.size())), '\0');
  uLongf size = uLongf(compressed.size());
  compress(reinterpret_cast<Bytef*>(compressed.data()), &size, reinterpret_cast<const Bytef*>(profile.data()),
           uLong(profile.size()));
  // Cut to the compressed size, so that the chunk does not carry the unused rest of the bound.
  compressed.resize(size);
  Image image = MakeTestImage(16, 12, 3, SampleType::kU8, 4);
  const std::string iccp = std::string("Camera RGB\0\0", 12) + compressed;
  // The metadata is given in the form of PNG chunks for both files, so writing in.jpg also tests
  // the conversion into JPEG segments.
  image.metadata = {{"iCCP", std::vector<uint8_t>(iccp.begin(), iccp.end())},
                    {"eXIf", std::vector<uint8_t>(exif.begin(), exif.end())}};
  WriteImage(folder.Path("in.png"), image);
  WriteImage(folder.Path("in.jpg"), image);
  for (const char* input : {"in.png", "in.jpg"}) {
    // The inputs are checked before the tool runs, so a fault in writing them is not mistaken for
    // one in passing the data on.
    const Described given = DescribedBy(ReadFileBytes(folder.Path(input)));
    EXPECT_EQ(given.profile, profile) << input;
    EXPECT_EQ(given.exif, exif) << input;
    for (const char* output : {"out.png", "out.jpg"}) {
      SCOPED_TRACE(std::string(input) + " to " + output);
      const ToolRun run = RunTool({"median", "--radius", "1", "--quiet", folder.Path(input), folder.Path(output)});
      ASSERT_EQ(run.exitCode, 0) << run.err;
      const Described kept = DescribedBy(ReadFileBytes(folder.Path(output)));
      // The inflated profiles are compared, so a different compression of the same profile does
      // not fail the test.
      EXPECT_EQ(kept.profile, profile);
      EXPECT_EQ(kept.exif, exif);
    }
  }
}

}  // namespace
}  // namespace brisan_tool_test
