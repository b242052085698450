/*
 * Opens a DocumentStore for a gtest case and wraps the calls such tests repeat, from creating a
 * document to finding where an identity now lives. Failures are recorded through gtest, so
 * open_store can return null and create an empty id. The fixture opens its store in SetUp, and
 * reopen replaces it over the same folder.
 */
#pragma once
// A store over a real temporary vault for the structural-operation tests.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "contexts/knowledge-base/store/document_store.hpp"
#include "contexts/knowledge-base/tests/test_support.hpp"

namespace ostrel::kb::testing {

inline std::unique_ptr<DocumentStore> open_store(const std::string& root) {
  auto opened = DocumentStore::open(root);
  if (!opened) {
    ADD_FAILURE() << opened.error().to_json_text();
    return nullptr;
  }
  return std::move(*opened);
}

class StructureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = open_store(dir_.path());
    ASSERT_TRUE(store_);
  }
  // A document created in-app; its stable id.
  std::string create(const std::string& rel, const std::string& text = "body") {
    std::filesystem::create_directories(std::filesystem::path(dir_ / rel).parent_path());
    auto receipt = store_->create_with_initial_identity(rel, text, true, std::nullopt, std::nullopt,
                                                        std::nullopt);
    EXPECT_TRUE(receipt) << (receipt ? "" : receipt.error().to_json_text());
    return receipt ? receipt->object_ref.stable_id : std::string();
  }
  void mkdir(const std::string& rel) { std::filesystem::create_directories(dir_ / rel); }
  bool exists(const std::string& rel) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat((dir_ / rel).c_str(), &st) == 0;
  }
  // Where the store finds the identity now, "" when nowhere.
  std::string path_of(const std::string& id) {
    auto read = store_->read_bytes(id);
    return read ? read->rel_path : std::string();
  }
  void reopen() {
    // The old store is destroyed before the next one opens, so the fixture never holds two on one
    // vault.
    store_.reset();
    store_ = open_store(dir_.path());
    ASSERT_TRUE(store_);
  }

  // Declared before store_, so it is destroyed after it and the folder outlives the store.
  TempDir dir_;
  std::unique_ptr<DocumentStore> store_;
};

template <class T>
StoreStatus status_of(const StoreResult<T>& result) {
  if (result) return {};
  return core::fail(result.error());
}

inline std::string code_of(const StoreError& error) { return std::string(code_text(error.code())); }

}  // namespace ostrel::kb::testing
