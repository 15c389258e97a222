// Bad usage and bad input: exit code 2, one line on standard error, and no
// output file (an existing one untouched, no temporary left behind).
// Failures of the module are exit code 1. Also help, info and demo.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>

#include "tools/image_io.h"
#include "tools/tests/tool_test_support.h"

namespace brisan_tool_test {
namespace {

using namespace brisan_tool;

// Counts newline characters, not lines of text, so an unterminated last line is not counted:
// "a\nb" gives 1 and "" gives 0. A check for exactly 1 therefore also demands that a one-line
// message ends in a newline.
int LineCount(const std::string& text) { return int(std::count(text.begin(), text.end(), '\n')); }

// GoogleTest builds a new fixture for every test, so SetUp refills a scratch folder each time and
// files one test adds or changes are not there for the next.
class BadInput : public testing::Test {
 protected:
  void SetUp() override {
    WriteImage(folder_.Path("grey.png"), MakeTestImage(12, 9, 1, SampleType::kU8, 1));
    // Exists only in builds with TIFF support, so a test that names float.tif has to skip itself
    // first when TiffSupported() is false.
    if (TiffSupported()) WriteImage(folder_.Path("float.tif"), MakeTestImage(12, 9, 1, SampleType::kF32, 2));
    WriteFileBytes(folder_.Path("notes.txt"), "just some text\n");
    // The explicit length 8 keeps the zero bytes; built from the bare literal, the string would
    // end after "BM\x36". With the padding the file is 68 bytes that carry a .png name but no PNG
    // signature.
    WriteFileBytes(folder_.Path("bitmap.png"), std::string("BM\x36\0\0\0\0\0", 8) + std::string(60, '\0'));
    const std::string whole = ReadFileBytes(folder_.Path("grey.png"));
    // The IEND chunk that closes a PNG takes 12 bytes, so cutting 30 also removes the 18 bytes
    // before it. The signature at the front survives, which makes this a damaged PNG and not an
    // unknown format.
    WriteFileBytes(folder_.Path("cut.png"), whole.substr(0, whole.size() - 30));
    // A folder with an image's name serves both as an input that cannot be read and as an output
    // that cannot be written.
    mkdir(folder_.Path("folder.png").c_str(), 0755);
  }

