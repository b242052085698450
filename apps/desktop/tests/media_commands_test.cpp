// Attachments, media leases and the "ostrel-media" scheme through the
// assembled application: image import and read-back, video picks with and
// without a usable cover, leases that re-validate every request, ranges,
// the lease drop on reload, and the system gestures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "apps/desktop/knowledge/media_leases.hpp"
#include "apps/desktop/knowledge/video.hpp"
#include "apps/desktop/knowledge/video_stream.hpp"
#include "apps/desktop/tests/headless_assembly.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop {
namespace {

namespace fs = std::filesystem;
namespace wv = ostrel::webview;
using core::Json;

// The signature is given with an explicit length of 8 bytes, and the text after it is no real
// image data. The import accepts it, so these tests depend on the signature and not on a picture
// that can be decoded.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "png-body";

// Builds bytes that pass as an MP4: a four-byte box size, then "ftypisom", 12 bytes in all, so
// `size` must be at least 12. From there each byte depends on its position (index 12 is 'm', index
// 14 is 'o'), so a slice taken at a wrong offset compares unequal unless it is off by a multiple
// of 26. A shift of 1 MiB is no such multiple and shows.
std::string ftyp(std::size_t size) {
  std::string out = std::string("\0\0\0\x18", 4) + "ftypisom";
  out.resize(size, 'v');
  for (std::size_t i = 12; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next command sees all the bytes. An existing file is replaced; the parent folder must already
// exist.
void write(const fs::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

// Turns the outcome of a call into one Json value. An error becomes a string starting with "error:
// ", on which contains() is false, so a test's check for an expected key fails and its dump shows
// the reason.
Json json_of(const wv::InvokeReply& reply) {
  if (!reply) return Json("error: " + reply.error());
  // An ordered value goes through its text into the plain Json type that the tests compare with.
  if (const auto* value = std::get_if<core::OrderedJson>(&*reply))
    return core::parse_json(value->dump()).value();
  if (const auto* text = std::get_if<wv::JsonText>(&*reply))
    return core::parse_json(text->text).value();
  return Json("raw bytes");
}

// For calls that must fail. A structured error parses into an object whose "code" and "message"
// can be checked; plain text such as "unauthorized" is not JSON and comes back as a string. An
// unexpected success records a failure and yields null.
Json error_json(const wv::InvokeReply& reply) {
  EXPECT_FALSE(reply);
  if (reply) return Json();
  auto parsed = core::parse_json(reply.error());
  return parsed ? *parsed : Json(reply.error());
}

std::string header(const wv::SchemeResponse& r, std::string_view name) {
  for (const auto& [k, v] : r.headers) {
    if (k == name) return v;
  }
  return "<none>";
}

// Reads only a body held in memory. A streamed one is left unread and shows as "<stream>"; use
// drain() for its bytes.
std::string body(const wv::SchemeResponse& r) {
  const auto* bytes = std::get_if<wv::Bytes>(&r.body);
  return bytes ? std::string(bytes->begin(), bytes->end()) : "<stream>";
}

// A streamed body read to its end in small pieces; nullopt when it failed.
std::optional<std::string> drain(wv::SchemeResponse& r, std::size_t piece = 70'000) {
  // The player's handler may answer with bytes in memory instead of a stream, so both kinds are
  // accepted and callers need not know which they got.
  if (const auto* bytes = std::get_if<wv::Bytes>(&r.body))
    return std::string(bytes->begin(), bytes->end());
  auto& stream = std::get<wv::StreamBody>(r.body);
  std::string out;
  // The default piece does not divide 1 MiB: fifteen full pieces are 1,050,000 bytes, just past
  // 1,048,576, so the reads do not line up with the parts of the stream.
  std::vector<std::uint8_t> buffer(piece);
  for (;;) {
    // An error and a count of zero differ: zero is the proper end, while an error discards what
    // was read so far, so a truncated body cannot pass for a complete one.
    auto got = stream.read(buffer);
    if (!got) return std::nullopt;
    if (*got == 0) return out;
    out.append(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*got));
  }
}

// Gives each test its own temporary folder, a headless application, a picked vault and one note in
// it. The note matters because attachments are stored in a folder derived from it. Files to be
// picked are written to "outside", beyond the vault.
class MediaCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so the template has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/ostrel-media-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ / "vault/Projects");
    fs::create_directories(root_ / "outside");
    app_ = std::make_unique<HeadlessAssembly>(build_headless());
    (*app_)->add_webview({"other", "other", wv::WebviewKind::webview_window});
    (*app_)->queue_dialog_answer(std::vector<std::string>{(root_ / "vault").string()});
    // The dialog answer must be queued before this call, which takes it as the chosen folder. A
    // fatal failure here or below keeps the test body from running with empty ids.
    auto picked = json_of(call("knowledge_pick_vault"));
    ASSERT_TRUE(picked.contains("recentId")) << picked.dump();
    recent_ = picked["recentId"].get<std::string>();
    auto created = json_of(call("knowledge_vault_create", Json{{"command",
                                                                {{"recentId", recent_},
                                                                 {"relPath", "Projects/Q3 plan.md"},
                                                                 {"text", "# plan\n"},
                                                                 {"exclusive", true}}}}));
    ASSERT_TRUE(created.contains("objectRef")) << created.dump();
    stable_ = created["objectRef"]["stableId"].get<std::string>();
    // The expected folder is made of the note's file name without its extension, the space turned
    // into a hyphen, and its stable id. The note's own folder, "Projects", does not appear in it.
    folder_ = "attachments/Q3-plan-" + stable_;
  }
  void TearDown() override {
    // The application goes first, so that it is no longer using the folder when the folder is
    // deleted.
    app_.reset();
    fs::remove_all(root_);
  }

