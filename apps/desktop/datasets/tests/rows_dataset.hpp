#pragma once
// The large dataset of the dataset area's window test and benchmark: one
// table "rows" with a title, a number, a boolean and a long text, every
// record holding a value in each.
#include <functional>
#include <string>

#include "contexts/dataset/state.hpp"

namespace ostrel::desktop::datasets::testing {

// `records` records with ids from `record_id`, the table named
// `table_name`; the first record's title is "第<first_title>行".
inline dataset::Result<dataset::State> rows_state(const std::string& dataset_id,
                                                  const std::string& table_name, int records,
                                                  const std::function<std::string(int)>& record_id,
                                                  int first_title) {
  auto s = dataset::State::fresh(dataset_id);
  if (!s) return s;
  s->objects.push_back({"rows", s->groups[0].id, table_name, false, {}, {}, false});
  const char* kinds[][2] = {
      {"title", "text"}, {"qty", "number"}, {"done", "boolean"}, {"note", "long-text"}};
  for (auto& k : kinds) {
    dataset::Field f;
    f.id = k[0];
    f.object_id = "rows";
    f.label = k[0];
    f.kind = k[1];
    f.title = std::string_view(k[0]) == "title";
    s->fields.push_back(std::move(f));
  }
  for (int i = 0; i < records; ++i)
    s->records.push_back({record_id(i), "rows",
                          dataset::Json{{"title", "第" + std::to_string(i + first_title) + "行"},
                                        {"qty", i * 0.5},
                                        {"done", i % 2 == 0},
                                        {"note", "备注 " + std::to_string(i)}}});
  return s;
}

}  // namespace ostrel::desktop::datasets::testing
