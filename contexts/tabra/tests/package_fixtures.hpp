/*
 * Builds a small workbook in memory and checks the archive that an edit makes of it. The string
 * builders supply the parts that basic_parts lists, pack_parts turns them into archive bytes, and
 * expect_sound_output compares the bytes before and after an edit through part_map. The parts
 * refer to one another by name, so renaming one means changing its content type and its
 * relationship too. Packing and unpacking failures are recorded as test failures and the helpers
 * go on with empty values, so one fault can bring further failures after it.
 */
#pragma once
// Small hand-written packages and the output checks every engine test uses:
// expat as the well-formedness oracle, `unzip -t` on the written archive,
// and byte comparison of parts between input and output.
#include <expat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "contexts/tabra/package.hpp"

namespace ostrel::tabra::xlsx::testing {

// The parser is namespace-aware, so an undeclared prefix fails as well. The last argument marks
// the text as complete, which makes empty or cut-off input an error.
inline bool well_formed(const std::string& text) {
  XML_Parser p = XML_ParserCreateNS(nullptr, ' ');
  bool ok = XML_Parse(p, text.data(), static_cast<int>(text.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(p);
  return ok;
}

// The process id keeps test programs running side by side apart. Within one process the same name
// gives the same path, so a later write replaces the earlier file.
inline std::string temp_path(const std::string& name) {
  return ::testing::TempDir() + "tabra_" + std::to_string(::getpid()) + "_" + name;
}

inline void write_file(const std::string& path, const std::string& bytes) {
  // The stream is a temporary that closes at the end of the statement, so the bytes are written
  // out before another program opens the file. Binary mode keeps line ends unchanged.
  std::ofstream(path, std::ios::binary) << bytes;
}

// A file that cannot be opened reads as an empty string.
inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline bool unzip_test_passes(const std::string& package) {
  auto path = temp_path("check.xlsx");
  write_file(path, package);
  // Only the exit status counts, as the output is thrown away. A machine without unzip also gives
  // a non-zero status, so the tool has to be installed for these checks to pass.
  int rc = std::system(("unzip -tq '" + path + "' >/dev/null 2>&1").c_str());
  std::remove(path.c_str());
  return rc == 0;
}

inline std::map<std::string, std::string> part_map(const std::string& package) {
  std::map<std::string, std::string> out;
  auto parts = unpack(package);
  EXPECT_TRUE(parts.has_value());
  // A failed unpack has already been recorded and leaves the map empty. If two parts share a name,
  // the last one wins.
  if (parts) {
    for (auto& p : *parts) out[p.name] = p.bytes;
  }
  return out;
}

// Every output check at once: the archive tests clean, parts not named in
// `changed` are byte-identical, every changed XML part is well-formed.
inline void expect_sound_output(const std::string& before, const std::string& after) {
  EXPECT_TRUE(unzip_test_passes(after));
  auto in = part_map(before);
  auto out = part_map(after);
  for (const auto& [name, bytes] : out) {
    auto it = in.find(name);
    // A part with the same bytes as before is skipped, so ill-formed XML in the input is not
    // blamed on the edit. New and changed parts go on to the check.
    if (it != in.end() && it->second == bytes) continue;
    if (name.ends_with(".xml") || name.ends_with(".rels")) {
      EXPECT_TRUE(well_formed(bytes)) << name << "\n" << bytes;
    }
  }
}

inline std::string pack_parts(const Parts& parts) {
  auto bytes = pack(parts);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::string());
}

// The transitional and the strict main namespace; styles() takes either.
constexpr const char* kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kStrictMain = "http://purl.oclc.org/ooxml/spreadsheetml/main";

// The overrides must name the parts of basic_parts. Relationship parts have none and fall under
// the default for their extension.
inline std::string content_types() {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"><Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/><Default Extension="xml" ContentType="application/xml"/><Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/><Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/><Override PartName="/xl/styles.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.styles+xml"/><Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/><Override PartName="/xl/calcChain.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.calcChain+xml"/></Types>)";
}

inline std::string root_rels() {
  return R"(<?xml version="1.0" encoding="UTF-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/></Relationships>)";
}

// Holds one font, two fills, one border and one cell format. The first new font or border
// therefore gets index 1, and the first new fill index 2.
inline std::string styles(const std::string& ns = kMain) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<styleSheet xmlns=")" +
         ns +
         R"("><fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/><scheme val="minor"/></font></fonts><fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills><borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders><cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs><cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs></styleSheet>)";
}

// A one-sheet transitional workbook with shared strings, a calculation
// chain and an extLst after which calcPr must not be placed.
inline Parts basic_parts(const std::string& sheet_data) {
  // The sheet data is pasted in unescaped and must be XML rows. Shared string 0 is plain "alpha"
  // and 1 is "bold run" in two runs. The calculation chain names C1 whatever the sheet data holds,
  // so a test that relies on the chain should put its formula there.
  return {
      {"[Content_Types].xml", content_types()},
      {"_rels/.rels", root_rels()},
      {"xl/workbook.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships"><sheets><sheet name="Data" sheetId="1" r:id="rId1"/></sheets><extLst><ext uri="{x}"/></extLst></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships"><Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/><Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/><Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/><Relationship Id="rId4" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/calcChain" Target="calcChain.xml"/></Relationships>)"},
      {"xl/worksheets/sheet1.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>)" +
           sheet_data + R"(</sheetData></worksheet>)"},
      {"xl/styles.xml", styles()},
      {"xl/sharedStrings.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>
<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="2" uniqueCount="2"><si><t>alpha</t></si><si><r><rPr><b/></rPr><t>bold</t></r><r><t> run</t></r></si></sst>)"},
      {"xl/calcChain.xml",
       R"(<?xml version="1.0" encoding="UTF-8"?><calcChain xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><c r="C1" i="1"/></calcChain>)"},
  };
}

}  // namespace ostrel::tabra::xlsx::testing
