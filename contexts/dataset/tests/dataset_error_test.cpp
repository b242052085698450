/*
 * Checks the text form of dataset errors and the error raised for a refused input member. One
 * table pairs errors with their expected texts, a loop walks the enum for fixed texts, and a last
 * test follows an error out of required().
 */
#include "contexts/dataset/dataset_error.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "contexts/dataset/operation_input.hpp"

namespace ostrel::dataset {
namespace {

TEST(DatasetError, TextsAreTheCodesFollowedByTheirDetail) {
  struct Case {
    DatasetError error;
    std::string text;
  };
  const Case cases[] = {
      {DatasetErrorCode::FieldUnknown, "DATASET_FIELD_UNKNOWN"},
      {DatasetErrorCode::SourceStale, "SOURCE_STALE"},
      {DatasetErrorCode::ContextInvalid, "CONTEXT_INVALID"},
      {DatasetError::input("objectId"), "DATASET_INPUT_objectId"},
      {DatasetError::input(""), "DATASET_INPUT_"},
      {DatasetError::with_detail(DatasetErrorCode::SourceAlreadyImported, "d-1"),
       "DATASET_SOURCE_ALREADY_IMPORTED:d-1"},
      {DatasetError::message("无法读取文件"), "无法读取文件"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.text(), c.text);
    // Comparing an error with a string goes through its full text, so it has to agree with text()
    // for each row.
    EXPECT_TRUE(c.error == c.text) << c.text;
  }
  EXPECT_EQ(DatasetError::input("id").code(), DatasetErrorCode::Input);
  EXPECT_EQ(DatasetError::input("id").detail(), "id");
  EXPECT_FALSE(DatasetError(DatasetErrorCode::NameInvalid) == "DATASET_NAME_INVALID:");
}

TEST(DatasetError, EveryCodeHasItsOwnText) {
  std::set<std::string_view> seen;
  const auto last = static_cast<int>(DatasetErrorCode::Message);
  // Counts up to Message, which is left out. This relies on the codes running from 0 without gaps
  // and on Message being the last one.
  for (int i = 0; i < last; ++i) {
    const std::string_view text = code_text(static_cast<DatasetErrorCode>(i));
    EXPECT_FALSE(text.empty()) << i;
    // insert().second is false when the text is already in the set, so two codes sharing a text
    // fail here.
    EXPECT_TRUE(seen.insert(text).second) << text;
    EXPECT_TRUE(text.starts_with("DATASET_") || text == "SOURCE_STALE" || text == "CONTEXT_INVALID")
        << text;
  }
  EXPECT_EQ(code_text(DatasetErrorCode::Message), "");
}

TEST(DatasetError, AMissingMemberIsRefusedByItsKey) {
  auto got = required(Json{{"name", ""}}, "name");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), DatasetErrorCode::Input);
  EXPECT_EQ(got.error().text(), "DATASET_INPUT_name");
}

}  // namespace
}  // namespace ostrel::dataset