  // Runs a command and waits for its reply. `window` is the label of the asking webview; tests
  // pass "other" to check that a second window is refused.
  wv::InvokeReply call(const std::string& command, const Json& args = Json::object(),
                       std::string_view window = "main") {
    return (*app_)->invoke_wait(window, command, args.dump());
  }
  // Sends a request through the application's scheme handling. Without `range` no Range header is
  // sent at all, which is a case of its own and not the same as an empty one.
  wv::SchemeResponse get(const std::string& lease, std::optional<std::string> range = {},
                         std::string method = "GET", std::string label = "main") {
    wv::SchemeRequest request;
    request.method = std::move(method);
    request.uri = "ostrel-media://localhost/" + lease;
    if (range) request.headers.emplace_back("Range", *range);
    request.webview_label = std::move(label);
    return (*app_)->request_wait(std::move(request));
  }
  // The player's form of the same request (the loopback origin's handler).
  wv::SchemeResponse play(const std::string& lease, std::optional<std::string> range = {},
                          std::string method = "GET", std::string label = "main") {
    wv::SchemeRequest request;
    request.method = std::move(method);
    request.uri = "http://ostrel-media.localhost/" + lease;
    if (range) request.headers.emplace_back("Range", *range);
    request.webview_label = label;
    // This pointer refers to the application's state but shares ownership of the application, so a
    // body that keeps it for later reads keeps the state alive too.
    std::shared_ptr<wv::StateRegistry> state(app_->app(), &(*app_)->state());
    return knowledge::stream(state, label, request);
  }
  // Opens a stored file and returns the id of its lease. Every call makes a new lease, even for
  // the same path, which the eviction test relies on. The check is an EXPECT because ASSERT cannot
  // be used in a function that returns a value.
  std::string lease(const std::string& rel_path) {
    auto receipt = json_of(call("knowledge_vault_open_video",
                                Json{{"command", {{"stableId", stable_}, {"relPath", rel_path}}}}));
    EXPECT_TRUE(receipt.contains("leaseId")) << receipt.dump();
    return receipt.value("leaseId", std::string());
  }
  // A picked video stored in the note's folder: its vault path.
  Json pick(const fs::path& video, std::optional<fs::path> cover) {
    (*app_)->queue_dialog_answer(std::vector<std::string>{video.string()});
    // The answers are used in order, the video first and then the cover. Picking no cover still
    // needs an answer, so a cancelled dialog is queued.
    if (cover) {
      (*app_)->queue_dialog_answer(std::vector<std::string>{cover->string()});
    } else {
      (*app_)->queue_dialog_answer(wv::DialogCancelled{});
    }
    return json_of(call("knowledge_vault_pick_video", Json{{"stableId", stable_}}));
  }

  fs::path root_;
  std::unique_ptr<HeadlessAssembly> app_;
  std::string recent_;
  // Identifies the note created in SetUp; picks, imports and leases are all made on its behalf.
  std::string stable_;
  // Relative to the vault, with no trailing slash, as the replies give their paths.
  std::string folder_;
};

