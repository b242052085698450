/*
 * Exercises avatar handling from both ends: reading a picture from disk or through the file
 * dialog, and sending or fetching one through the account operations. The disk tests write small
 * files into a scratch directory and expect either a JSON value with media_type and data or the
 * single error invalid_avatar. The operation tests register a new account with the account fake,
 * call auth() and compare its answer with the request the fake recorded. Since overrides()
 * replaces the rules and also forgets recorded requests, a count or emptiness check covers what
 * came after the last such call.
 */
#include "apps/desktop/accounts/account_avatar.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "apps/desktop/accounts/tests/session_fixture.hpp"
#include "platform/core/base64.hpp"
#include "platform/core/digest.hpp"

namespace ostrel::desktop::accounts {
namespace {

using testing::json;

// The eight signature bytes are followed by plain text, not image data. Tests that accept this
// value therefore show that the check goes by the leading bytes and does not decode the picture.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
const std::string kJpeg = std::string("\xFF\xD8\xFF", 3) + "jfif";

// Gives each test its own directory with a random suffix, so parallel test processes do not share
// files. The destructor removes it with everything the test left inside.
class PickedAvatar : public ::testing::Test {
 protected:
  PickedAvatar() {
    dir_ =
        std::filesystem::temp_directory_path() / ("ostrel-avatar-" + core::random_hex(6).value());
    std::filesystem::create_directories(dir_);
  }
  ~PickedAvatar() override { std::filesystem::remove_all(dir_); }
  // The temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before the path is returned. Binary mode keeps the line-end bytes inside the PNG
  // signature as they are.
  std::filesystem::path file(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_ / name, std::ios::binary) << bytes;
    return dir_ / name;
  }
  std::filesystem::path dir_;
};

TEST_F(PickedAvatar, AcceptsSignedPngAndJpegUpToTwoMebibytes) {
  // The upper-case extension shows that the suffix is matched without regard to case.
  auto png = read_picked_avatar(file("A.PNG", kPng));
  ASSERT_TRUE(png) << png.error();
  EXPECT_EQ((*png)["media_type"], "image/png");
  EXPECT_EQ((*png)["data"], core::base64_encode(kPng));
  // The filler makes up what the 7 bytes of kJpeg leave, so the file is exactly kMaxAvatarBytes
  // long and still accepted. The same bytes plus one more 'x' are refused below, which makes the
  // limit inclusive.
  std::string big = kJpeg + std::string(kMaxAvatarBytes - kJpeg.size(), 'x');
  auto jpeg = read_picked_avatar(file("big.jpeg", big));
  ASSERT_TRUE(jpeg);
  EXPECT_EQ((*jpeg)["media_type"], "image/jpeg");

  // The entries are, in order: content that contradicts the extension, one byte too many, an empty
  // file, no extension, an extension outside the accepted ones, a missing file and a directory.
  // One error code covers them all, so a caller cannot tell the reasons apart.
  const std::filesystem::path refused[] = {
      file("png-as.jpg", kPng),
      file("over.jpg", big + "x"),
      file("empty.png", ""),
      file("noext", kPng),
      file("a.gif", kPng),
      dir_ / "missing.png",
      dir_,
  };
  for (const auto& path : refused)
    EXPECT_EQ(read_picked_avatar(path).error(), "invalid_avatar") << path;
  // The link leads to the very file accepted at the start of this test and has a good extension,
  // so the refusal comes from the path being a symbolic link.
  std::filesystem::create_symlink(dir_ / "A.PNG", dir_ / "link.png");
  EXPECT_EQ(read_picked_avatar(dir_ / "link.png").error(), "invalid_avatar");
}

// The system dialog cannot run here; this one answers as scripted and
// records what it was asked.
class ScriptedDialogs : public webview::DialogService {
 public:
  explicit ScriptedDialogs(core::Result<webview::DialogChoice> answer)
      : answer_(std::move(answer)) {}
  core::Result<webview::DialogChoice> open_file(
      const webview::FileDialogOptions& options) override {
    // Keeps a copy, so the test can look at the options after pick_avatar has returned.
    asked = options;
    return answer_;
  }
  core::Result<webview::DialogChoice> open_folder(const webview::FileDialogOptions&) override {
    // A picker that opened the wrong kind of dialog would get this error in place of the scripted
    // choice.
    return core::fail(std::string("unexpected"));
  }
  core::Result<webview::DialogChoice> save_file(const webview::FileDialogOptions&) override {
    return core::fail(std::string("unexpected"));
  }
  webview::FileDialogOptions asked;

