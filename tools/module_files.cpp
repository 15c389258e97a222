/*
 * Reads facts out of a library file's raw bytes without loading it. All parsing goes through
 * Bytes, whose readers give 0 or shortened text beyond the end, so damaged tables yield partial
 * facts instead of stopping the work. ReadWindowsModule checks the headers, collects the sections
 * that map memory addresses to file offsets, then reads the exports and walks the resource tree
 * into a list of leaves. The property list, version details and string table are taken from those
 * leaves. DescribeLibraryFile relies on the same reader to recognise a DLL.
 */
#include "tools/module_files.h"

#include <cstdio>
#include <cstring>
#include <functional>

namespace brisan_tool {

namespace {

// Little-endian, bounds-checked view of the file. It keeps a reference, so the vector has to
// outlive it.
class Bytes {
 public:
  explicit Bytes(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}
  // Subtracting instead of adding offset and count avoids wrap-around: an offset of UINT64_MAX,
  // which fileOffset returns for "not in the file", fails here rather than turning into a small
  // number.
  bool Has(uint64_t offset, uint64_t count) const { return offset <= bytes_.size() && count <= bytes_.size() - offset; }
  uint16_t U16(uint64_t offset) const { return Has(offset, 2) ? uint16_t(bytes_[offset] | bytes_[offset + 1] << 8) : 0; }
  uint32_t U32(uint64_t offset) const {
    return Has(offset, 4) ? uint32_t(U16(offset)) | uint32_t(U16(offset + 2)) << 16 : 0;
  }
  std::string Text(uint64_t offset, uint64_t count) const {
    if (!Has(offset, count)) return "";
    return std::string(reinterpret_cast<const char*>(bytes_.data() + offset), count);
  }
  std::string CString(uint64_t offset) const {
    std::string text;
    while (offset < bytes_.size() && bytes_[offset] != 0 && text.size() < 4096) text += char(bytes_[offset++]);
    return text;
  }
  // UTF-16LE to UTF-8; `count` code units, or up to a 0 when count is -1.
  std::string Utf16(uint64_t offset, int64_t count, uint64_t* after = nullptr) const {
    std::string text;
    int64_t i = 0;
    for (; count < 0 || i < count; ++i) {
      if (!Has(offset + 2 * i, 2)) break;
      uint32_t unit = U16(offset + 2 * i);
      if (count < 0 && unit == 0) {
        ++i;
        break;
      }
      // Joins a surrogate pair into one code point: 0xD83D, 0xDE00 gives 0x10000 + 0xF400 + 0x200
      // = 0x1F600. In counted text the second half must lie within the count. An unpaired half is
      // encoded like any other unit, as three bytes.
      if (unit >= 0xD800 && unit < 0xDC00 && (count < 0 || i + 1 < count)) {
        const uint32_t low = U16(offset + 2 * (i + 1));
        if (low >= 0xDC00 && low < 0xE000) {
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
      if (unit < 0x80) {
        text += char(unit);
      } else if (unit < 0x800) {
        text += char(0xC0 | unit >> 6);
        text += char(0x80 | (unit & 0x3F));
      } else if (unit < 0x10000) {
        text += char(0xE0 | unit >> 12);
        text += char(0x80 | (unit >> 6 & 0x3F));
        text += char(0x80 | (unit & 0x3F));
      } else {
        text += char(0xF0 | unit >> 18);
        text += char(0x80 | (unit >> 12 & 0x3F));
        text += char(0x80 | (unit >> 6 & 0x3F));
        text += char(0x80 | (unit & 0x3F));
      }
    }
    // Here i already includes the terminating 0, so this is the offset just behind it.
    if (after) *after = offset + 2 * i;
    return text;
  }
  size_t size() const { return bytes_.size(); }

 private:
  const std::vector<uint8_t>& bytes_;
};

struct Section {
  uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

const char* MachineName(uint16_t machine) {
  switch (machine) {
    case 0x8664: return "x86-64";
    case 0x14C: return "x86";
    case 0xAA64: return "ARM64";
  }
  return "unknown machine";
}

// A null result makes entryName fall back to the plain number.
const char* ResourceTypeName(uint32_t id) {
  switch (id) {
    case 4: return "MENU";
    case 5: return "DIALOG";
    case 6: return "STRING";
    case 16: return "VERSION";
    case 24: return "MANIFEST";
  }
  return nullptr;
}

uint64_t Align4(uint64_t offset) { return (offset + 3) & ~uint64_t(3); }

// One node of the version resource: length, value length, type, key, value, children.
void WalkVersionBlock(const Bytes& data, uint64_t offset, uint64_t limit, int depth, WindowsModuleFacts& facts,
                      const std::string& parent) {
  // The length covers the node with its children, so it also bounds them. A length under 6 cannot
  // hold the three header fields, and the depth limit ends the recursion on malformed data.
  const uint16_t length = data.U16(offset);
  if (length < 6 || offset + length > limit || depth > 4) return;
  const uint16_t valueLength = data.U16(offset + 2);
  const uint16_t type = data.U16(offset + 4);
  uint64_t afterKey = 0;
  const std::string key = data.Utf16(offset + 6, -1, &afterKey);
  const uint64_t value = Align4(afterKey);
  // Text values are counted in UTF-16 units and binary ones in bytes, hence the doubling for type
  // 1.
  const uint64_t valueBytes = type == 1 ? uint64_t(valueLength) * 2 : valueLength;
  if (depth == 0 && valueBytes >= 52 && data.U32(value) == 0xFEEF04BD) {
    auto version = [&](uint64_t at) {
      const uint32_t ms = data.U32(at), ls = data.U32(at + 4);
      return std::to_string(ms >> 16) + "." + std::to_string(ms & 0xFFFF) + "." + std::to_string(ls >> 16) + "." +
             std::to_string(ls & 0xFFFF);
    };
    facts.fileVersion = version(value + 8);
    facts.productVersion = version(value + 16);
  }
  if (depth == 3 && parent == "StringFileInfo" && type == 1) {
    // The stated length may take in the terminating zero, which is stripped so that it does not
    // end up in the stored string.
    std::string text = data.Utf16(value, valueLength);
    while (!text.empty() && text.back() == '\0') text.pop_back();
    facts.versionStrings.emplace_back(key, text);
  }
  uint64_t child = Align4(value + valueBytes);
  while (child + 6 <= offset + length) {
    const uint16_t childLength = data.U16(child);
    // This also guarantees progress: a child of length 0 would leave the offset where it is and
    // the loop would never end.
    if (childLength < 6) break;
    // From depth 1 down, the key of the depth 1 block is handed on unchanged. That is how a string
    // at depth 3 can tell that it belongs to StringFileInfo, two levels above its direct parent.
    WalkVersionBlock(data, child, offset + length, depth + 1, facts, depth == 1 ? key : parent);
    child = Align4(child + childLength);
  }
}

}  // namespace

std::string DescribeLibraryFile(const std::vector<uint8_t>& bytes) {
  const Bytes data(bytes);
  // The literal is split because "\x7FELF" would take the E as another hex digit. Twenty bytes are
  // required since the machine field ends at offset 20.
  if (bytes.size() >= 20 && std::memcmp(bytes.data(), "\x7F" "ELF", 4) == 0) {
    const std::string width = bytes[4] == 2 ? "64-bit" : "32-bit";
    const uint16_t type = data.U16(16), machine = data.U16(18);
    const std::string kind = type == 3 ? "shared object" : (type == 2 ? "executable" : "object");
    return "ELF " + width + " " + kind + (machine == 62 ? ", x86-64" : "");
  }
  if (auto facts = ReadWindowsModule(bytes)) return "PE32+ DLL, " + facts->machine;
  if (bytes.size() >= 2 && bytes[0] == 'M' && bytes[1] == 'Z') return "PE file (not a 64-bit DLL)";
  return "not a library file";
}

std::optional<WindowsModuleFacts> ReadWindowsModule(const std::vector<uint8_t>& bytes) {
  const Bytes data(bytes);
  if (!data.Has(0, 64) || bytes[0] != 'M' || bytes[1] != 'Z') return std::nullopt;
  const uint32_t pe = data.U32(0x3C);
  // The explicit count of 4 keeps the two zero bytes in the comparison; without it the string
  // would end after "PE".
  if (data.Text(pe, 4) != std::string("PE\0\0", 4)) return std::nullopt;
  const uint64_t coff = pe + 4;
  const uint16_t sectionCount = data.U16(coff + 2);
  const uint16_t optionalSize = data.U16(coff + 16);
  const uint16_t characteristics = data.U16(coff + 18);
  const uint64_t optional = coff + 20;
  if (data.U16(optional) != 0x20B || !(characteristics & 0x2000)) return std::nullopt;  // PE32+, DLL
  WindowsModuleFacts facts;
  facts.machine = MachineName(data.U16(coff));
  // Offsets 108 and 112 are those of the PE32+ header, which is why other formats were turned away
  // above. A directory index beyond the stated count gives a zero address and size, taken below as
  // absent.
  const uint32_t directoryCount = data.U32(optional + 108);
  auto directory = [&](uint32_t index) -> std::pair<uint32_t, uint32_t> {
    if (index >= directoryCount) return {0, 0};
    return {data.U32(optional + 112 + 8 * index), data.U32(optional + 116 + 8 * index)};
  };
  std::vector<Section> sections;
  for (uint16_t i = 0; i < sectionCount; ++i) {
    const uint64_t at = optional + optionalSize + 40ull * i;
    sections.push_back({data.U32(at + 12), data.U32(at + 8), data.U32(at + 16), data.U32(at + 20)});
  }
  // Converts an address in the loaded image to an offset in the file. With a section at 0x1000
  // stored at 0x400, address 0x1010 becomes 0x410. Addresses past the section's raw data have no
  // bytes in the file and give UINT64_MAX.
  auto fileOffset = [&](uint32_t rva) -> uint64_t {
    for (const Section& s : sections) {
      const uint32_t span = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
      if (rva >= s.virtualAddress && rva - s.virtualAddress < span && rva - s.virtualAddress < s.rawSize)
        return uint64_t(s.rawOffset) + (rva - s.virtualAddress);
    }
    return UINT64_MAX;
  };

  const auto [exportRva, exportSize] = directory(0);
  if (exportRva != 0 && exportSize != 0) {
    const uint64_t exports = fileOffset(exportRva);
    if (exports != UINT64_MAX) {
      facts.exportedName = data.CString(fileOffset(data.U32(exports + 12)));
      const uint32_t names = data.U32(exports + 24);
      const uint64_t nameTable = fileOffset(data.U32(exports + 32));
      // The cap of 1024 limits the work when the count is damaged. A name whose address cannot be
      // mapped is added as an empty string.
      for (uint32_t i = 0; i < names && i < 1024 && nameTable != UINT64_MAX; ++i)
        facts.exports.push_back(data.CString(fileOffset(data.U32(nameTable + 4 * i))));
    }
  }

  const auto [resourceRva, resourceSize] = directory(2);
  const uint64_t base = resourceRva ? fileOffset(resourceRva) : UINT64_MAX;
  if (base == UINT64_MAX || resourceSize == 0) return facts;
  // Names are either numbers or counted UTF-16 strings.
  auto entryName = [&](uint32_t name, bool isType) -> std::string {
    if (name & 0x80000000u) {
      const uint64_t at = base + (name & 0x7FFFFFFFu);
      return data.Utf16(at + 2, data.U16(at));
    }
    if (isType)
      if (const char* known = ResourceTypeName(name)) return known;
    return std::to_string(name);
  };
  struct Leaf {
    std::string type, name;
    uint32_t typeId, nameId, language;
    uint64_t offset;
    uint32_t size;
  };
  std::vector<Leaf> leaves;
  // The tree has three levels: type, name, language. Each entry works on its own copy of the leaf,
  // so siblings do not overwrite each other's path. Descending only below level 2 ends the
  // recursion even if directories point back at one another.
  std::function<void(uint64_t, int, Leaf)> walk = [&](uint64_t directoryAt, int level, Leaf leaf) {
    const uint32_t count = uint32_t(data.U16(directoryAt + 12)) + data.U16(directoryAt + 14);
    for (uint32_t i = 0; i < count && i < 4096; ++i) {
      const uint64_t entry = directoryAt + 16 + 8ull * i;
      const uint32_t name = data.U32(entry), target = data.U32(entry + 4);
      Leaf next = leaf;
      if (level == 0) {
        next.type = entryName(name, true);
        next.typeId = name;
      } else if (level == 1) {
        next.name = entryName(name, false);
        next.nameId = name;
      } else {
        next.language = name;
      }
      if (target & 0x80000000u) {
        if (level < 2) walk(base + (target & 0x7FFFFFFFu), level + 1, next);
      } else if (level == 2) {
        const uint64_t dataEntry = base + target;
        // Offsets inside the tree count from its base, but the data entry holds an image address,
        // so it has to go through fileOffset. Leaves not wholly inside the file are dropped.
        next.offset = fileOffset(data.U32(dataEntry));
        next.size = data.U32(dataEntry + 4);
        if (next.offset != UINT64_MAX && data.Has(next.offset, next.size)) leaves.push_back(next);
      }
    }
  };
  walk(base, 0, Leaf{});

  for (const Leaf& leaf : leaves) {
    char language[16];
    std::snprintf(language, sizeof language, "0x%04X", leaf.language);
    facts.resources.push_back(leaf.type + "/" + leaf.name + "/" + language + " (" + std::to_string(leaf.size) +
                              " bytes)");
    if (leaf.type == "JSON" && leaf.name == "JSON_MDEF") facts.propertyList = data.Text(leaf.offset, leaf.size);
    if (leaf.typeId == 16) WalkVersionBlock(data, leaf.offset, leaf.offset + leaf.size, 0, facts, "");
    if (leaf.typeId == 6 && !(leaf.nameId & 0x80000000u)) {
      uint64_t at = leaf.offset;
      // A string block holds 16 consecutive ids, and block 7 starts at (7 - 1) * 16 = 96. An
      // unused id still takes up a zero length field, so i advances for it although nothing is
      // stored.
      for (int i = 0; i < 16 && at + 2 <= leaf.offset + leaf.size; ++i) {
        const uint16_t length = data.U16(at);
        if (length > 0) facts.strings.emplace_back(int((leaf.nameId - 1) * 16 + i), data.Utf16(at + 2, length));
        at += 2 + 2ull * length;
      }
    }
  }
  return facts;
}

}  // namespace brisan_tool
