// A ~5 MB workbook of 50,000 cells written by LibreOffice, through the
// file-editor commands of the whole program (dispatcher, session, store,
// the real extension runtime host): opening it to its bytes and cell data,
// and saving one cell as a patch through the commit journal. Beside it, in
// the same run, LibreOffice headless opening and saving the same workbook
// (`soffice --convert-to xlsx`), the round trip a person would otherwise
// make. The workbook is made once and kept in /tmp/ostrel_sheet_bench_5mb.
// The same open to the first drawn grid in the real window is
// ui/bench/sheet_open_bench.py.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "apps/desktop/app/application_assembly.hpp"
#include "contexts/tabra/package.hpp"
#include "contexts/tabra/worksheet_cells.hpp"
#include "platform/core/ids.hpp"
#include "platform/core/json.hpp"
#include "platform/webview/headless/headless_app.hpp"

namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using ostrel::core::Json;
using ostrel::core::OrderedJson;

// The folder outlives the run and also holds gen.py and the LibreOffice profile. workbook() tests
// only whether book.xlsx exists, so a change to kRows or kGenerator takes effect only once that
// file is deleted.
const fs::path kDir = "/tmp/ostrel_sheet_bench_5mb";
constexpr int kRows = 10000;  // five columns: 50,000 cells

// Each row gives two numbers (the row index and a random value) and three 210-character strings,
// so 10,000 rows carry about 6.3 MB of text before compression. The fixed seed makes a regenerated
// workbook hold the same values.
constexpr const char* kGenerator = R"(
import random, string, sys
random.seed(5)
rows = int(sys.argv[1])
letters = string.ascii_letters + "     "
out = open(sys.argv[2], "w")
out.write('<?xml version="1.0" encoding="UTF-8"?>\n<office:document xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0" xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0" xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0" office:version="1.2" office:mimetype="application/vnd.oasis.opendocument.spreadsheet"><office:body><office:spreadsheet><table:table table:name="Data">')
for r in range(rows):
    out.write('<table:table-row>')
    out.write('<table:table-cell office:value-type="float" office:value="%d"/>' % r)
    out.write('<table:table-cell office:value-type="float" office:value="%.4f"/>' % (random.random() * 1e6))
    for c in range(3):
        t = "".join(random.choice(letters) for _ in range(210))
        out.write('<table:table-cell office:value-type="string"><text:p>%s</text:p></table:table-cell>' % t)
    out.write('</table:table-row>')
out.write('</table:table></office:spreadsheet></office:body></office:document>')
)";

std::string soffice(const fs::path& profile) {
  return fmt::format("soffice -env:UserInstallation=file://{} --headless", profile.string());
}

const fs::path& workbook() {
  // The lambda runs on the first call in the process; later calls return the same path without
  // looking at the disk.
  static const fs::path path = [] {
    const fs::path xlsx = kDir / "book.xlsx";
    if (!fs::exists(xlsx)) {
      fs::create_directories(kDir);
      std::ofstream(kDir / "gen.py") << kGenerator;
      const fs::path fods = kDir / "book.fods";
      std::system(
          fmt::format("/usr/bin/python3 {} {} {}", (kDir / "gen.py").string(), kRows, fods.string())
              .c_str());
      // LibreOffice names its output after the input, so book.fods becomes book.xlsx in kDir, the
      // very path tested above.
      std::system(fmt::format("{} --convert-to xlsx --outdir {} {} >/dev/null 2>&1",
                              soffice(kDir / "profile"), kDir.string(), fods.string())
                      .c_str());
      fs::remove(fods);
    }
    return xlsx;
  }();
  return path;
}

// A reply holds either JSON text or a ready value. Text is parsed into `parsed` and the returned
// reference points there; otherwise it points into `reply`. Both must therefore outlive the
// result, and a second call with the same `parsed` overwrites the first result. The reply must
// hold a value, because it is dereferenced unchecked.
const OrderedJson& json_of(const wv::InvokeReply& reply, OrderedJson& parsed) {
  if (const auto* text = std::get_if<wv::JsonText>(&*reply)) {
    parsed = OrderedJson::parse(text->text);
    return parsed;
  }
  return std::get<OrderedJson>(*reply);
}

// The program on a vault holding the workbook, with its runtime up.
struct Program {
  fs::path root;
  std::shared_ptr<wv::HeadlessApp> app;
  std::string recent_id;
  std::string stable_id;