// Imports one image, reads it back through the other accepted argument form, and checks that a
// second window may not import.
TEST_F(MediaCommands, ImagesImportAndReadBack) {
  const Json image = {{"fileName", "photo.png"},
                      {"mimeType", "image/png"},
                      {"bytesBase64", core::base64_encode(kPng)}};
  // The same image is sent twice in one import, so the second must get a free name: "photo.png" is
  // followed by "photo-1.png" and neither overwrites the other.
  auto receipt =
      json_of(call("knowledge_vault_import_image_attachments",
                   Json{{"command", {{"stableId", stable_}, {"attachments", {image, image}}}}}));
  ASSERT_EQ(receipt["outcome"], "imported") << receipt.dump();
  EXPECT_EQ(receipt["attachments"][1]["relPath"], folder_ + "/photo-1.png");
  EXPECT_TRUE(fs::exists(root_ / "vault" / folder_ / "photo.png"));
  // The array form reads the same image.
  auto preview =
      json_of(call("knowledge_vault_read_image_attachment",
                   Json{{"command", Json::array({nullptr, stable_, folder_ + "/photo.png"})}}));
  EXPECT_EQ(preview["bytesBase64"], core::base64_encode(kPng)) << preview.dump();
  EXPECT_EQ(preview["mimeType"], "image/png");
  // The array form assigns values by position, the note's id second and the path third. Two
  // elements are too few, and the error names the record and the count it expects.
  auto short_array = call("knowledge_vault_read_image_attachment",
                          Json{{"command", Json::array({nullptr, stable_})}});
  ASSERT_FALSE(short_array);
  EXPECT_NE(short_array.error().find("struct ReadImageAttachmentCommand with 3 elements"),
            std::string::npos)
      << short_array.error();
  auto other = call("knowledge_vault_import_image_attachments",
                    Json{{"command", {{"stableId", stable_}, {"attachments", {image}}}}}, "other");
  EXPECT_EQ(other.error(), "unauthorized");
}

// A key given twice inside a command record is refused by the record's
// decoder, in its words, before anything is read or written.
TEST_F(MediaCommands, AKeyGivenTwiceInARecordIsItsDuplicateField) {
  // The arguments are assembled as text because a Json object cannot hold the same key twice. The
  // quotes are added here, and neither the path nor base64 text contains characters that JSON
  // would need escaped.
  const std::string path = "\"" + folder_ + "/photo.png\"";
  const std::string png = "\"" + core::base64_encode(kPng) + "\"";
  struct Case {
    std::string command;
    std::string args;
    std::string field;
  };
  const std::vector<Case> cases = {
      {"knowledge_vault_read_image_attachment",
       R"({"command":{"stableId":")" + stable_ + R"(","relPath":)" + path + R"(,"relPath":)" +
           path + "}}",
       "relPath"},
      {"knowledge_vault_import_image_attachments",
       R"({"command":{"stableId":")" + stable_ +
           R"(","attachments":[{"fileName":"a.png","fileName":"b.png","mimeType":"image/png",)"
           R"("bytesBase64":)" +
           png + "}]}}",
       "fileName"},
  };
  // Uses invoke_wait directly, since call() takes a Json value and would lose the repeated key.
  for (const auto& c : cases) {
    auto answer = (*app_)->invoke_wait("main", c.command, c.args);
    ASSERT_FALSE(answer) << c.command;
    EXPECT_EQ(answer.error(), "invalid args `command` for command `" + c.command +
                                  "`: duplicate field `" + c.field + "`");
  }
  // SetUp creates only the note, so the folder would exist here only if one of the refused calls
  // had stored something.
  EXPECT_FALSE(fs::exists(root_ / "vault" / "attachments"));
}

