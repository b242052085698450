#include "platform/core/file_change_notifier.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

namespace ostrel::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The events a real notifier delivered, as "kind mode path…" texts.
class Recorder {
 public:
  FileChangeHandler handler() {
    return [this](const Result<FileChangeEvent, NotifierError>& event) {
      std::lock_guard lock(mutex_);
      if (!event) {
        errors_.push_back(event.error());
      } else {
        events_.push_back(*event);
      }
      changed_.notify_all();
    };
  }
  // Waits until an event satisfies pred.
  bool wait_for(const std::function<bool(const FileChangeEvent&)>& pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 60s, [&] {
      for (const auto& e : events_)
        if (pred(e)) return true;
      return false;
    });
  }
  std::vector<FileChangeEvent> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FileChangeEvent> events_;
  std::vector<NotifierError> errors_;
};

bool is(const FileChangeEvent& e, FileChangeKind kind, const std::vector<std::string>& paths,
        RenameMode rename = RenameMode::Any) {
  return e.kind == kind && e.paths == paths &&
         (kind != FileChangeKind::Modify || e.modify != ModifyKind::Name || e.rename == rename);
}

class Notifier : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-notify-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = fs::path(tmpl) / "root";
    outside_ = fs::path(tmpl) / "outside";
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    auto made = make_file_change_notifier(recorder_.handler());
    ASSERT_TRUE(made);
    notifier_ = std::move(*made);
    ASSERT_TRUE(notifier_->watch_recursive(root_.string()));
  }
  void TearDown() override {
    notifier_.reset();
    fs::remove_all(root_.parent_path());
  }
  std::string at(std::string_view rel) const { return (root_ / rel).string(); }

  fs::path root_, outside_;
  Recorder recorder_;
  std::unique_ptr<FileChangeNotifier> notifier_;
};

TEST_F(Notifier, FilesInNewAndExistingFoldersAreSeen) {
  std::ofstream(root_ / "sub/a.md") << "a";
  EXPECT_TRUE(recorder_.wait_for(
      [&](const auto& e) { return is(e, FileChangeKind::Create, {at("sub/a.md")}); }));
  EXPECT_TRUE(recorder_.wait_for([&](const auto& e) {
    return e.kind == FileChangeKind::Modify && e.modify == ModifyKind::Data &&
           e.paths == std::vector<std::string>{at("sub/a.md")};
  }));
  // A folder tree made in one go, then filled: every file is reported,
  // whether it came before or after the new folder's watch.
  fs::create_directories(root_ / "new/deep/er");
  std::ofstream(root_ / "new/deep/er/b.md") << "b";
  EXPECT_TRUE(recorder_.wait_for(
      [&](const auto& e) { return is(e, FileChangeKind::Create, {at("new/deep/er/b.md")}); }));
  fs::remove(root_ / "sub/a.md");
  EXPECT_TRUE(recorder_.wait_for(
      [&](const auto& e) { return is(e, FileChangeKind::Remove, {at("sub/a.md")}); }));
}

// A file made in a new folder after the folder is watched and before it is
// listed is seen by the listing and by its own creation event; so is a
// folder made there, which the listing walks and which is then adopted on
// its own event. Each is reported created once, the repeat as a change.
TEST(NotifierListing, WhatAListingAndACreationEventBothSeeIsCreatedOnce) {
  char tmpl[] = "/tmp/ostrel-notify-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path root = fs::path(tmpl);
  Recorder recorder;
  NotifierOptions options;
  options.before_listing = [&](const std::string& folder) {
    if (folder != (root / "new").string()) return;
    std::ofstream(root / "new/a.md") << "a";
    fs::create_directories(root / "new/deep");
    std::ofstream(root / "new/deep/b.md") << "b";
  };
  auto made = make_file_change_notifier(recorder.handler(), options);
  ASSERT_TRUE(made);
  ASSERT_TRUE((*made)->watch_recursive(root.string()));
  fs::create_directories(root / "new");
  // Written after the folders settle: its creation ends the test's wait,
  // and every earlier event was read before it.
  ASSERT_TRUE(recorder.wait_for([&](const auto& e) {
    return is(e, FileChangeKind::Create, {(root / "new/deep/b.md").string()});
  }));
  std::ofstream(root / "last.md") << "z";
  ASSERT_TRUE(recorder.wait_for(
      [&](const auto& e) { return is(e, FileChangeKind::Create, {(root / "last.md").string()}); }));
  made->reset();
  std::map<std::string, int> created;
  for (const auto& e : recorder.events()) {
    if (e.kind == FileChangeKind::Create) ++created[e.paths.at(0)];
  }
  const std::map<std::string, int> once = {{(root / "new").string(), 1},
                                           {(root / "new/a.md").string(), 1},
                                           {(root / "new/deep").string(), 1},
                                           {(root / "new/deep/b.md").string(), 1},
                                           {(root / "last.md").string(), 1}};
  EXPECT_EQ(created, once);
  fs::remove_all(root);
}

