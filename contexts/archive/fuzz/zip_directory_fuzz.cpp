// libFuzzer harness: any bytes as a ZIP archive. The viewer's reader opens
// it and reads every file entry; the workbook preview decodes the same
// bytes. Neither may crash, hang or break its size bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "contexts/archive/workbook_preview.hpp"
#include "contexts/archive/zip_browser.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint8_t> bytes(data, data + size);
  if (auto archive = ostrel::archive::Archive::open(bytes)) {
    const ostrel::archive::Probe go = [] { return ostrel::archive::ZipStatus(); };
    for (const auto& entry : archive->entries()) {
      auto read = archive->read(entry.path, go);
      if (read && read->size() != entry.size) std::abort();
    }
  }
  if (auto preview = ostrel::archive::decode_workbook(bytes)) {
    for (const auto& sheet : preview->sheets) {
      if (sheet.cells.size() > ostrel::archive::kKeptCellLimit) std::abort();
    }
    (void)preview->to_json_text();
  }
  return 0;
}