  // Runs the tool with IN OUT replaced by paths in the scratch folder and
  // checks the outcome: `code`, a one-line message that names the problem,
  // and no output.
  void ExpectRejected(std::vector<std::string> arguments, const std::string& mentions, int code = 2) {
    // `arguments` is a by-value copy, so the paths can be put in place without touching the
    // caller's list. The prefix is cut off by its length, 3 or 4 characters; anything without a
    // prefix, such as an option or a number, goes through unchanged.
    for (std::string& a : arguments) {
      if (a.rfind("IN:", 0) == 0) a = folder_.Path(a.substr(3));
      if (a.rfind("OUT:", 0) == 0) a = folder_.Path(a.substr(4));
    }
    std::string shown;
    for (const std::string& a : arguments) shown += a + " ";
    // Adds the command line to each failure reported below, which is the only way to tell which
    // row of a table of cases went wrong.
    SCOPED_TRACE(shown);
    // Must be taken before the run: the comparison at the end is against this listing, so files a
    // test prepared beforehand do not count as output. Tests that also care about the bytes of an
    // existing file compare those themselves.
    const std::vector<std::string> before = folder_.Entries();
    const ToolRun run = RunTool(arguments);
    EXPECT_EQ(run.exitCode, code);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(LineCount(run.err), 1) << run.err;
    // rfind with position 0 can match only at the very start, so this is a prefix test: the
    // message has to begin with the program's name.
    EXPECT_EQ(run.err.rfind("brisan", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(mentions), std::string::npos) << run.err;
    EXPECT_EQ(folder_.Entries(), before) << "files appeared or vanished";
  }

  ScratchFolder folder_;
};

// The last two inputs both have .png names but expect different messages: the bitmap fails on its
// first bytes as an unsupported format, while the cut file is recognised as PNG and fails while
// being read.
TEST_F(BadInput, FilesThatCannotBeRead) {
  ExpectRejected({"median", "--radius", "1", "IN:missing.png", "OUT:out.png"}, "No such file");
  ExpectRejected({"median", "--radius", "1", "IN:folder.png", "OUT:out.png"}, "folder");
  ExpectRejected({"median", "--radius", "1", "IN:notes.txt", "OUT:out.png"}, "unsupported file format");
  ExpectRejected({"median", "--radius", "1", "IN:bitmap.png", "OUT:out.png"}, "unsupported file format");
  ExpectRejected({"blur", "--radius", "1", "--threshold", "5", "IN:cut.png", "OUT:out.png"}, "not a readable PNG");
}

TEST_F(BadInput, DepthsARoutineDoesNotTake) {
  // Has to come before the first use of float.tif, which SetUp leaves out in such builds.
  if (!TiffSupported()) GTEST_SKIP() << "built without TIFF";
  ExpectRejected({"median", "--radius", "1", "IN:float.tif", "OUT:out.png"}, "32-bit float");
  ExpectRejected({"blur", "--radius", "1", "--threshold", "3", "IN:float.tif", "OUT:out.png"}, "--float");
  ExpectRejected({"convolve", "--kernel", "box:3", "IN:float.tif", "OUT:out.png"}, "32-bit float");
  // A TIFF of 64-bit samples.
  Image wide = MakeTestImage(4, 4, 1, SampleType::kF32, 3);
  WriteImage(folder_.Path("double.tif"), wide);
  // The loop looks for a 12-byte little-endian TIFF directory entry: tag 258 stored as bytes 2, 1,
  // then type 3 (a 16-bit value), then at offset 8 the value 32. It starts after the 8-byte file
  // header and moves by 2, since directories begin on even offsets.
  std::string bytes = ReadFileBytes(folder_.Path("double.tif"));
  // Rewritten by hand: BitsPerSample 64 (tag 258) makes it a sample format
  // brisan does not read.
  for (size_t i = 8; i + 12 <= bytes.size(); i += 2)
    if (uint8_t(bytes[i]) == 2 && uint8_t(bytes[i + 1]) == 1 && uint8_t(bytes[i + 2]) == 3 && bytes[i + 3] == 0 &&
        uint8_t(bytes[i + 8]) == 32) {
      // Only the low byte of the value changes, from 32 to 64; the sample data stays as it was, so
      // the file is wrong in its description alone.
      bytes[i + 8] = 64;
      // Stops at the first match, so later bytes that happen to look like the same entry are left
      // alone.
      break;
    }
  WriteFileBytes(folder_.Path("double.tif"), bytes);
  ExpectRejected({"diffuse", "IN:double.tif", "OUT:out.tif"}, "TIFF");
}

TEST_F(BadInput, ParametersOutOfRange) {
  // `arguments` holds the command and its options without files; `mentions` is a piece of text the
  // error message must contain.
  struct Case {
    std::vector<std::string> arguments;
    const char* mentions;
  };
  // Messages about kernels count rows from 1: "1 2; 3" splits at the semicolon into rows of two
  // weights and one, hence "row 2 has 1 weight, the first row 2". The all-zero kernel must bring
  // up --divisor although its row never passes that option.
  const std::vector<Case> cases = {
      {{"median", "--radius", "-1"}, "--radius"},
      {{"median", "--radius", "1001"}, "--radius"},
      {{"median", "--radius", "two"}, "--radius"},
      {{"median"}, "needs --radius"},
      {{"blur", "--radius", "3", "--threshold", "0"}, "--threshold"},
      {{"blur", "--radius", "3", "--threshold", "1001"}, "--threshold"},
      {{"blur", "--radius", "3"}, "needs --threshold"},
      {{"blur", "--radius", "3", "--threshold", "4", "--float", "--full-precision"}, "--full-precision"},
      {{"convolve", "--kernel", "1 2; 3"}, "kernel row 2 has 1 weight, the first row 2"},
      {{"convolve", "--kernel", "1; 2 3 4"}, "kernel row 2 has 3 weights, the first row 1"},
      {{"convolve", "--kernel", "1 300 1"}, "'300'"},
      {{"convolve", "--kernel", "1 -2 1"}, "'-2'"},
      {{"convolve", "--kernel", "box:0"}, "box:0"},
      {{"convolve", "--kernel", "star:5"}, "star"},
      {{"convolve", "--kernel", "0 0; 0 0"}, "--divisor"},
      {{"convolve", "--kernel", "box:3", "--divisor", "0"}, "--divisor"},
      {{"convolve"}, "needs --kernel"},
      {{"diffuse", "--iterations", "-1"}, "--iterations"},
      {{"diffuse", "--iterations", "10001"}, "--iterations"},
      {{"diffuse", "--time-step", "0"}, "--time-step"},
      {{"diffuse", "--time-step", "0.3"}, "--time-step"},
      {{"diffuse", "--fidelity", "-0.5"}, "--fidelity"},
      {{"diffuse", "--contrast", "nan"}, "--contrast"},
      {{"median", "--radius", "1", "--threads", "0"}, "--threads"},
      {{"median", "--radius", "1", "--tile", "0x4"}, "--tile"},
      {{"median", "--radius", "1", "--colour", "red"}, "unknown option '--colour'"},
      {{"median", "-r", "2"}, "unknown option '-r'"},
      {{"median", "--radius", "1", "-t=4"}, "unknown option '-t'"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> arguments = c.arguments;
    // Valid files are added to every row, so that the option under test is the only thing wrong
    // with the command line.
    arguments.insert(arguments.end(), {"IN:grey.png", "OUT:out.png"});
    ExpectRejected(arguments, c.mentions);
  }
  // These cases stay out of the table because the loop appends two paths: here a path would follow
  // --radius and stand where its value belongs, and the next cases depend on how many paths are
  // given.
  ExpectRejected({"median", "IN:grey.png", "OUT:out.png", "--radius"}, "needs a value");
  ExpectRejected({"median", "--radius", "1", "IN:grey.png"}, "needs an input and an output");
  ExpectRejected({"median", "--radius", "1", "IN:grey.png", "OUT:a.png", "OUT:b.png"}, "unexpected argument");
  ExpectRejected({"sharpen"}, "unknown command");
}

TEST_F(BadInput, OutputsThatCannotBeWritten) {
  ExpectRejected({"median", "--radius", "1", "IN:grey.png", "OUT:out.bmp"}, "unsupported output format");
  ExpectRejected({"median", "--radius", "1", "IN:grey.png", "OUT:no/such/out.png"}, "does not exist");
  ExpectRejected({"median", "--radius", "1", "IN:grey.png", "OUT:folder.png"}, "is a folder");
  // An overwritten file keeps its name, so the folder listing in ExpectRejected would not show the
  // damage; the bytes are compared as well.
  const std::string original = ReadFileBytes(folder_.Path("grey.png"));
  ExpectRejected({"median", "--radius", "1", "IN:grey.png", "OUT:grey.png"}, "input");
  EXPECT_EQ(ReadFileBytes(folder_.Path("grey.png")), original);
}

TEST_F(BadInput, FailedRunLeavesAnExistingOutputAlone) {
  // The contents need not be an image, only something recognisable to compare after both failed
  // runs, one stopped by its input and one by its module.
  WriteFileBytes(folder_.Path("out.png"), "precious");
  ExpectRejected({"median", "--radius", "1", "IN:notes.txt", "OUT:out.png"}, "unsupported");
  ExpectRejected({"median", "--radius", "1", "--module", "IN:notes.txt", "IN:grey.png", "OUT:out.png"},
                 "cannot load the module", 1);
  EXPECT_EQ(ReadFileBytes(folder_.Path("out.png")), "precious");
}

// The exit code separates two cases: a module path that does not exist is bad usage, 2, while a
// file that exists but cannot be loaded is a failure of the module, 1.
TEST_F(BadInput, ModulesThatDoNotLoadOrDoNotExist) {
  ExpectRejected({"median", "--radius", "1", "--module", "IN:nothing.so", "IN:grey.png", "OUT:out.png"}, "module", 2);
  ExpectRejected({"info", "--module", "IN:nothing.so"}, "module", 2);
  ExpectRejected({"info", "--module", "IN:notes.txt"}, "cannot load the module", 1);
}

TEST_F(BadInput, ModulesWhoseStartupFailsOrInstallsTooLittle) {
  // Run through RunTool directly, since ExpectRejected has no way to pass the environment variable
  // that steers the probe module. The paths are therefore written out in full.
  const std::vector<std::string> median = {"median", "--radius", "1", "--module", BRISAN_PROBE_MODULE_PATH,
                                           folder_.Path("grey.png"), folder_.Path("out.png")};
  const ToolRun failed = RunTool(median, {"BRISAN_PROBE_STARTUP=fail"});
  EXPECT_EQ(failed.exitCode, 1);
  EXPECT_NE(failed.err.find("startup failed with status -1"), std::string::npos) << failed.err;
  const ToolRun missing = RunTool(median, {"BRISAN_PROBE_STARTUP=leave-median8"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_NE(missing.err.find("did not install Median8 (filt slot 22"), std::string::npos) << missing.err;
  // Both runs above name the same output, so one check after the second covers them both.
  EXPECT_FALSE(FileExists(folder_.Path("out.png")));
  // Unlike median, info still succeeds when a routine is missing and reports what is there: 5
  // entries here, against the 6 the Info test expects from the same module without the variable.
  const ToolRun info = RunTool({"info", "--module", BRISAN_PROBE_MODULE_PATH}, {"BRISAN_PROBE_STARTUP=leave-median8"});
  EXPECT_EQ(info.exitCode, 0);
  EXPECT_NE(info.out.find("(5 of the"), std::string::npos) << info.out;
  EXPECT_EQ(info.out.find("Median8 "), std::string::npos) << info.out;
}

TEST_F(BadInput, GreyAndAlphaAsTiffIsRefusedBeforeAnyWork) {
  if (!TiffSupported()) GTEST_SKIP() << "built without TIFF";
  // Two channels make grey+alpha, which PNG can hold, so the input is fine and the refusal is
  // about the TIFF output.
  WriteImage(folder_.Path("ga.png"), MakeTestImage(6, 5, 2, SampleType::kU8, 9));
  ExpectRejected({"median", "--radius", "1", "IN:ga.png", "OUT:out.tif"}, "grey+alpha");
}

TEST_F(BadInput, OnlyCommandLineMistakesPointAtTheHelp) {
  // A malformed option value should point at the command's help; the unreadable file in the second
  // run should not, since help would not solve it.
  const ToolRun option = RunTool({"median", "--radius", "x", folder_.Path("grey.png"), folder_.Path("out.png")});
  EXPECT_NE(option.err.find("(see 'brisan median --help')"), std::string::npos) << option.err;
  const ToolRun file = RunTool({"median", "--radius", "1", folder_.Path("notes.txt"), folder_.Path("out.png")});
  EXPECT_EQ(file.err.find("--help"), std::string::npos) << file.err;
}

TEST_F(BadInput, DemoFolderThatIsAFile) {
  ExpectRejected({"demo", "--size", "16x16", "IN:notes.txt"}, "not a folder");
}

TEST(Help, EveryCommandDescribesItself) {
  for (const char* command : {"median", "blur", "convolve", "diffuse", "demo", "info"}) {
    SCOPED_TRACE(command);
    const ToolRun run = RunTool({command, "--help"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.rfind(std::string("usage: brisan ") + command, 0), 0u) << run.out;
    EXPECT_EQ(run.err, "");
  }
  const ToolRun top = RunTool({"--help"});
  EXPECT_EQ(top.exitCode, 0);
  for (const char* command : {"median", "blur", "convolve", "diffuse", "demo", "info"})
    EXPECT_NE(top.out.find(std::string("  ") + command + " "), std::string::npos) << command;
  // No arguments at all counts as bad usage: the usage text goes to standard error with exit code
  // 2, whereas --help prints to standard output with 0.
  const ToolRun bare = RunTool({});
  EXPECT_EQ(bare.exitCode, 2);
  EXPECT_NE(bare.err.find("usage: brisan"), std::string::npos);
}

TEST(Help, HelpCommandVersionAndTheOverviewListThem) {
  for (const char* command : {"median", "blur", "convolve", "diffuse", "demo", "info"}) {
    SCOPED_TRACE(command);
    const ToolRun help = RunTool({"help", command});
    EXPECT_EQ(help.exitCode, 0);
    // Compares the whole text, so the two ways of asking for help cannot drift apart.
    EXPECT_EQ(help.out, RunTool({command, "--help"}).out);
    EXPECT_EQ(help.err, "");
  }
  const ToolRun unknown = RunTool({"help", "sharpen"});
  EXPECT_EQ(unknown.exitCode, 2);
  EXPECT_NE(unknown.err.find("unknown command 'sharpen'"), std::string::npos) << unknown.err;
  const ToolRun version = RunTool({"--version"});
  EXPECT_EQ(version.exitCode, 0);
  EXPECT_EQ(version.out.rfind("brisan ", 0), 0u) << version.out;
  const ToolRun top = RunTool({"--help"});
  for (const char* option : {"--version", "--help", "brisan help COMMAND"})
    EXPECT_NE(top.out.find(option), std::string::npos) << option << "\n" << top.out;
}

TEST(Help, SixteenBitPrecisionAndTheDivisorLimitAreStated) {
  for (const char* command : {"median", "blur", "convolve"}) {
    SCOPED_TRACE(command);
    const std::string help = RunTool({command, "--help"}).out;
    // The sentence is searched for as one unbroken string, so rewording the help or wrapping it at
    // another place fails this test.
    EXPECT_NE(help.find("16-bit files are processed at the host's precision, 15 bits plus one value"),
              std::string::npos)
        << help;
  }
  EXPECT_NE(RunTool({"convolve", "--help"}).out.find("the tool refuses (exit 2) a divisor"), std::string::npos);
}

TEST(Info, ShowsWhatStartupInstalled) {
  const ToolRun run = RunTool({"info"});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // The spaces are part of the match: slot numbers are padded to three columns, "slot  22" against
  // "slot 108". The 7 is the six filt slots plus the one core slot listed here.
  for (const char* text : {"ELF 64-bit shared object", "reported 0", "block copy of 2816 bytes", "filt slot  22  Median8",
                           "filt slot  71  Median16", "filt slot 108  Convolve16", "filt slot 155  RangeBlurFloat",
                           "filt slot 156  RangeBlur16", "filt slot 174  DiffuseFloat", "core slot   3  CorePassThrough",
                           "(7 of the", "code path"})
    EXPECT_NE(run.out.find(text), std::string::npos) << text << "\n" << run.out;
  const ToolRun probe = RunTool({"info", "--module", BRISAN_PROBE_MODULE_PATH});
  ASSERT_EQ(probe.exitCode, 0) << probe.err;
  EXPECT_NE(probe.out.find("(6 of the"), std::string::npos) << probe.out;
}

TEST(Demo, WritesEveryResultAndTheContactSheet) {
  ScratchFolder folder;
  // Neither demo nor nested exists yet, so the command has to create both levels.
  const std::string out = folder.Path("demo/nested");
  const ToolRun run = RunTool({"demo", "--size", "40x24", "--threads", "2", out});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  for (const char* routine : {"Median8", "Median16", "RangeBlur16", "RangeBlurFloat", "Convolve16", "DiffuseFloat"})
    EXPECT_NE(run.out.find(routine), std::string::npos) << routine;
  EXPECT_NE(run.out.find(" ms "), std::string::npos);
  const std::vector<std::string> results = {"median8_r2.png",       "median16_r4.png",     "blur16_r4_t12.png",
                                            "blur16_r20_t12.png",   "blurfloat_r4_t12.png", "blurfloat_r15_t12.png",
                                            "convolve_gauss9.png", "convolve_disc11.png", "diffuse_n30.png"};
  for (const std::string& name : results) {
    SCOPED_TRACE(name);
    const Image image = ReadImage(out + "/" + name);
    EXPECT_EQ(image.width, 40);
    EXPECT_EQ(image.height, 24);
    EXPECT_EQ(image.channels, 3);
  }
  const Image sheet = ReadImage(out + "/contact_sheet.png");
  // Five columns of 40 pixels, each with a gap of 4, and one more gap at the edge: 5 * 44 + 4 =
  // 224.
  EXPECT_EQ(sheet.width, 5 * (40 + 4) + 4);
  EXPECT_EQ(sheet.type, SampleType::kU8);
  // Writes into the folder the first run filled, so this also requires that existing results do
  // not stop a later demo.
  const ToolRun quiet = RunTool({"demo", "--size", "16x16", "--quiet", out});
  EXPECT_EQ(quiet.exitCode, 0);
  EXPECT_EQ(quiet.out, "");
  EXPECT_EQ(quiet.err, "");
}

TEST(Demo, NamesARoutineThatCrashesAndShowsTheOthers) {
  ScratchFolder folder;
  const ToolRun run = RunTool({"demo", "--size", "32x16", "--module", BRISAN_PROBE_MODULE_PATH, folder.Path("demo")},
                              // Under AddressSanitizer: let the signal end the process, as it would.
                              {"BRISAN_PROBE_STARTUP=crash-median8", "ASAN_OPTIONS=handle_segv=0"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_NE(run.err.find("Median8 (radius 2, 8-bit) crashed"), std::string::npos) << run.err;
  EXPECT_EQ(LineCount(run.err), 1) << run.err;
  EXPECT_NE(run.out.find("FAILED"), std::string::npos) << run.out;
  // Only the crashed routine's picture is missing. The later results and the contact sheet must
  // still appear, so a crash in one routine must not end the whole run.
  EXPECT_FALSE(FileExists(folder.Path("demo/median8_r2.png")));
  EXPECT_TRUE(FileExists(folder.Path("demo/median16_r4.png")));
  EXPECT_TRUE(FileExists(folder.Path("demo/diffuse_n30.png")));
  EXPECT_TRUE(FileExists(folder.Path("demo/contact_sheet.png")));
}

TEST(Summary, OneLineUnlessQuiet) {
  ScratchFolder folder;
  WriteImage(folder.Path("in.png"), MakeTestImage(10, 10, 3, SampleType::kU8, 4));
  const ToolRun run = RunTool({"median", "--radius", "1", folder.Path("in.png"), folder.Path("out.png")});
  ASSERT_EQ(run.exitCode, 0) << run.err;
  // Exactly one newline on standard output: the summary is a single line, and the checks below
  // look for its parts, with three channels shown as RGB.
  EXPECT_EQ(LineCount(run.out), 1);
  EXPECT_NE(run.out.find("Median8 radius 1 on 10x10 RGB 8-bit"), std::string::npos) << run.out;
  // The routine's time, then the whole run's.
  EXPECT_NE(run.out.find(" in all)\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.err, "");
}

}  // namespace
}  // namespace brisan_tool_test