 private:
  core::Result<webview::DialogChoice> answer_;
};

TEST_F(PickedAvatar, PickerAsksForImagesAndReadsTheChoice) {
  ScriptedDialogs chosen(
      webview::DialogChoice(std::vector<std::string>{file("me.jpg", kJpeg).string()}));
  auto picked = pick_avatar(chosen);
  ASSERT_TRUE(picked) << picked.error();
  EXPECT_EQ((*picked)["media_type"], "image/jpeg");
  EXPECT_EQ(chosen.asked.title, kAvatarDialogTitle);
  ASSERT_EQ(chosen.asked.filters.size(), 1u);
  EXPECT_EQ(chosen.asked.filters[0].name, "图片");
  EXPECT_EQ(chosen.asked.filters[0].extensions, (std::vector<std::string>{"png", "jpg", "jpeg"}));
  EXPECT_FALSE(chosen.asked.multiple);

  // A default DialogChoice is a dialog closed without a choice. The result is then a success
  // holding JSON null, so a caller has to check for null before it reads media_type or data.
  ScriptedDialogs cancelled{webview::DialogChoice()};
  EXPECT_TRUE(pick_avatar(cancelled)->is_null());
  // A bare file name is refused, although the first case wrote a good me.jpg into dir_: the name
  // is not looked up there.
  ScriptedDialogs relative(webview::DialogChoice(std::vector<std::string>{"me.jpg"}));
  EXPECT_EQ(pick_avatar(relative).error(), "invalid_avatar");
  // The dialog's own message does not reach the caller: "no display" comes out as invalid_avatar,
  // the same code as for a bad picture.
  ScriptedDialogs broken(core::fail(std::string("no display")));
  EXPECT_EQ(pick_avatar(broken).error(), "invalid_avatar");
}

class AvatarOperations : public testing::SessionTest {
 protected:
  // Registration comes first and overrides() last. In the other order the log would still hold the
  // registration request, and the test that expects no requests would fail.
  void SetUp() override {
    address_ = email();
    register_account(address_, "pw");
    fake_.overrides(json::array());
  }
  std::string address_;
};

TEST_F(AvatarOperations, UploadThenDownloadOwnAndAdminWithTheRevisionCheck) {
  // A newly registered account has no picture, and that is reported as an error, not as an empty
  // value.
  EXPECT_EQ(auth("avatar", json::object()).error(), "avatar_not_found");
  auto uploaded = auth(
      "uploadAvatar",
      {{"expected_version", 1}, {"media_type", "image/png"}, {"data", core::base64_encode(kPng)}});
  ASSERT_TRUE(uploaded) << uploaded.error();
  // kPng is 14 bytes and its base64 text 20 characters, so this tells the decoded size from the
  // encoded one.
  EXPECT_EQ((*uploaded)["bytes"], kPng.size());
  auto sent = requests_to("/v1/me/avatar");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back()["url"], "/v1/me/avatar?expected_version=1");
  EXPECT_EQ(testing::AccountFake::header_of(sent.back(), "content-type"), "image/png");
  // Base64 is used between the caller and this client. The request body carries the decoded bytes,
  // with the media type in the header and the version in the query.
  EXPECT_EQ(testing::AccountFake::body_of(sent.back()), kPng);

  auto own = auth("avatar", json::object());
  ASSERT_TRUE(own) << own.error();
  EXPECT_EQ((*own)["data_url"], "data:image/png;base64," + core::base64_encode(kPng));

