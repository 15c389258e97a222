// The DLL as Windows and the host see it: its export directory and every
// resource, read back through the Windows API.
#if defined(_WIN32)

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>

#include <string>
#include <vector>

#include "tests/module_under_test.h"

namespace brisan_test {
namespace {

// MAKELANGID packs the sublanguage above the primary language: (1 << 10) | 9 is 1033, or 0x0409,
// the same number the language test at the end spells out in its labels.
const WORD kLanguage = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// GTEST_SKIP in SetUp also keeps the test body from running, so with the linked module no test
// reaches the code that reads module_, which would still be null there.
class WindowsModule : public testing::Test {
 protected:
  void SetUp() override {
    if (TestingLinkedModule()) GTEST_SKIP() << "needs the DLL (--module=)";
    module_ = static_cast<HMODULE>(TestedLibraryHandle());
  }

  // An absent resource comes back as an empty string, so a test fails on its comparison and not on
  // a null pointer. The copy takes its length from SizeofResource, which keeps zero bytes inside
  // binary resources such as the dialog.
  std::string Resource(LPCSTR type, LPCSTR name) {
    HRSRC found = FindResourceExA(module_, type, name, kLanguage);
    if (found == nullptr) return std::string();
    HGLOBAL loaded = LoadResource(module_, found);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    return std::string(bytes, SizeofResource(module_, found));
  }

  // The key 040904B0 joins language 0x0409 and code page 0x04B0 (1200, Unicode), the pair the
  // version test reads from the Translation entry. The reported length counts the terminating
  // zero, so "26.8" is reported as 5 and returned with 4 characters. A length of 0 is kept from
  // wrapping around to a huge unsigned count.
  std::wstring VersionString(const std::vector<char>& info, const wchar_t* name) {
    std::wstring path = std::wstring(L"\\StringFileInfo\\040904B0\\") + name;
    wchar_t* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(info.data(), path.c_str(), reinterpret_cast<void**>(&value), &length)) return L"<missing>";
    return std::wstring(value, length > 0 ? length - 1 : 0);
  }

  HMODULE module_ = nullptr;
};

// A loaded module's handle is its base address, so the headers are read straight from memory and
// every relative address in them is added to base.
TEST_F(WindowsModule, ExportsOnlyPluginMainByNameAtOrdinalOne) {
  const auto* base = reinterpret_cast<const uint8_t*>(module_);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  // The header is read with the 64-bit layout, in which the data directories sit at other offsets
  // than in a 32-bit one. A mismatch must therefore stop the test before the directory is used.
  ASSERT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC) << "PE32+";
  EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  // An address of 0 means there is no export directory, and adding it to base would read the DOS
  // header as one.
  ASSERT_NE(directory.VirtualAddress, 0u);
  const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  EXPECT_STREQ(reinterpret_cast<const char*>(base + exports->Name), "Brisan.7QX");
  EXPECT_EQ(exports->Base, 1u);
  // These two counts are asserted because names[0] and ordinals[0] below are valid with at least
  // one entry in each table.
  ASSERT_EQ(exports->NumberOfFunctions, 1u);
  ASSERT_EQ(exports->NumberOfNames, 1u);
  const auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  const auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  EXPECT_STREQ(reinterpret_cast<const char*>(base + names[0]), "PluginMain");
  // The name-ordinal table holds indexes counted from zero, not ordinals: index 0 plus base 1
  // gives ordinal 1.
  EXPECT_EQ(ordinals[0] + exports->Base, 1u);
  // MAKEINTRESOURCEA passes the ordinal in place of a name pointer. Both lookups must lead to the
  // same address.
  EXPECT_EQ(reinterpret_cast<void*>(GetProcAddress(module_, MAKEINTRESOURCEA(1))),
            reinterpret_cast<void*>(GetProcAddress(module_, "PluginMain")));
}

