// libFuzzer harness: the XML parts of a workbook. The first byte picks the
// part (workbook, its relationships, styles, shared strings or the sheet);
// the rest replaces it in an otherwise sound package, written stored, that
// the preview then decodes.
#include <zlib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "contexts/archive/workbook_preview.hpp"

namespace {

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
// Serves both as the namespace of the r:id attribute and as the prefix of the relationship types.
constexpr std::string_view kRel =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";

// name is the path inside the ZIP. text holds raw bytes, so fuzz data may include zeros.
struct Part {
  std::string name;
  std::string text;
};

// The order gives the first input byte its meaning: 0 is the workbook, 1 its relationships, 2 the
// styles, 3 the shared strings and 4 the sheet. Reordering would point saved inputs at other
// parts. The parts refer to each other: cell A1 uses shared string 0, and B1 uses style 1, a date
// format.
std::vector<Part> template_parts() {
  const std::string main(kMain), rel(kRel);
  return {
      {"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                              "\"><sheets><sheet name=\"S\" sheetId=\"1\" r:id=\"rId1\"/>"
                              "</sheets></workbook>"},
      {"xl/_rels/workbook.xml.rels",
       "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
       "<Relationship Id=\"rId1\" Type=\"" +
           rel + "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rS\" Type=\"" +
           rel + "/sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rY\" Type=\"" +
           rel + "/styles\" Target=\"styles.xml\"/></Relationships>"},
      {"xl/styles.xml", "<styleSheet xmlns=\"" + main +
                            "\"><numFmts><numFmt numFmtId=\"164\" formatCode=\"yyyy-mm-dd\"/>"
                            "</numFmts><cellXfs><xf numFmtId=\"0\"/><xf numFmtId=\"164\"/>"
                            "</cellXfs></styleSheet>"},
      {"xl/sharedStrings.xml",
       "<sst xmlns=\"" + main + "\"><si><t>one</t></si><si><r><t>two</t></r></si></sst>"},
      {"xl/worksheets/sheet1.xml",
       "<worksheet xmlns=\"" + main +
           "\"><sheetData><row r=\"1\"><c r=\"A1\" t=\"s\"><v>0</v></c><c r=\"B1\" s=\"1\">"
           "<v>45292</v></c></row></sheetData></worksheet>"},
  };
}

// ZIP fields are little-endian, so the low byte goes first: 0x1234 is written as 34 12.
void put16(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

// A stored ZIP of the parts.
std::string package(const std::vector<Part>& parts) {
  // Local records go straight to out while the matching central records gather in directory, which
  // has to follow the last of them.
  std::string out, directory;
  for (const Part& part : parts) {
    // Computed over the replaced text, so the checksum matches and the input is not turned away
    // before its XML is read.
    const auto crc = static_cast<std::uint32_t>(::crc32(
        0, reinterpret_cast<const Bytef*>(part.text.data()), static_cast<uInt>(part.text.size())));
    const auto size = static_cast<std::uint32_t>(part.text.size());
    const auto name = static_cast<std::uint32_t>(part.name.size());
    // Taken before the local header is written, because the central record must point at the start
    // of that header.
    const auto offset = static_cast<std::uint32_t>(out.size());
    put32(out, 0x04034b50);
    for (std::uint32_t v : {20u, 0u, 0u, 0u, 0u}) put16(out, v);
    put32(out, crc);
    // Compressed and uncompressed size are the same, since the data is stored.
    put32(out, size);
    put32(out, size);
    put16(out, name);
    put16(out, 0);
    out += part.name;
    out += part.text;
    put32(directory, 0x02014b50);
    for (std::uint32_t v : {20u, 20u, 0u, 0u, 0u, 0u}) put16(directory, v);
    put32(directory, crc);
    put32(directory, size);
    put32(directory, size);
    put16(directory, name);
    for (std::uint32_t v : {0u, 0u, 0u, 0u}) put16(directory, v);
    put32(directory, 0);
    put32(directory, offset);
    directory += part.name;
  }
  // The end record needs the position where the directory starts, so it is read before the
  // directory is appended.
  const auto at = static_cast<std::uint32_t>(out.size());
  out += directory;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint32_t>(parts.size()));
  put16(out, static_cast<std::uint32_t>(parts.size()));
  put32(out, static_cast<std::uint32_t>(directory.size()));
  put32(out, at);
  put16(out, 0);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // Built once and copied for each input, so a part replaced in one run does not carry over to the
  // next.
  static const std::vector<Part> base = template_parts();
  std::vector<Part> parts = base;
  // The remainder maps any byte to one of the five parts: 7 picks index 2, the styles. An input of
  // one byte leaves the chosen part empty.
  parts[data[0] % parts.size()].text.assign(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::string zip = package(parts);
  auto preview = ostrel::archive::decode_workbook(
      std::span(reinterpret_cast<const std::uint8_t*>(zip.data()), zip.size()));
  // A decoding error is a normal outcome for broken XML. Only an accepted workbook is checked
  // further and turned into JSON.
  if (preview) {
    for (const auto& sheet : preview->sheets) {
      // Aborting makes the fuzzer record the input when a sheet keeps more cells than the limit
      // allows.
      if (sheet.cells.size() > ostrel::archive::kKeptCellLimit) std::abort();
    }
    (void)preview->to_json_text();
  }
  return 0;
}