  auto me = auth("self", json::object()).value();
  const std::string user = me["account"]["id"];
  // The asset id is "av_" followed by the digest of the picture's bytes, so the test can work it
  // out without asking the service for it.
  const std::string asset = "av_" + core::digest(kPng).value();
  auto admin = auth("adminAvatar", {{"user_id", user}, {"asset_id", asset}});
  ASSERT_TRUE(admin) << admin.error();
  EXPECT_EQ((*admin)["data_url"], (*own)["data_url"]);
  // This id has the right form, so it passes the parameter check and fails later, because it does
  // not name the picture the account has now.
  EXPECT_EQ(
      auth("adminAvatar", {{"user_id", user}, {"asset_id", "av_" + std::string(64, 'a')}}).error(),
      "asset_revision_mismatch");
  // The first upload moved the account on from version 1, so repeating it with the same
  // expected_version is refused instead of overwriting the newer state.
  EXPECT_EQ(auth("uploadAvatar", {{"expected_version", 1},
                                  {"media_type", "image/png"},
                                  {"data", core::base64_encode(kPng)}})
                .error(),
            "conflict");
}

TEST_F(AvatarOperations, ParametersAreCheckedBeforeAnyRequest) {
  const std::string user = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string asset = "av_" + std::string(64, 'b');
  // Malformed parameters give invalid_account_operation, an unacceptable picture gives
  // invalid_avatar. The form is checked first: empty data alone gives invalid_avatar, but together
  // with the malformed media type it gives invalid_account_operation. The last upload row cuts its
  // text to exactly kMaxAvatarBase64Bytes, so it passes the text limit and has to be refused as a
  // picture. Ids must be lower case, and an asset id with 63 digits is too short.
  const std::pair<std::string, json> refused[] = {
      {"invalid_account_operation",
       {{"op", "uploadAvatar"},
        {"expected_version", 0},
        {"media_type", "image/png"},
        {"data", core::base64_encode(kPng)}}},
      {"invalid_account_operation",
       {{"op", "uploadAvatar"},
        {"expected_version", -1},
        {"media_type", "image/png"},
        {"data", core::base64_encode(kPng)}}},
      {"invalid_account_operation",
       {{"op", "uploadAvatar"},
        {"expected_version", "2"},
        {"media_type", "image/png"},
        {"data", core::base64_encode(kPng)}}},
      {"invalid_avatar",
       {{"op", "uploadAvatar"},
        {"expected_version", 1},
        {"media_type", "image/gif"},
        {"data", core::base64_encode(kPng)}}},
      {"invalid_account_operation",
       {{"op", "uploadAvatar"},
        {"expected_version", 1},
        {"media_type", "image/png-and-more!"},
        {"data", ""}}},
      {"invalid_avatar",
       {{"op", "uploadAvatar"},
        {"expected_version", 1},
        {"media_type", "image/png"},
        {"data", "iVBORw0KGgo"}}},
      {"invalid_avatar",
       {{"op", "uploadAvatar"},
        {"expected_version", 1},
        {"media_type", "image/jpeg"},
        {"data", core::base64_encode(kPng)}}},
      {"invalid_avatar",
       {{"op", "uploadAvatar"},
        {"expected_version", 1},
        {"media_type", "image/png"},
        {"data", ""}}},
      {"invalid_account_operation",
       {{"op", "uploadAvatar"},
        {"expected_version", 1},
        {"media_type", "image/png"},
        {"data", std::string(kMaxAvatarBase64Bytes + 1, 'A')}}},
      {"invalid_avatar",
       {{"op", "uploadAvatar"},
        {"expected_version", 1},
        {"media_type", "image/png"},
        {"data", core::base64_encode(kPng + std::string(kMaxAvatarBytes, 'x'))
                     .substr(0, kMaxAvatarBase64Bytes)}}},
      {"invalid_account_operation",
       {{"op", "adminAvatar"},
        {"user_id", "7C9E6679-7425-40DE-944B-E07FC1F90AE7"},
        {"asset_id", asset}}},
      {"invalid_account_operation",
       {{"op", "adminAvatar"}, {"user_id", user}, {"asset_id", "av_" + std::string(64, 'B')}}},
      {"invalid_account_operation",
       {{"op", "adminAvatar"}, {"user_id", user}, {"asset_id", "av_" + std::string(63, 'b')}}},
  };
  // Each row carries its operation name under "op", so one loop serves both operations. The dumps
  // are cut to 200 characters because some rows hold a whole oversized picture.
  for (const auto& [code, params] : refused) {
    auto answer = auth(params["op"], params);
    ASSERT_FALSE(answer) << params.dump().substr(0, 200);
    EXPECT_EQ(answer.error(), code) << params.dump().substr(0, 200);
  }
  // SetUp emptied the log, so a request sent by any one of the rows would show up here.
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(AvatarOperations, ServiceAnswersAreCheckedAndMapped) {
  const std::string user = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
  const std::string asset = "av_" + std::string(64, 'c');
  const std::string admin_path = "/v1/admin/users/" + user + "/avatar";
  // Installs one rule for one path. Earlier rules are gone after each call, so the cases below do
  // not affect one another through the fake.
  auto answer_with = [&](const std::string& path, const json& response) {
    fake_.overrides(json::array({{{"path", path}, {"response", response}}}));
  };
  // The etag repeats the id asked for, but the body is kPng, whose digest is a different one.
  // Naming the right id in the header does not get the picture accepted.
  answer_with(admin_path, {{"status", 200},
                           {"headers", {{"etag", asset}, {"content-type", "image/png"}}},
                           {"bodyBase64", core::base64_encode(kPng)}});
  EXPECT_EQ(auth("adminAvatar", {{"user_id", user}, {"asset_id", asset}}).error(),
            "asset_revision_mismatch");
  // The body is a good PNG, yet a parameter after the media type is enough to refuse the answer.
  answer_with("/v1/me/avatar", {{"status", 200},
                                {"headers", {{"content-type", "image/png; charset=x"}}},
                                {"bodyBase64", core::base64_encode(kPng)}});
  EXPECT_EQ(auth("avatar", json::object()).error(), "invalid_account_response");
  // One byte over the limit is refused, while the next case shows that exactly kMaxAvatarBytes
  // passes.
  answer_with("/v1/me/avatar", {{"status", 200},
                                {"headers", {{"content-type", "image/png"}}},
                                {"bodySize", kMaxAvatarBytes + 1}});
  EXPECT_EQ(auth("avatar", json::object()).error(), "account_response_too_large");
  answer_with("/v1/me/avatar", {{"status", 200},
                                {"headers", {{"content-type", "image/jpeg"}}},
                                {"bodySize", kMaxAvatarBytes}});
  EXPECT_TRUE(auth("avatar", json::object()));
  // These rules give no body, so the code follows from the status alone; 400 and 413 share one. An
  // error named in the body takes precedence, as the 404 with account_not_eligible shows further
  // down.
  for (const auto& [status, code] :
       std::vector<std::pair<int, std::string>>{{400, "invalid_avatar"},
                                                {403, "forbidden"},
                                                {404, "avatar_not_found"},
                                                {409, "conflict"},
                                                {413, "invalid_avatar"},
                                                {500, "account_service_unavailable"}}) {
    answer_with("/v1/me/avatar", {{"status", status}});
    EXPECT_EQ(auth("avatar", json::object()).error(), code) << status;
  }

  // One 401 is renewed once; two end with session_required.
  fake_.overrides(
      json::array({{{"path", "/v1/me/avatar"}, {"once", true}, {"response", {{"status", 401}}}}}));
  EXPECT_EQ(auth("avatar", json::object()).error(), "avatar_not_found");  // reached the real answer
  EXPECT_EQ(requests_to("/v1/auth/refresh").size(), 1u);
  answer_with("/v1/me/avatar", {{"status", 401}});
  EXPECT_EQ(auth("avatar", json::object()).error(), "session_required");
  // The two requests are the first try and one retry after renewal. The session itself survives
  // this answer, since the next call still gets as far as the service.
  EXPECT_EQ(requests_to("/v1/me/avatar").size(), 2u);

  answer_with("/v1/me/avatar", {{"status", 404}, {"body", R"({"error":"account_not_eligible"})"}});
  // Earlier calls may have announced events too, so the check is on the increase, not on the
  // total.
  const auto before = events().size();
  EXPECT_EQ(auth("avatar", json::object()).error(), "account_not_eligible");
  // Unlike the refusals above, account_not_eligible ends the session: one event is announced, and
  // the next call finds no session.
  EXPECT_EQ(events().size(), before + 1);
  EXPECT_EQ(auth("avatar", json::object()).error(), "session_required");
}

}  // namespace
}  // namespace ostrel::desktop::accounts
