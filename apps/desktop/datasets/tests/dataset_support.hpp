#pragma once
// Shared helpers of the dataset area's tests: a dataset built through the
// library's own command cycle, and lookups in its snapshot.
#include <gtest/gtest.h>

#include <string>

#include "contexts/dataset/command.hpp"
#include "contexts/dataset/library.hpp"
#include "contexts/dataset/snapshot.hpp"
#include "contexts/dataset/tests/test_support.hpp"

namespace ostrel::desktop::datasets::testing {

using dataset::Json;
using dataset::testing::sqlite_cli;
using dataset::testing::TempDir;

// Runs one operation; the snapshot after it as JSON (null on failure).
inline Json run(const dataset::DatasetStore& store, const std::string& id, const Json& op) {
  auto result = store.command(id, op);
  EXPECT_TRUE(result) << (result ? "" : result.error().text()) << " for " << op.dump();
  if (!result || !result->snapshot) return nullptr;
  return dataset::snapshot_json(*result->snapshot).value_or(nullptr);
}

// A record id of our choosing (record ids are UUIDs).
inline std::string record_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

// The id of the first group.
inline std::string first_group(const Json& snapshot) { return snapshot["groups"][0]["id"]; }

inline Json snapshot_of(const dataset::DatasetStore& store, const std::string& id) {
  auto snapshot = store.snapshot(id);
  EXPECT_TRUE(snapshot);
  if (!snapshot) return nullptr;
  return dataset::snapshot_json(*snapshot).value_or(nullptr);
}

// The id of the object named `name` in a snapshot.
inline std::string object_named(const Json& snapshot, const std::string& name) {
  for (const auto& object : snapshot["objects"])
    if (object["name"] == name) return object["id"];
  ADD_FAILURE() << "no object " << name;
  return {};
}

// The id of the field labelled `label` of an object.
inline std::string field_labelled(const Json& snapshot, const std::string& object,
                                  const std::string& label) {
  for (const auto& field : snapshot["fieldsByObject"][object])
    if (field["label"] == label) return field["id"];
  ADD_FAILURE() << "no field " << label;
  return {};
}

}  // namespace ostrel::desktop::datasets::testing