  Program() {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ostrel-sheet-bench-XXXXXX";
    root = ::mkdtemp(tmpl);
    fs::create_directories(root / "vault");
    // Saves go to this copy, so the cached workbook stays the same for the other benchmarks and
    // later runs.
    fs::copy_file(workbook(), root / "vault" / "book.xlsx");
    ostrel::desktop::AssemblyOptions options;
    options.app_data_dir = root / "data";
    options.home_dir = root / "home";
    options.resource_dir = OSTREL_RESOURCE_DIR;
    fs::create_directories(options.app_data_dir);
    auto assembly = ostrel::desktop::assemble_application(options);
    app = std::move(*wv::HeadlessApp::build(std::move(assembly->spec)));
    // The answer is queued before the pick command runs, because that command gets its folder from
    // the dialog.
    app->queue_dialog_answer(std::vector<std::string>{(root / "vault").string()});
    OrderedJson parsed;
    auto picked = app->invoke_wait("main", "knowledge_pick_vault");
    recent_id = json_of(picked, parsed)["recentId"];
    auto listed =
        app->invoke_wait("main", "knowledge_vault_list", Json{{"recentId", recent_id}}.dump());
    // The workbook is the one file put into the vault, so the first entry of the listing is taken
    // as it.
    stable_id = json_of(listed, parsed)[0]["objectRef"]["stableId"];
    // Polls for at most 6000 × 10 ms, about 60 seconds, while the host reports that it is
    // starting. A success or a different error ends the wait at once, so leaving the loop does not
    // prove that the host is up.
    for (int i = 0; i < 6000; ++i) {
      auto snapshot =
          app->invoke_wait("main", "vesko_rpc_v1", R"({"method":"snapshot","input":{}})");
      if (snapshot || snapshot.error() != "host_starting") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~Program() {
    // Members are destroyed only after this body has run, so the application is released by hand
    // first; otherwise it would still be alive while its data folder is deleted.
    app.reset();
    fs::remove_all(root);
  }

  // Opens and acknowledges a session: the reply of the open.
  OrderedJson open() {
    auto opened = app->invoke_wait("main", "knowledge_file_editor_open",
                                   Json{{"input",
                                         {{"recentId", recent_id},
                                          {"stableId", stable_id},
                                          {"editorId", "sheet"},
                                          {"modelId", "bench"},
                                          {"access", "readWrite"}}}}
                                       .dump());
    // A failed open gives a null value, which the open benchmark recognises by the absent
    // `document` member.
    if (!opened) return OrderedJson();
    OrderedJson parsed;
    OrderedJson reply = json_of(opened, parsed);
    (void)app->invoke_wait("main", "knowledge_file_editor_ack",
                           Json{{"sessionRef", reply["sessionRef"]}}.dump());
    return reply;
  }
};

// Open to the workbook's data: the session's document, and its cells read
// from the package as the sheet editor's grid needs them.
void BM_OpenWorkbookThroughCommands(benchmark::State& state) {
  // Built outside the loop, so assembling the application and waiting for the host are not in the
  // measured time.
  Program program;
  std::size_t cells = 0;
  for (auto _ : state) {
    OrderedJson reply = program.open();
    if (!reply.contains("document")) {
      state.SkipWithError("open failed");
      break;
    }
    // The document's bytes arrive as a JSON array of numbers and are turned back into a byte
    // string before unpacking. This happens with the clock running, so the conversion is part of
    // the result.
    std::string bytes;
    for (const auto& b : reply["document"]["bytes"])
      bytes.push_back(static_cast<char>(b.get<int>()));
    auto parts = ostrel::tabra::xlsx::unpack(bytes);
    if (!parts) {
      state.SkipWithError("package unreadable");
      break;
    }
    auto sheet = ostrel::tabra::xlsx::worksheet_part(*parts, 0);
    const auto* part = sheet ? ostrel::tabra::xlsx::find_part(*parts, *sheet) : nullptr;
    if (!part) {
      state.SkipWithError("package unreadable");
      break;
    }
    // Reset on every pass so that the counter reports the cells of one open and not the sum over
    // five.
    cells = 0;
    // The space after `<c` keeps `<col ` and `<cols>` from being counted as cells. The search
    // resumes three characters on, just past the match.
    for (std::size_t at = part->bytes.find("<c "); at != std::string::npos;
         at = part->bytes.find("<c ", at + 3)) {
      ++cells;
    }
    // Closing is left out of the timing; it ends this pass's session before the next pass opens
    // its own.
    state.PauseTiming();
    (void)program.app->invoke_wait("main", "knowledge_file_editor_close",
                                   Json{{"sessionRef", reply["sessionRef"]}}.dump());
    state.ResumeTiming();
  }
  state.counters["package_MB"] = static_cast<double>(fs::file_size(workbook())) / 1e6;
  state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_OpenWorkbookThroughCommands)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_SaveOneCellThroughCommands(benchmark::State& state) {
  Program program;
  OrderedJson session = program.open();
  std::string hash = session.value("contentHash", "");
  // Goes up with each save, so B2 gets 1, 2, 3 and so on, and every patch carries a new value.
  int serial = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // All saves share the one session, but each has a fresh operation id and the hash left by the
    // save before it: the third sends the value 3 with the hash returned by the second.
    const std::string args =
        Json{{"input",
              {{"sessionRef", session["sessionRef"]},
               {"operationId", ostrel::core::new_uuid_v4().value()},
               {"beforeHash", hash},
               {"patches",
                Json::array({Json{
                    {"op", "set_value"}, {"sheet", 0}, {"ref", "B2"}, {"value", ++serial}}})}}}}
            .dump();
    state.ResumeTiming();
    auto saved = program.app->invoke_wait("main", "knowledge_file_editor_save", args);
    OrderedJson parsed;
    // The error test must come first, since json_of dereferences the reply.
    if (!saved || json_of(saved, parsed)["outcome"] != "written") {
      state.SkipWithError("save did not write");
      break;
    }
    hash = json_of(saved, parsed)["afterHash"];
  }
}
BENCHMARK(BM_SaveOneCellThroughCommands)->Unit(benchmark::kMillisecond)->Iterations(5);

// LibreOffice opening the same workbook and saving it again.
void BM_LibreOfficeOpenAndSaveRoundTrip(benchmark::State& state) {
  // The converted file is also called book.xlsx, so writing it straight into kDir would replace
  // the cached workbook that is being read.
  const fs::path out = kDir / "round-trip";
  fs::create_directories(out);
  // Calling workbook() here, ahead of the loop, keeps a first-time generation out of the
  // measurement. Each iteration then times a whole soffice process, its start included.
  const std::string command =
      fmt::format("{} --convert-to xlsx --outdir {} {} >/dev/null 2>&1", soffice(kDir / "profile"),
                  out.string(), workbook().string());
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("soffice failed");
  }
}
BENCHMARK(BM_LibreOfficeOpenAndSaveRoundTrip)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