// Follows one lease from opening to release, with a request for each way the scheme can answer it.
TEST_F(MediaCommands, Scheme_ServesRangesAndRevalidatesEveryRequest) {
  // Three MiB is more than one answer carries, so both the cap on a range and the refusal to send
  // the file whole can be seen.
  const std::string bytes = ftyp(3 * 1024 * 1024);
  write(root_ / "outside/clip.mp4", bytes);
  auto picked = pick(root_ / "outside/clip.mp4", std::nullopt);
  ASSERT_TRUE(picked.contains("relPath")) << picked.dump();
  EXPECT_TRUE(picked["posterPath"].is_null());
  EXPECT_EQ(picked["title"], "clip");
  const std::string rel = picked["relPath"].get<std::string>();
  const std::string id = lease(rel);
  ASSERT_FALSE(id.empty());

  // HEAD ignores the range: the status is 200 and not 206, and the length is that of the whole
  // file, with no body.
  auto head = get(id, "bytes=0-9", "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Length"), std::to_string(bytes.size()));
  EXPECT_TRUE(body(head) == "");
  // An open range is cut to 1 MiB, bytes 0 to 1048575. Content-Range still gives the full size,
  // 3145728, so the client knows there is more to ask for.
  auto first = get(id, "bytes=0-");
  EXPECT_EQ(first.status, 206);
  EXPECT_EQ(header(first, "Content-Length"), "1048576");
  EXPECT_EQ(header(first, "Content-Range"), "bytes 0-1048575/" + std::to_string(bytes.size()));
  EXPECT_EQ(header(first, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(first, "X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(body(first) == bytes.substr(0, 1048576));
  // The id is given with an extra leading slash, which is tolerated. A suffix range counts from
  // the end: the last 100 bytes start at 3145628.
  auto tail = get("/" + id, "bytes=-100");
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(body(tail) == bytes.substr(bytes.size() - 100));
  auto beyond = get(id, "bytes=99999999-");
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(header(beyond, "Content-Range"), "bytes */" + std::to_string(bytes.size()));
  EXPECT_EQ(get(id).status, 400);                                   // too large to send whole
  EXPECT_EQ(get(id, std::string("bytes=0-\xc3\xa9")).status, 400);  // unreadable: as absent
  EXPECT_EQ(get(id, "bytes=0-1", "POST").status, 405);
  // A lease belongs to the window that opened it; another window is refused with 403 although the
  // id is valid.
  EXPECT_EQ(get(id, "bytes=0-1", "GET", "other").status, 403);
  EXPECT_EQ(get(id + "/x", "bytes=0-1").status, 404);

  // UTIME_OMIT leaves the access time alone and only the modification time is set. Content and
  // size stay the same, so the 409 below shows that a new timestamp is enough to invalidate the
  // lease.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "vault" / rel).c_str(), times, 0), 0);
  EXPECT_EQ(get(id, "bytes=0-1").status, 409);
  ASSERT_TRUE(call("knowledge_vault_release_video", Json{{"leaseId", id}}));
  EXPECT_EQ(get(id, "bytes=0-1").status, 404);
  // Releasing an id that names no lease succeeds, so a caller may release without first checking
  // that the lease still exists.
  EXPECT_TRUE(call("knowledge_vault_release_video", Json{{"leaseId", "not-a-lease"}}));
}

// Covers the upper edge of a whole answer: exactly 1 MiB is sent with 200 and no Range header,
// where the 3 MiB file of the previous test gets 400.
TEST_F(MediaCommands, SmallFilesGoWholeAndReloadDropsLeases) {
  const std::string bytes = ftyp(1024 * 1024);
  write(root_ / "outside/Song.M4A", bytes);
  (*app_)->queue_dialog_answer(std::vector<std::string>{(root_ / "outside/Song.M4A").string()});
  // An audio pick is given one dialog answer, with none for a cover. The stored name takes its
  // extension in lower case, "Song.M4A" ending in ".m4a".
  auto picked = json_of(
      call("knowledge_vault_pick_video", Json{{"stableId", stable_}, {"mediaKind", "audio"}}));
  ASSERT_TRUE(picked.contains("relPath")) << picked.dump();
  const std::string rel = picked["relPath"].get<std::string>();
  EXPECT_EQ(rel.substr(rel.size() - 4), ".m4a");
  // The last recorded dialog must be the audio one, so this also fails if a cover dialog were
  // shown after it.
  EXPECT_EQ((*app_)->dialog_calls().back().options.title, "插入音频（最大 512 MiB）");
  const std::string id = lease(rel);
  auto whole = get(id);
  EXPECT_EQ(whole.status, 200);
  EXPECT_TRUE(body(whole) == bytes);
  EXPECT_EQ(header(whole, "Content-Type"), "audio/mp4");
  (*app_)->reload("main");
  // The lease was not released; reloading its window is what ended it.
  EXPECT_EQ(get(id).status, 404);
}

// A bad cover must not cost the user the video: the pick succeeds, has no poster, and carries the
// reason as a notice.
TEST_F(MediaCommands, ACoverThatFailsLeavesTheVideoWithANotice) {
  write(root_ / "outside/clip.webm", "\x1a\x45\xdf\xa3webm-bytes");
  write(root_ / "outside/cover.png", "not a png at all");
  auto picked = pick(root_ / "outside/clip.webm", root_ / "outside/cover.png");
  ASSERT_TRUE(picked.contains("relPath")) << picked.dump();
  EXPECT_TRUE(picked["posterPath"].is_null());
  EXPECT_EQ(picked["notice"], "the attachment bytes do not match its declared image type");
  write(root_ / "outside/cover.png", kPng);
  // Picking the same video again stores a second copy beside the first instead of reusing or
  // replacing it, which is why three files are expected below.
  auto with_cover = pick(root_ / "outside/clip.webm", root_ / "outside/cover.png");
  EXPECT_EQ(with_cover["posterPath"], folder_ + "/cover.png") << with_cover.dump();
  // Two videos and one cover in the folder, nothing else.
  std::size_t files = 0;
  for (const auto& entry : fs::directory_iterator(root_ / "vault" / folder_)) {
    (void)entry;
    ++files;
  }
  // A leftover from the rejected cover would make this four.
  EXPECT_EQ(files, 3u);
  // A mislabelled source is refused and stores nothing.
  write(root_ / "outside/fake.mp4", "\x1a\x45\xdf\xa3webm-bytes");
  // These bytes were accepted above under the name clip.webm; with an .mp4 extension they no
  // longer match and the whole pick is refused.
  auto refused = pick(root_ / "outside/fake.mp4", std::nullopt);
  EXPECT_EQ(refused, Json("error: "
                          "{\"code\":\"unsupported\",\"message\":"
                          "\"音视频格式不支持，或文件内容与扩展名不一致。\"}"));
}

// The lease that goes is the one unused for longest, not the one opened first.
TEST_F(MediaCommands, LeasesBeyondTheLimitEvictTheOldest) {
  write(root_ / "outside/clip.mp4", ftyp(4096));
  const std::string rel = pick(root_ / "outside/clip.mp4", std::nullopt)["relPath"];
  const std::string oldest = lease(rel);
  const std::string second = lease(rel);
  EXPECT_EQ(get(oldest, "bytes=0-1").status, 206);  // now used more recently than `second`
  // With a limit of N, two leases plus N - 1 more make N + 1, so exactly one must be evicted. The
  // request just above refreshed `oldest`, which leaves `second` as the least recently used.
  for (std::size_t i = 0; i < knowledge::kMaxMediaLeases - 1; ++i) ASSERT_FALSE(lease(rel).empty());
  EXPECT_EQ((*app_)->state().try_get<knowledge::MediaLeases>()->size(), knowledge::kMaxMediaLeases);
  EXPECT_EQ(get(second, "bytes=0-1").status, 404);
  EXPECT_EQ(get(oldest, "bytes=0-1").status, 206);
}

// Nothing is really opened, revealed or copied on the desktop: the headless application records
// these calls, and the test inspects the last record of each kind.
TEST_F(MediaCommands, ExternalOpenAndSystemGestures) {
  write(root_ / "outside/clip.mp4", ftyp(4096));
  const std::string rel = pick(root_ / "outside/clip.mp4", std::nullopt)["relPath"];
  const std::string id = lease(rel);
  ASSERT_TRUE(call("knowledge_vault_open_video_external", Json{{"leaseId", id}}));
  ASSERT_FALSE((*app_)->opener_calls().empty());
  // The page knows only the lease id; the opener is handed the absolute path of the stored file.
  EXPECT_EQ((*app_)->opener_calls().back().target, (root_ / "vault" / rel).string());
  EXPECT_EQ(call("knowledge_vault_open_video_external", Json{{"leaseId", "gone"}}).error(),
            "视频已关闭，请重新打开。");

  // No file a/b.md exists in the vault, so copying a path does not require one. The relative form
  // starts with the vault folder's name, giving "vault/a/b.md".
  auto copied =
      json_of(call("knowledge_vault_copy_path",
                   Json{{"recentId", recent_}, {"relPath", "a/b.md"}, {"absolute", false}}));
  EXPECT_EQ(copied, (Json{{"recentId", recent_}, {"copied", true}}));
  EXPECT_EQ((*app_)->clipboard_writes().back().text, "vault/a/b.md");
  ASSERT_TRUE(call("knowledge_vault_copy_path",
                   Json{{"recentId", recent_}, {"relPath", "a/b.md"}, {"absolute", true}}));
  EXPECT_EQ((*app_)->clipboard_writes().back().text, (root_ / "vault/a/b.md").string());

  // This path does not exist either, yet the answer is "protected" and not the failure for a
  // missing file, so the protection is decided first.
  EXPECT_EQ(error_json(call("knowledge_reveal_vault",
                            Json{{"recentId", recent_}, {"relPath", ".ostrel/x"}}))["code"],
            "protected");
  EXPECT_EQ(error_json(call("knowledge_reveal_vault",
                            Json{{"recentId", recent_}, {"relPath", "missing.md"}}))["message"],
            "the system file manager could not be asked to show this vault");
  // Without a relPath the vault folder itself is revealed.
  ASSERT_TRUE(call("knowledge_reveal_vault", Json{{"recentId", recent_}}));
  EXPECT_EQ((*app_)->opener_calls().back().kind, wv::OpenerCall::Kind::reveal_path);

  ASSERT_TRUE(call("knowledge_vault_system_open", Json{{"recentId", recent_}, {"relPath", rel}}));
  // Two kinds of file that could run a program when opened: a desktop entry, left without an
  // executable bit, and a script that gets one below.
  write(root_ / "vault/run.desktop", "[Desktop Entry]\nExec=true\n");
  write(root_ / "vault/tool.sh", "#!/bin/sh\n");
  ::chmod((root_ / "vault/tool.sh").c_str(), 0755);
  // Counted before the refused calls, so the comparison after the loop proves that neither of them
  // reached the opener.
  const auto before = (*app_)->opener_calls().size();
  for (const char* path : {"run.desktop", "tool.sh"}) {
    EXPECT_EQ(error_json(call("knowledge_vault_system_open",
                              Json{{"recentId", recent_}, {"relPath", path}}))["code"],
              "protected")
        << path;
  }
  EXPECT_EQ((*app_)->opener_calls().size(), before);
  EXPECT_EQ(call("knowledge_vault_system_open", Json{{"recentId", recent_}}, "other").error(),
            "unauthorized");
}

// A page in the vault is turned into a reference and back, then one of its style sheets is read as
// a preview asset.
TEST_F(MediaCommands, PreviewAssetsAndCanvasReferences) {
  fs::create_directories(root_ / "vault/site/css");
  write(root_ / "vault/site/index.html", "<link href=css/a.css>");
  write(root_ / "vault/site/css/a.css", "body{}");
  write(root_ / "vault/notes.md", "x");
  auto listed =
      json_of(call("knowledge_vault_list", Json{{"recentId", recent_}, {"relPath", "site"}}));
  auto issued = json_of(call("knowledge_canvas_issue_reference",
                             Json{{"recentId", recent_}, {"relPath", "site/index.html"}}));
  ASSERT_TRUE(issued.contains("reference")) << issued.dump() << listed.dump();
  // The asset request names the page by this id and gives the style sheet relative to the page's
  // folder, so "css/a.css" means site/css/a.css.
  const std::string page = issued["objectRef"]["stableId"];
  EXPECT_EQ(issued["reference"]["uri"], "vault://site/index.html");
  auto resolved = json_of(call("knowledge_canvas_resolve_reference",
                               Json{{"recentId", recent_}, {"reference", issued["reference"]}}));
  EXPECT_EQ(resolved["relPath"], "site/index.html");
  struct stat st {};
  ASSERT_EQ(::stat((root_ / "vault/site/index.html").c_str(), &st), 0);
  // The version is the page's modification time in whole milliseconds, a colon and its size. A
  // time of 1700000000 s and 123456789 ns with 21 bytes gives "1700000000123:21". It is taken from
  // the file itself, so the page must not be written between here and the request.
  const std::string version =
      std::to_string(st.st_mtim.tv_sec * 1000 + st.st_mtim.tv_nsec / 1000000) + ":" +
      std::to_string(st.st_size);
  auto asset =
      json_of(call("knowledge_read_preview_asset", Json{{"recentId", recent_},
                                                        {"stableId", page},
                                                        {"sourceVersion", version},
                                                        {"relativeLocator", "css/a.css"}}));
  EXPECT_EQ(asset["mime"], "text/css") << asset.dump();
  // The bytes arrive as an array of numbers, not as base64; each character literal becomes its
  // numeric code, 98 for 'b'.
  EXPECT_EQ(asset["bytes"], Json::array({'b', 'o', 'd', 'y', '{', '}'}));
}

}  // namespace
}  // namespace ostrel::desktop