TEST_F(WindowsModule, PropertyListIsTheExactJsonText) {
  // The values carry their own JSON quotes, so strings, numbers and booleans go through one loop.
  // The order of the rows matters, since the whole text is compared byte for byte, tabs and CR LF
  // included.
  const char* keys[][2] = {
      {"Kind", "\"Extension\""},
      {"Name", "\"Brisan Routines\""},
      {"NoAboutBox", "true"},
      {"ZStringName", "\"$$$/MarlixPlugin/MDEFInfo/PluginName/BrisanRoutines=Brisan Routines\""},
      {"Version", "2"},
      {"SubVersion", "0"},
      {"Priority", "0"},
      {"ComponentVersionShortNum", "26"},
      {"ComponentVersionMinorRevNum", "8"},
      {"ComponentVersionDotRevNum", "0"},
      {"ComponentName", "\"Brisan\""},
      {"MonitorScalingAware", "true"},
      {"CodeMacARM64", "\"PluginMain\""},
      {"CodeMacIntel64", "\"PluginMain\""},
      {"CodeEntryPointWin64", "\"PluginMain\""},
  };
  std::string expected = "{\r\n\t\"MDEFs\": [\r\n\t\t{\r\n";
  const size_t count = sizeof(keys) / sizeof(keys[0]);
  // Each pair but the last ends in a comma.
  for (size_t i = 0; i < count; ++i)
    expected += std::string("\t\t\t\"") + keys[i][0] + "\": " + keys[i][1] + (i + 1 < count ? ",\r\n" : "\r\n");
  expected += "\t\t}\r\n\t]\r\n}\r\n";
  EXPECT_EQ(Resource("JSON", "JSON_MDEF"), expected);
}

TEST_F(WindowsModule, StringTableHoldsTheNameAndNotice) {
  wchar_t buffer[512];
  ASSERT_GT(LoadStringW(module_, 1, buffer, 512), 0);
  EXPECT_EQ(std::wstring(buffer), L"Brisan Routines");
  // String 0 is a valid id, and LoadStringW returns 0 for a string that is absent or empty.
  ASSERT_GT(LoadStringW(module_, 0, buffer, 512), 0);
  const std::wstring first = buffer;
  const std::wstring heading = L"Brisan Routines Extension\n";
  ASSERT_EQ(first.substr(0, heading.size()), heading);
  EXPECT_GT(first.size(), heading.size()) << "a maker's notice follows";
  // The search starts behind the heading, whose own line break would otherwise be found.
  EXPECT_EQ(first.find(L'\n', heading.size()), std::wstring::npos) << "two lines";
  // Windows stores strings in blocks of 16, so ids 0 to 15 share block 1, the single string table
  // resource the language test lists as #6/#1. The unused slots of that block must be empty.
  for (UINT id = 2; id < 16; ++id) EXPECT_EQ(LoadStringW(module_, id, buffer, 512), 0) << "string " << id;
}

TEST_F(WindowsModule, Dialog16000IsAnEmptyModalPopUp) {
  const std::string bytes = Resource(MAKEINTRESOURCEA(5) /* RT_DIALOG */, MAKEINTRESOURCEA(16000));
  ASSERT_GE(bytes.size(), sizeof(DLGTEMPLATE));
  DLGTEMPLATE dialog;
  // Copying the header out of the byte string avoids relying on the alignment of its buffer.
  memcpy(&dialog, bytes.data(), sizeof dialog);
  EXPECT_EQ(dialog.style, DWORD(WS_POPUP | DS_MODALFRAME | DS_SETFONT));
  EXPECT_EQ(dialog.dwExtendedStyle, 0u);
  EXPECT_EQ(dialog.cdit, 0);
  EXPECT_EQ(dialog.x, 0);
  EXPECT_EQ(dialog.y, 0);
  EXPECT_EQ(dialog.cx, 215);
  EXPECT_EQ(dialog.cy, 77);
  // After the fixed part: menu, class, caption, then the font.
  const auto* words = reinterpret_cast<const uint16_t*>(bytes.data() + 18);
  // Menu, class and caption are fields of variable length, and each takes a single zero word when
  // empty. The fixed indexes hold for that case alone. The point size and font name follow because
  // the style has DS_SETFONT.
  EXPECT_EQ(words[0], 0) << "no menu";
  EXPECT_EQ(words[1], 0) << "default class";
  EXPECT_EQ(words[2], 0) << "empty caption";
  EXPECT_EQ(words[3], 8) << "point size";
  std::wstring font;
  for (const uint16_t* c = words + 4; *c != 0; ++c) font.push_back(static_cast<wchar_t>(*c));
  EXPECT_EQ(font, L"MS Sans Serif");
}