TEST_F(Notifier, RenamesArePairedAndTheWatchMapFollowsFolders) {
  std::ofstream(root_ / "sub/x.md") << "x";
  fs::rename(root_ / "sub/x.md", root_ / "sub/y.md");
  EXPECT_TRUE(recorder_.wait_for([&](const auto& e) {
    return is(e, FileChangeKind::Modify, {at("sub/x.md"), at("sub/y.md")}, RenameMode::Both);
  }));
  // A renamed folder keeps being watched under its new name.
  fs::rename(root_ / "sub", root_ / "moved");
  EXPECT_TRUE(recorder_.wait_for([&](const auto& e) {
    return is(e, FileChangeKind::Modify, {at("sub"), at("moved")}, RenameMode::Both);
  }));
  std::ofstream(root_ / "moved/z.md") << "z";
  EXPECT_TRUE(recorder_.wait_for(
      [&](const auto& e) { return is(e, FileChangeKind::Create, {at("moved/z.md")}); }));
  // Moved out: one half; what happens to it afterwards is not reported.
  fs::rename(root_ / "moved", outside_ / "moved");
  EXPECT_TRUE(recorder_.wait_for([&](const auto& e) {
    return is(e, FileChangeKind::Modify, {at("moved")}, RenameMode::From);
  }));
  std::ofstream(outside_ / "moved/after.md") << "after";
  // Moved in: one half, and the folder's contents as created.
  fs::create_directories(outside_ / "incoming/inner");
  std::ofstream(outside_ / "incoming/inner/c.md") << "c";
  fs::rename(outside_ / "incoming", root_ / "incoming");
  EXPECT_TRUE(recorder_.wait_for([&](const auto& e) {
    return is(e, FileChangeKind::Modify, {at("incoming")}, RenameMode::To);
  }));
  EXPECT_TRUE(recorder_.wait_for(
      [&](const auto& e) { return is(e, FileChangeKind::Create, {at("incoming/inner/c.md")}); }));
  std::ofstream(root_ / "incoming/inner/d.md") << "d";
  EXPECT_TRUE(recorder_.wait_for(
      [&](const auto& e) { return is(e, FileChangeKind::Create, {at("incoming/inner/d.md")}); }));
  for (const auto& e : recorder_.events()) {
    for (const auto& p : e.paths) EXPECT_EQ(p.find("after.md"), std::string::npos) << p;
  }
}

TEST(NotifierSetup, BadRootsAreRefused) {
  Recorder recorder;
  auto made = make_file_change_notifier(recorder.handler());
  ASSERT_TRUE(made);
  auto missing = (*made)->watch_recursive("/nonexistent-ostrel-root");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, NotifierErrorKind::PathNotFound);
  auto relative = (*made)->watch_recursive("relative/root");
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().kind, NotifierErrorKind::InvalidConfig);
  EXPECT_EQ(io_error_class_name(ENOENT), "NotFound");
  EXPECT_EQ(io_error_class_name(EACCES), "PermissionDenied");
  EXPECT_EQ(io_error_class_name(12345), "Uncategorized");
}

}  // namespace
}  // namespace ostrel::core