namespace ostrel::desktop {
namespace {

// The player asks for the whole file and, after a seek, for everything from
// an offset: it gets exactly that span, read in 1 MiB parts that are each
// checked against the lease like any scheme request.
TEST_F(MediaCommands, PlayerStreamsWholeSpansInCheckedParts) {
  // The size is 3158073 bytes: three full parts and a last one of 12345, so the short final part
  // is covered as well.
  const std::string bytes = ftyp(3 * 1024 * 1024 + 12345);
  write(root_ / "outside/clip.mp4", bytes);
  auto picked = pick(root_ / "outside/clip.mp4", std::nullopt);
  ASSERT_TRUE(picked.contains("relPath")) << picked.dump();
  const std::string rel = picked["relPath"].get<std::string>();
  const std::string id = lease(rel);
  const std::string size = std::to_string(bytes.size());

  // The same request without a range gets 400 from get() for a file this large; the player's
  // handler answers 200 with the whole span.
  auto whole = play(id);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(header(whole, "Content-Length"), size);
  EXPECT_EQ(header(whole, "Content-Type"), "video/mp4");
  EXPECT_EQ(header(whole, "Cache-Control"), "no-store");
  // drain() gives nullopt when a read fails, which compares unequal to any string, so a broken
  // stream fails here too.
  EXPECT_TRUE(drain(whole) == bytes);

  // `from` and `count` describe the span expected in the reply, from which the headers and the
  // body are both checked.
  struct Case {
    std::string range;
    int status;
    std::size_t from;
    std::size_t count;
  };
  const std::vector<Case> cases = {
      {"bytes=1000-", 206, 1000, bytes.size() - 1000},
      {"bytes=1048576-3145727", 206, 1048576, 2097152},
      {"bytes=5-14", 206, 5, 10},                    // within one part: the scheme's answer
      {"bytes=-100", 206, bytes.size() - 100, 100},  // a suffix: the scheme's answer
  };
  for (const auto& c : cases) {
    auto r = play(id, c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(c.count)) << c.range;
    // The last position is inclusive: from 5 with a count of 10 it is 5 + 10 - 1 = 14, which gives
    // "bytes 5-14/3158073".
    EXPECT_EQ(header(r, "Content-Range"), "bytes " + std::to_string(c.from) + "-" +
                                              std::to_string(c.from + c.count - 1) + "/" + size)
        << c.range;
    EXPECT_TRUE(drain(r, 4096) == bytes.substr(c.from, c.count)) << c.range;
  }
  // Refusals are the scheme's own.
  EXPECT_EQ(play(id, "bytes=99999999-").status, 416);
  EXPECT_EQ(play(id, {}, "POST").status, 405);
  EXPECT_EQ(play(id, {}, "GET", "other").status, 403);
  EXPECT_EQ(play("no-such-lease").status, 404);
  auto head = play(id, {}, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(header(head, "Content-Length"), size);

  // A file changed while it is being sent ends the body short, never with
  // bytes of the new file.
  auto changing = play(id, "bytes=0-");
  // The range covers the whole file, but because one was given the status is 206 and not 200.
  ASSERT_EQ(changing.status, 206);
  // The reference points into `changing`, which has to stay alive while the stream is read.
  auto& stream = std::get<wv::StreamBody>(changing.body);
  // The buffer is as large as one part, so the first read cannot use up the file and the second
  // must go back to it after the change.
  std::vector<std::uint8_t> buffer(1024 * 1024);
  ASSERT_TRUE(stream.read(buffer));
  struct timespec times[2] = {{0, UTIME_OMIT}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "vault" / rel).c_str(), times, 0), 0);
  // This is a read error and not a count of zero, so the receiver can tell a broken transfer from
  // a finished one.
  EXPECT_FALSE(stream.read(buffer));
  // A new request on the same lease meets the same check before any body is sent, so here the
  // change shows as a status.
  EXPECT_EQ(play(id).status, 409);
}

}  // namespace
}  // namespace ostrel::desktop
