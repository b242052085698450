/*
 * Imports video and audio into vault documents, hands out leases on media, and serves the leased
 * bytes to the webview. Opening a vault or reader medium stores a Lease in the shared MediaLeases,
 * with where the source lies and its revision at that moment, but no open file. `serve` and the
 * external player command look the lease up by id, open the source anew and refuse it when the
 * revision differs. A lease must therefore be created before either can work, and both stop
 * finding it once the release command removes it.
 */
#include "apps/desktop/knowledge/video.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "apps/desktop/knowledge/command_frame.hpp"
#include "apps/desktop/knowledge/media_leases.hpp"
#include "apps/desktop/knowledge/reader_media.hpp"
#include "apps/desktop/knowledge/vault_gestures.hpp"
#include "apps/desktop/ports/reader_session_files.hpp"
#include "contexts/knowledge-base/attachments/assets.hpp"
#include "contexts/knowledge-base/attachments/video_assets.hpp"
#include "contexts/knowledge-base/store/document_store.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/json_record.hpp"
#include "platform/core/text.hpp"

namespace ostrel::desktop::knowledge {

namespace wv = ostrel::webview;
namespace va = kb::video_assets;
using wv::CommandMode;

namespace {

constexpr std::string_view kChanged = "媒体文件已变化，请重新打开。";
constexpr std::string_view kTooManyVideos = "同时打开的视频过多，请关闭一些文档后重试。";
constexpr std::string_view kTooManyMedia = "同时打开的媒体过多。";
constexpr std::string_view kLeaseGone = "视频已关闭，请重新打开。";
constexpr std::string_view kReaderLease = "请从阅读器文件菜单使用系统播放器打开。";
constexpr std::string_view kExternalFailed = "无法用系统播放器打开视频。";
constexpr std::string_view kReaderOpenFailed = "媒体无法打开。";
// One byte more than 10 MiB: a cover of exactly 10485760 bytes is read whole, while a larger one
// stops at 10485761 bytes. The check in read_cover thus sees a size above 10 MiB instead of a file
// silently cut to the limit.
constexpr std::uint64_t kCoverReadLimit = 10ull * 1024 * 1024 + 1;

auto leases_param() { return wv::state<MediaLeases>("MediaLeases"); }

VaultFailure unsupported(std::string_view message) {
  return VaultFailure{kb::StoreErrorCode::Unsupported, std::string(message), std::nullopt,
                      std::nullopt};
}

// Header names compare without regard to ASCII case, so "range" finds "Range", and the first match
// wins. The result is a view into `headers` and must not outlive them.
std::optional<std::string_view> header(const wv::Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (key.size() != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < key.size() && same; ++i) {
      // The casts to unsigned char are needed because std::tolower is undefined for negative
      // values, which a plain char above 127 can have.
      same = std::tolower(static_cast<unsigned char>(key[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return value;
  }
  return std::nullopt;
}

// Accepts tab and the bytes 32 to 126; an empty value passes too. `serve` treats a Range value
// that fails here as if no Range had been sent.
bool readable_header(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    if (b != '\t' && (b < 32 || b > 126)) return false;
  }
  return true;
}

// The lease's source opened again, under the vault's store lock.
enum class OpenFailure { Forbidden, Missing };
// Turns a lease back into an open file, by the reader session or by the vault it names. The two
// failures become different answers in `serve`: Forbidden gives 403, Missing gives 404.
core::Result<va::OpenedMedia, OpenFailure> open_lease(wv::StateRegistry& state,
                                                      const Lease& lease) {
  if (lease.is_reader()) {
    auto reader = state.try_get<ReaderSessionFiles>();
    if (!reader) return core::fail(OpenFailure::Missing);
    auto opened = open_media_session(*reader, *lease.reader_session_id);
    if (!opened) return core::fail(OpenFailure::Missing);
    return std::move(opened->first);
  }
  auto vaults = state.try_get<KnowledgeVaultBridge>();
  if (!vaults) return core::fail(OpenFailure::Forbidden);
  // Set inside the callback to tell two failures apart: if it stays false the vault's store was
  // never entered (Forbidden), if it is true the store was there but the medium did not open
  // (Missing).
  bool reached = false;
  auto opened = vaults->with_store(lease.recent_id, [&](kb::DocumentStore& s) {
    reached = true;
    // An empty rel_path means the document itself is the medium; otherwise it names an attachment
    // of that document. with_vault_media follows the same rule, and the two must stay in step.
    return lease.rel_path.empty() ? va::open_media_document(s, lease.stable_id)
                                  : va::open_video_attachment(s, lease.stable_id, lease.rel_path);
  });
  if (!opened) return core::fail(reached ? OpenFailure::Missing : OpenFailure::Forbidden);
  return std::move(*opened);
}

// The media of a vault lease opened under the store lock; `fn` runs on it
// with the store still held.
template <class Fn>
auto with_vault_media(kb::DocumentStore& s, std::string_view stable_id, std::string_view rel_path,
                      Fn&& fn) -> decltype(fn(std::declval<va::OpenedMedia&>())) {
  auto opened = rel_path.empty() ? va::open_media_document(s, stable_id)
                                 : va::open_video_attachment(s, stable_id, rel_path);
  if (!opened) return core::fail(from_store(opened.error()));
  // `opened` lives only for this call, so `fn` must return what it needs, such as a revision or a
  // receipt, and not keep the reference.
  return fn(*opened);
}

core::OrderedJson receipt(const std::string& lease_id, std::string_view mime, std::uint64_t size) {
  core::OrderedJson out = core::OrderedJson::object();
  out["leaseId"] = lease_id;
  out["mimeType"] = mime;
  out["byteSize"] = size;
  return out;
}

// relPath must be sent but may be empty, which selects the document itself. Only in that case does
// open_video look at revision_hint.
struct MediaCommand {
  std::string stable_id;
  std::optional<std::string> recent_id;
  std::string rel_path;
  std::optional<std::string> revision_hint;
};

core::Result<MediaCommand> read_media_command(const core::Json& value) {
  MediaCommand out;
  core::RecordReader r(
      value, {.expecting = "struct MediaCommand", .unknown_fields = core::UnknownFields::ignore});
  r.required("stableId", out.stable_id)
      .optional("recentId", out.recent_id)
      .required("relPath", out.rel_path)
      .optional("revisionHint", out.revision_hint);
  OSTREL_TRY_VOID(r.finish());
  return out;
}

struct PickKind {
  std::string_view title;
  std::string_view filter;
  std::vector<std::string> extensions;
};

wv::FileDialogOptions dialog(const PickKind& kind) {
  wv::FileDialogOptions options;
  options.title = std::string(kind.title);
  options.filters.push_back({std::string(kind.filter), kind.extensions});
  // The dialog belongs to the same "main" window that the commands below demand as their caller.
  options.parent_window = "main";
  return options;
}

const PickKind kVideoDialog{"插入视频（最大 512 MiB）", "视频", {"mp4", "m4v", "mov", "webm"}};
const PickKind kAudioDialog{
    "插入音频（最大 512 MiB）", "音频", {"mp3", "wav", "m4a", "aac", "flac", "ogg", "opus"}};
const PickKind kCoverDialog{
    "选择视频封面（取消则显示视频首帧）", "封面图片", {"png", "jpg", "jpeg", "webp"}};

// One chosen path, or none when cancelled.
VaultResult<std::optional<std::string>> ask(const wv::AppHandle& app, const PickKind& kind) {
  auto choice = app->dialogs().open_file(dialog(kind));
  if (!choice) return core::fail(VaultFailure::host(HostRefusal::HostUnavailable));
  // A missing choice and an empty list both count as cancelled, so callers have one case to test.
  // A host failure stays an error and is not mistaken for a cancel.
  if (!*choice || (*choice)->empty()) return std::optional<std::string>();
  return std::optional<std::string>((*choice)->front());
}

std::string name_or(const std::filesystem::path& path, std::string fallback) {
  const std::string name = path.filename().string();
  // A path such as "/" has no file name, and a Unix name may hold bytes that are not UTF-8; both
  // take the fallback.
  return !name.empty() && core::is_valid_utf8(name) ? name : fallback;
}

// The cover checked whole before the video is stored: its bytes and the
// image import's own checks. A failure is the message the receipt carries.
core::Result<kb::assets::ImageAttachmentInput> read_cover(const std::string& chosen) {
  const std::filesystem::path path(chosen);
  if (chosen.empty() || !path.is_absolute()) return core::fail(std::string("封面文件不可用。"));
  kb::assets::ImageAttachmentInput input;
  input.file_name = name_or(path, "cover.png");
  const std::string ext = kb::assets::lower_extension(input.file_name);
  // The type follows the extension alone: "a.jpeg" gives image/jpeg, "a.webp" gives image/webp,
  // and everything else, including a name without extension, is declared image/png.
  input.mime_type = ext == "jpeg" || ext == "jpg" ? "image/jpeg"
                    : ext == "webp"               ? "image/webp"
                                                  : "image/png";
  // O_NOFOLLOW refuses a path whose last part is a symbolic link, and O_NONBLOCK keeps the open
  // from waiting on a FIFO without a writer. The type is then checked by fstat on the descriptor,
  // so the file checked is the file read even if the path is replaced meanwhile.
  const int fd = ::open(chosen.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return core::fail(std::string("封面文件不可用。"));
  kb::FileFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return core::fail(std::string("封面文件不可用。"));
  if (!S_ISREG(st.st_mode)) return core::fail(std::string("请选择普通图片文件。"));
  std::vector<std::uint8_t> bytes;
  std::vector<std::uint8_t> chunk(64 * 1024);
  while (bytes.size() < kCoverReadLimit) {
    // The last request shrinks to what the limit leaves. With full reads, 160 chunks of 65536
    // bytes make 10485760, and the next read asks for a single byte.
    const auto want = std::min<std::uint64_t>(chunk.size(), kCoverReadLimit - bytes.size());
    const ssize_t got = ::read(fd, chunk.data(), want);
    if (got < 0) return core::fail(std::string("封面无法读取。"));
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  input.bytes_base64 = core::base64_encode(std::span<const std::uint8_t>(bytes));
  // Run for its verdict only: the prepared result is dropped, and the input goes back to the
  // caller, which passes it to import_image_attachments.
  auto checked = kb::assets::prepare(input);
  if (!checked) return core::fail(checked.error().message());
  return input;
}

// Asks for everything first and stores afterwards: the video is picked and opened, the cover is
// picked and checked, and only then is the vault written. Cancelling the first dialog answers
// null; cancelling the cover dialog goes on without a poster.
wv::CommandResult pick_video(const wv::AppHandle& app, KnowledgeVaultBridge& vaults,
                             const std::string& stable_id,
                             const std::optional<std::string>& recent_id,
                             const std::optional<std::string>& media_kind) {
  // The callback does nothing; the call is made for its failure, so a document whose vault cannot
  // be reached is reported before the user is shown a dialog.
  auto scope = vaults.with_store_holding(stable_id, recent_id,
                                         [](kb::DocumentStore&) { return std::monostate{}; });
  if (!scope) return failure_reply(scope.error());
  // Only the exact text "audio" selects audio; a missing or different mediaKind is handled as
  // video.
  const bool audio = media_kind && *media_kind == "audio";
  auto chosen = ask(app, audio ? kAudioDialog : kVideoDialog);
  if (!chosen) return failure_reply(chosen.error());
  if (!*chosen) return wv::reply_null();
  const std::filesystem::path path(**chosen);
  if (path.empty() || !path.is_absolute()) return failure_reply(unsupported("视频文件不可用。"));
  // The source is opened before the cover dialog, so the import reads the file the user picked
  // even if its path is renamed or replaced while that dialog is open.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return failure_reply(unsupported("请选择普通视频文件。"));
  kb::FileFd source(fd);
  const std::string stem = path.stem().string();
  // The title goes into the JSON reply, which is UTF-8 text, so an empty or badly encoded stem is
  // replaced.
  const std::string title = !stem.empty() && core::is_valid_utf8(stem) ? stem : "视频";
  const std::string source_name = name_or(path, "video");

  std::optional<kb::assets::ImageAttachmentInput> cover;
  std::optional<std::string> notice;
  if (!audio) {
    auto cover_path = ask(app, kCoverDialog);
    // A cover dialog that fails ends the command while nothing has been stored yet. A cover that
    // was chosen but is unusable only leaves a notice, and the video is still imported.
    if (!cover_path) return failure_reply(cover_path.error());
    if (*cover_path) {
      auto read = read_cover(**cover_path);
      if (read) {
        cover = std::move(*read);
      } else {
        notice = read.error();
      }
    }
  }
  // The store is entered again only now, after the dialogs, so it is not held while the user
  // chooses. `source` is moved into the import and cannot be used after this call.
  auto stored = vaults.with_store_holding(stable_id, recent_id, [&](kb::DocumentStore& s) {
    return va::import_video_attachment(s, stable_id, std::move(source), source_name);
  });
  if (!stored) return failure_reply(stored.error());
  std::optional<std::string> poster;
  if (cover) {
    // A second, separate store call: if it fails, the video stays stored, posterPath is null and
    // the failure's message becomes the notice.
    auto imported = vaults.with_store_holding(stable_id, recent_id, [&](kb::DocumentStore& s) {
      return kb::assets::import_image_attachments(s, stable_id, std::span(&*cover, 1));
    });
    if (imported && !imported->attachments.empty()) {
      poster = imported->attachments.front().rel_path;
    } else if (!imported) {
      notice = imported.error().message;
    }
  }
  core::OrderedJson out = core::OrderedJson::object();
  out["relPath"] = stored->rel_path;
  // posterPath is present in every receipt, as null when there is no poster, while `notice` is
  // left out when there is nothing to tell.
  out["posterPath"] = poster ? core::OrderedJson(*poster) : core::OrderedJson(nullptr);
  out["title"] = title;
  if (notice) out["notice"] = *notice;
  return wv::reply_json(std::move(out));
}

// Creates a lease for a vault medium and answers its receipt. The check of the hint, the opening
// and the reading of the revision share one store call, so they describe the same state of the
// store.
wv::CommandResult open_video(KnowledgeVaultBridge& vaults, MediaLeases& leases,
                             const MediaCommand& c) {
  // The lease stores this resolved id rather than the optional one from the caller, so later
  // requests go straight to the vault by with_store.
  auto resolved = vaults.recent_holding(c.stable_id, c.recent_id);
  if (!resolved) return failure_reply(resolved.error());
  auto made =
      vaults.with_store(*resolved, [&](kb::DocumentStore& s) -> VaultResult<core::OrderedJson> {
        // The hint is compared with the store's revision of the document, not with the media
        // revision kept in the lease. An attachment has its own file, so the hint is not applied
        // to it.
        if (c.rel_path.empty() && c.revision_hint) {
          auto revision = s.document_revision(c.stable_id);
          if (!revision) return core::fail(from_store(revision.error()));
          if (*revision != *c.revision_hint) return core::fail(unsupported(kChanged));
        }
        return with_vault_media(
            s, c.stable_id, c.rel_path,
            [&](va::OpenedMedia& media) -> VaultResult<core::OrderedJson> {
              // Taken from the open descriptor, not from a path, so it belongs to the very file
              // whose type and length go into the receipt.
              auto revision = va::media_revision(media.file.get());
              if (!revision) return core::fail(from_store(revision.error()));
              auto id = leases.create(Lease{*resolved, c.stable_id, c.rel_path, *revision, {}});
              if (!id) return core::fail(unsupported(kTooManyVideos));
              return receipt(*id, media.mime_type, media.length);
            });
      });
  if (!made) return failure_reply(made.error());
  return wv::reply_json(std::move(*made));
}

wv::CommandResult open_reader_media(ReaderSessionFiles& reader, MediaLeases& leases,
                                    const std::string& session_id) {
  auto opened = open_media_session(reader, session_id);
  if (!opened) return failure_reply(std::move(opened).error());
  auto revision = va::media_revision(opened->first.file.get());
  if (!revision) return failure_reply(std::string(va::kRevisionUnavailable));
  // A reader lease leaves vault, document and path empty and carries the session id, which is what
  // open_lease uses to open it.
  auto id = leases.create(Lease{"", "", "", *revision, session_id});
  if (!id) return failure_reply(std::string(kTooManyMedia));
  return wv::reply_json(receipt(*id, opened->first.mime_type, opened->first.length));
}

wv::CommandResult open_external(const wv::AppHandle& app, KnowledgeVaultBridge& vaults,
                                MediaLeases& leases, const std::string& lease_id) {
  auto lease = leases.find(lease_id);
  if (!lease) return failure_reply(std::string(kLeaseGone));
  // A reader lease has no vault id or path, so gesture_target below would have nothing to resolve.
  if (lease->is_reader()) return failure_reply(std::string(kReaderLease));
  auto target = vaults.with_store(lease->recent_id, [&](kb::DocumentStore& s) {
    return with_vault_media(s, lease->stable_id, lease->rel_path,
                            [&](va::OpenedMedia& media) -> VaultResult<std::string> {
                              auto revision = va::media_revision(media.file.get());
                              if (!revision) return core::fail(from_store(revision.error()));
                              // The player opens the file by path and does not pass through
                              // `serve`, so the comparison with the lease has to be made here.
                              if (*revision != lease->revision)
                                return core::fail(unsupported(kChanged));
                              std::string rel = lease->rel_path;
                              // For a document that is itself the medium the lease has no path;
                              // the store's current name for the document is used instead.
                              if (rel.empty()) {
                                auto name = s.document_name(lease->stable_id);
                                if (!name) return core::fail(from_store(name.error()));
                                rel = *name;
                              }
                              return gesture_target(vaults, lease->recent_id, rel);
                            });
  });
  if (!target) return failure_reply(target.error());
  // Reached after with_store has returned, so the store is not held while the system opener runs.
  if (!app->opener().open_path(*target)) return failure_reply(std::string(kExternalFailed));
  return wv::reply_null();
}

}  // namespace

// An answer with an empty body and no caching, used for the refusals here and for the 500 in
// `stream`.
wv::SchemeResponse response(int status) {
  wv::SchemeResponse out;
  out.status = status;
  out.headers = {{"Cache-Control", "no-store"}};
  out.body = wv::Bytes{};
  return out;
}

// The checks run in a fixed order: caller (403), method (405), lease (404), source (403 or 404),
// revision (409). Only after them are lengths or bytes given out.
wv::SchemeResponse serve(wv::StateRegistry& state, const std::string& label,
                         const wv::SchemeRequest& request) {
  if (label != "main") return response(403);
  if (request.method != "GET" && request.method != "HEAD") return response(405);
  const std::string path = wv::uri_path(request.uri);
  // `id` is a view into `path`, which must stay alive until the lookup is done. Leading slashes
  // are all dropped, so "/abc" and "//abc" both look up "abc".
  std::string_view id = path;
  while (!id.empty() && id.front() == '/') id.remove_prefix(1);
  auto leases = state.try_get<MediaLeases>();
  if (!leases) return response(404);
  auto lease = leases->find(id);
  if (!lease) return response(404);
  auto opened = open_lease(state, *lease);
  if (!opened) return response(opened.error() == OpenFailure::Forbidden ? 403 : 404);
  // The revision is read from the descriptor that the reads below use, so the bytes sent come from
  // the file that was compared.
  auto revision = va::media_revision(opened->file.get());
  if (!revision || *revision != lease->revision) return response(409);

  const std::uint64_t length = opened->length;
  wv::SchemeResponse out;
  out.headers = {{"Content-Type", std::string(opened->mime_type)},
                 {"Accept-Ranges", "bytes"},
                 {"Cache-Control", "no-store"},
                 {"X-Content-Type-Options", "nosniff"}};
  // HEAD tells the full length for a file of any size and ignores Range. `stream` relies on this
  // to learn the length before it splits a request.
  if (request.method == "HEAD") {
    out.status = 200;
    out.headers.emplace_back("Content-Length", std::to_string(length));
    out.body = wv::Bytes{};
    return out;
  }
  std::uint64_t start = 0;
  // For an empty file this wraps to the largest 64-bit value, and `count` below wraps back to 0.
  // Without a range the answer is then 200 with an empty body.
  std::uint64_t end = length - 1;
  out.status = 200;
  auto range = header(request.headers, "Range");
  if (range && readable_header(*range)) {
    auto wanted = va::video_range(*range, length);
    if (!wanted) {
      out.status = 416;
      out.headers.emplace_back("Content-Range", "bytes */" + std::to_string(length));
      out.body = wv::Bytes{};
      return out;
    }
    std::tie(start, end) = *wanted;
    out.status = 206;
  } else if (length > kWholeFileLimit) {
    // The body is held in memory as a whole, so a file without a range is sent only up to the
    // limit: 1048576 bytes pass, 1048577 get 400.
    return response(400);
  }
  // Both ends are inclusive: 0 to 99 is 100 bytes.
  const std::uint64_t count = end - start + 1;
  wv::Bytes body(count);
  std::uint64_t got = 0;
  // pread may return less than asked, so the loop goes on from `got` until the span is full. An
  // interrupted call is repeated.
  while (got < count) {
    const ssize_t n = ::pread(opened->file.get(), body.data() + got, count - got,
                              static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    // A return of 0 means the file ended before the length found at opening. Answering 409 avoids
    // sending fewer bytes than announced; the headers built so far are dropped.
    if (n <= 0) return response(409);
    got += static_cast<std::uint64_t>(n);
  }
  out.headers.emplace_back("Content-Length", std::to_string(count));
  if (out.status == 206) {
    out.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" +
                                                  std::to_string(end) + "/" +
                                                  std::to_string(length));
  }
  out.body = std::move(body);
  return out;
}

// Adds the five media commands. Each handler first turns away callers other than the "main"
// window. The four that open or import media also turn an exception into a failure reply, so it
// does not leave the handler.
core::Status<> register_video_commands(wv::CommandTable& table) {
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_pick_video", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), vaults_param(), wv::text("stableId"),
                 wv::optional(wv::text("recentId")), wv::optional(wv::text("mediaKind"))),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, Vaults vaults,
         std::string stable_id, std::optional<std::string> recent_id,
         std::optional<std::string> media_kind) -> wv::CommandResult {
        if (caller.label != "main") return wv::reply_failure(std::string(kUnauthorized));
        try {
          return pick_video(app, *vaults, stable_id, recent_id, media_kind);
        } catch (...) {
          return wv::reply_failure(std::string(kHostUnavailable));
        }
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_open_video", CommandMode::async,
      wv::params(wv::plain_window(), vaults_param(), leases_param(),
                 wv::record<MediaCommand>("command", read_media_command)),
      [](const wv::WebviewInfo& caller, Vaults vaults, std::shared_ptr<MediaLeases> leases,
         MediaCommand command) -> wv::CommandResult {
        if (caller.label != "main") return wv::reply_failure(std::string(kUnauthorized));
        try {
          return open_video(*vaults, *leases, command);
        } catch (...) {
          return wv::reply_failure(std::string(kHostUnavailable));
        }
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "reader_open_media", CommandMode::async,
      wv::params(wv::plain_window(), wv::state<ReaderSessionFiles>("ReaderBridge"), leases_param(),
                 wv::text("sessionId")),
      [](const wv::WebviewInfo& caller, std::shared_ptr<ReaderSessionFiles> reader,
         std::shared_ptr<MediaLeases> leases, std::string session_id) -> wv::CommandResult {
        if (caller.label != "main") return wv::reply_failure(std::string(kUnauthorized));
        try {
          return open_reader_media(*reader, *leases, session_id);
        } catch (...) {
          return wv::reply_failure(std::string(kReaderOpenFailed));
        }
      })));
  OSTREL_TRY_VOID(table.add(wv::command(
      "knowledge_vault_open_video_external", CommandMode::async,
      wv::params(wv::plain_window(), wv::app(), vaults_param(), leases_param(),
                 wv::text("leaseId")),
      [](const wv::WebviewInfo& caller, const wv::AppHandle& app, Vaults vaults,
         std::shared_ptr<MediaLeases> leases, std::string lease_id) -> wv::CommandResult {
        if (caller.label != "main") return wv::reply_failure(std::string(kUnauthorized));
        try {
          return open_external(app, *vaults, *leases, lease_id);
        } catch (...) {
          return wv::reply_failure(std::string(kHostUnavailable));
        }
      })));
  OSTREL_TRY_VOID(
      table.add(wv::command("knowledge_vault_release_video", CommandMode::sync,
                            wv::params(wv::plain_window(), leases_param(), wv::text("leaseId")),
                            [](const wv::WebviewInfo& caller, std::shared_ptr<MediaLeases> leases,
                               std::string lease_id) -> wv::CommandResult {
                              if (caller.label != "main")
                                return wv::reply_failure(std::string(kUnauthorized));
                              // The result of the removal is not looked at, so the reply is null
                              // whether or not the id was still leased.
                              leases->remove(lease_id);
                              return wv::reply_null();
                            })));
  return {};
}

}  // namespace ostrel::desktop::knowledge