// The version functions read the file on disk, so the test first asks the loaded module for its
// path.
TEST_F(WindowsModule, VersionInformationIs26_8_0_1) {
  std::wstring path(MAX_PATH, L'\0');
  // The returned length leaves out the terminating zero, so resize cuts the padding off the
  // buffer.
  path.resize(GetModuleFileNameW(module_, path.data(), MAX_PATH));
  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // Each 32-bit half packs two numbers, the first in the high word: 26 x 65536 + 8 = 1703944 for
  // 26.8. The low half adds 0 and 1, which makes 26.8.0.1.
  EXPECT_EQ(fixed->dwFileVersionMS, (26u << 16) | 8u);
  EXPECT_EQ(fixed->dwFileVersionLS, (0u << 16) | 1u);
  EXPECT_EQ(fixed->dwProductVersionMS, (26u << 16) | 8u);
  EXPECT_EQ(fixed->dwProductVersionLS, (0u << 16) | 1u);
  EXPECT_EQ(fixed->dwFileFlagsMask, 0x3Fu);
  EXPECT_EQ(fixed->dwFileFlags, 0u);
  EXPECT_EQ(fixed->dwFileOS, DWORD(VOS__WINDOWS32));
  EXPECT_EQ(fixed->dwFileType, DWORD(VFT_DLL));
  EXPECT_EQ(VersionString(info, L"FileVersion"), L"26.8");
  EXPECT_EQ(VersionString(info, L"ProductVersion"), L"26.8");
  EXPECT_EQ(VersionString(info, L"InternalName"), L"Brisan");
  EXPECT_EQ(VersionString(info, L"OriginalFilename"), L"Brisan.7QX");
  // These entries are checked for presence, whatever their text is.
  for (const wchar_t* named : {L"CompanyName", L"FileDescription", L"LegalCopyright", L"ProductName"})
    EXPECT_NE(VersionString(info, named), L"<missing>") << named;
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                             &length));
  // Four bytes are one pair of language and code page, which also keeps both indexes below within
  // the data.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0409);
  EXPECT_EQ(translation[1], 1200);
}

TEST_F(WindowsModule, ManifestRunsAsInvokerWithoutUiAccess) {
  // Id 2 is the manifest id for DLLs; executables use 1.
  const std::string manifest = Resource(MAKEINTRESOURCEA(24) /* RT_MANIFEST */, MAKEINTRESOURCEA(2));
  EXPECT_NE(manifest.find("requestedExecutionLevel level=\"asInvoker\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("uiAccess=\"false\""), std::string::npos);
}

// Every resource of the module exists in language 1033 and in no other.
std::vector<std::string> collected;

// Innermost of three nested callbacks: types lead to names, names to languages. Each resource ends
// up as one label, so the dialog with type 5 and name 16000 becomes "#5/#16000/1033".
BOOL CALLBACK CollectLanguage(HMODULE, LPCSTR type, LPCSTR name, WORD language, LONG_PTR) {
  auto label = [](LPCSTR text) {
    // A type or name is either a number stored in the pointer or a real string. Reading a number
    // as a string would access an invalid address.
    return IS_INTRESOURCE(text) ? "#" + std::to_string(reinterpret_cast<uintptr_t>(text)) : std::string(text);
  };
  collected.push_back(label(type) + "/" + label(name) + "/" + std::to_string(language));
  return TRUE;
}

// Returning TRUE keeps the enumeration going; FALSE would end it after the first name.
BOOL CALLBACK CollectName(HMODULE module, LPCSTR type, LPSTR name, LONG_PTR) {
  EnumResourceLanguagesA(module, type, name, CollectLanguage, 0);
  return TRUE;
}

BOOL CALLBACK CollectType(HMODULE module, LPSTR type, LONG_PTR) {
  EnumResourceNamesA(module, type, CollectName, 0);
  return TRUE;
}

TEST_F(WindowsModule, EveryResourceIsInLanguage1033Only) {
  // The list is global, so a repeated run in the same process would otherwise find the old labels
  // in it.
  collected.clear();
  EnumResourceTypesA(module_, CollectType, 0);
  const std::vector<std::string> expected = {"#16/#1/1033", "#24/#2/1033", "#5/#16000/1033", "#6/#1/1033",
                                             "JSON/JSON_MDEF/1033"};
  std::vector<std::string> sorted = collected;
  // The expected list is in text order, where "#24" comes before "#5" and '#' before 'J'. Sorting
  // makes the comparison independent of the enumeration order. A missing, extra or differently
  // localised resource changes the list.
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(sorted, expected);
}

}  // namespace
}  // namespace brisan_test

#endif  // _WIN32
