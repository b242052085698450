// Seeded random operation sequences through the command cycle on a real
// file, checked against a small reference model: every error code and the
// whole resulting content after every command, then the file read back.
#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <variant>

#include <gtest/gtest.h>

#include "contexts/dataset/command.hpp"
#include "contexts/dataset/field_values.hpp"
#include "contexts/dataset/library.hpp"
#include "contexts/dataset/tests/test_support.hpp"

namespace ostrel::dataset {
namespace {

// The model's view of a field. The unique flag is used to predict refusals and is not among the
// properties compare checks.
struct MField {
  std::string id, label, kind;
  bool unique = false;
  bool title = false;
};
struct MObject {
  std::string id, name;
  std::vector<MField> fields;
};
struct MRecord {
  std::string id, object;
  // Starts as an empty object and not as null, so lookups and erasing by field id work on it
  // directly.
  Json values = Json::object();
};

// The reference model: objects with text and number fields, and records.
struct Model {
  // Order matters in both lists, because compare matches them with the stored state index by
  // index.
  std::vector<MObject> objects;
  std::vector<MRecord> records;
  // Rises by one for each accepted command and stays put on a refusal, just as the stored revision
  // must.
  std::uint64_t revision = 0;

  // The pointer goes into the vector and is stale after an object is added or erased. The change
  // functions in step therefore keep the id and look the object up again.
  MObject* object(const std::string& id) {
    for (MObject& o : objects) {
      if (o.id == id) return &o;
    }
    return nullptr;
  }
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Mirrors the store's naming rule. With "A" and "A (2)" present, "a" collides, "a (2)" collides
  // too, and "a (3)" is returned. The object passed as except is skipped by address, so a rename
  // does not collide with its own old name; nullptr skips none.
  std::string unique_name(const std::string& wanted, const MObject* except) const {
    std::vector<std::string> taken;
    for (const MObject& o : objects) {
      if (&o != except) taken.push_back(lower(o.name));
    }
    auto free = [&](const std::string& n) {
      return std::find(taken.begin(), taken.end(), lower(n)) == taken.end();
    };
    if (free(wanted)) return wanted;
    for (int k = 2;; ++k) {
      std::string candidate = wanted + " (" + std::to_string(k) + ")";
      if (free(candidate)) return candidate;
    }
  }
  // typed_values for text and number fields, in key order.
  std::variant<Json, std::string> typed(const MObject& o, const Json& values) const {
    // Stops at the first bad key, so with two errors in one command the key order decides which
    // code is expected.
    Json out = Json::object();
    for (const auto& [key, raw] : values.items()) {
      auto f = std::find_if(o.fields.begin(), o.fields.end(),
                            [&](const MField& x) { return x.id == key; });
      if (f == o.fields.end()) return std::string("DATASET_FIELD_UNKNOWN");
      // Tested before the kind, so null and "" clear text and number fields alike. A text of one
      // space is not empty and is stored as it is.
      if (raw.is_null() || raw == "") {
        out[key] = nullptr;
      } else if (f->kind == "text") {
        out[key] = raw;
      } else if (raw.is_number()) {
        // Widens integers as the store does, so 3 is kept as 3.0.
        out[key] = raw.get<double>();
      } else if (raw == "2.5" || raw == " 1 ") {
        // Knows just the numeric strings that some_value can produce. A new string there needs its
        // parsed value here, or it is predicted as an invalid number.
        out[key] = raw == "2.5" ? 2.5 : 1.0;
      } else {
        return std::string("DATASET_NUMBER_INVALID");
      }
    }
    return out;
  }
  // Tells whether storing these values would repeat a unique field's value within the object. Null
  // and empty text do not count, so many records may leave the field blank, but two single spaces
  // do collide. For an update, self keeps the record from colliding with its own stored value; an
  // add passes "", which matches no record.
  bool duplicate(const MObject& o, const Json& values, const std::string& self) const {
    for (const MField& f : o.fields) {
      if (!f.unique) continue;
      auto v = values.find(f.id);
      if (v == values.end() || v->is_null() || *v == "") continue;
      for (const MRecord& r : records) {
        if (r.object != o.id || r.id == self) continue;
        auto w = r.values.find(f.id);
        if (w != r.values.end() && field_values::json_equal(*w, *v)) return true;
      }
    }
    return false;
  }
};

class ModelRun {
 public:
  explicit ModelRun(unsigned seed) : rng_(seed) {}

  testing::TempDir dir;
  // The order of dir, store and id is needed: the store opens on the directory, and id comes from
  // a dataset created in that store.
  DatasetStore store{dir.path()};
  std::string id = store.create("模型").value().id;
  Model model;
  std::mt19937 rng_;
  std::map<std::string, int> codes;  // expected outcomes seen

  template <class T>
  const T& pick(const std::vector<T>& from) {
    // The list must not be empty, since size() - 1 would wrap around. The reference may point into
    // a temporary list, so callers copy the result within the same expression.
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(rng_)];
  }
  // Draws 0 to 99, so chance(10) holds for the ten values 0 to 9.
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(rng_) < percent; }

  std::string some_object() {
    // The invented id makes about one command in ten aim at an object that does not exist.
    if (model.objects.empty() || chance(10)) return "no-such-object";
    return pick(model.objects).id;
  }
  Json some_value(const MField& f) {
    if (f.kind == "text") return pick(std::vector<Json>{"x", "y", "", " ", "数据", nullptr});
    // Of these only "abc" fails to convert. "2.5", " 1 " and 3 give a small set of numbers, so
    // unique fields collide often.
    return pick(std::vector<Json>{"2.5", " 1 ", "abc", 3, nullptr});
  }
  Json some_values(const MObject& o) {
    Json values = Json::object();
    for (const MField& f : o.fields) {
      if (chance(50)) values[f.id] = some_value(f);
    }
    if (chance(8)) values["no-such-field"] = "x";
    return values;
  }

  // One random operation: the expected error ("" for success) and the
  // model's change, applied only when the command succeeds.
  void step(int n) {
    // Builds one command, predicts its outcome from the model alone, then sends it to the store.
    // Each branch must test its errors in the order the store does, because a command can be wrong
    // in several ways and only one code comes back.
    Json op;
    std::string expected;
    std::function<void(const State&)> change = [](const State&) {};
    int kind = std::uniform_int_distribution<int>(0, 11)(rng_);
    // While there are fewer than two objects the step becomes an object.add, so the other
    // operations have something to work on.
    if (model.objects.size() < 2) kind = 0;
    if (kind == 0) {
      // The pool is small on purpose of collisions: "a" meets "A", "A (2)" meets a generated
      // suffix, and "  C " needs trimming first.
      std::string name = pick(std::vector<std::string>{"A", "a", "B", "A (2)", "  C "});
      op = Json{{"type", "object.add"},
                {"groupId", "ungrouped"},
                {"name", name},
                {"titleFieldLabel", "T"}};
      std::string trimmed = name == "  C " ? "C" : name;
      std::string stored = model.unique_name(trimmed, nullptr);
      change = [this, stored](const State& s) {
        // Ids are made by the store, so the model learns them from the new state, where the added
        // object and its title field come last.
        MObject o{s.objects.back().id, stored, {}};
        o.fields.push_back({s.fields.back().id, "T", "text", false, true});
        model.objects.push_back(o);
      };
    } else if (kind == 1) {
      std::string target = some_object();
      std::string name = pick(std::vector<std::string>{"A", "B", "d"});
      op = Json{{"type", "object.rename"}, {"id", target}, {"name", name}};
      MObject* o = model.object(target);
      if (!o) {
        expected = "DATASET_OBJECT_UNKNOWN";
      } else {
        // The object itself is passed as the exception, so renaming "A" to "A" keeps the name
        // without a suffix.
        std::string stored = model.unique_name(name, o);
        change = [this, target, stored](const State&) { model.object(target)->name = stored; };
      }
    } else if (kind == 2 && chance(20)) {
      // Reached on one in five draws of 2. The remaining draws match no later test until the
      // record.add branch and add a record instead.
      std::string target = some_object();
      op = Json{{"type", "object.remove"}, {"id", target}};
      if (!model.object(target)) {
        expected = "DATASET_OBJECT_UNKNOWN";
      } else {
        change = [this, target](const State&) {
          // Fields live inside the model's object and go with it; records are a separate list and
          // need their own pass.
          std::erase_if(model.objects, [&](const MObject& o) { return o.id == target; });
          std::erase_if(model.records, [&](const MRecord& r) { return r.object == target; });
        };
      }
    } else if (kind == 3 || kind == 4) {
      std::string target = some_object();
      std::string kind_name = chance(50) ? "text" : "number";
      std::string label = pick(std::vector<std::string>{"甲", "乙", ""});
      bool unique = chance(60);
      op = Json{{"type", "field.add"}, {"objectId", target}, {"kind", kind_name}, {"label", label}};
      if (unique) op["properties"] = Json{{"unique", true}};
      // An unknown object is reported before an empty label, so a command with both faults expects
      // the object error.
      if (!model.object(target)) expected = "DATASET_OBJECT_UNKNOWN";
      else if (label.empty()) expected = "DATASET_INPUT_label";
      else
        change = [this, target, kind_name, label, unique](const State& s) {
          model.object(target)->fields.push_back(
              {s.fields.back().id, label, kind_name, unique, false});
        };
    } else if (kind == 5) {
      std::string target = some_object();
      MObject* o = model.object(target);
      // pick needs a non-empty list, and an object has at least its title field, because removing
      // that one is refused.
      std::string field = o && chance(85) ? pick(o->fields).id : "no-such-field";
      bool remove = chance(30);
      std::string label = pick(std::vector<std::string>{"丙", "  "});
      op = remove ? Json{{"type", "field.remove"}, {"objectId", target}, {"id", field}}
                  : Json{{"type", "field.rename"},
                         {"objectId", target},
                         {"id", field},
                         {"label", label}};
      auto f = o ? std::find_if(o->fields.begin(), o->fields.end(),
                                [&](const MField& x) { return x.id == field; })
                 : std::vector<MField>::iterator();
      // The test for a missing object comes first, since f is then an empty iterator that must not
      // be compared. A missing object gives the same code as a missing field.
      if (!o || f == o->fields.end()) {
        expected = "DATASET_FIELD_UNKNOWN";
      } else if (remove && f->title) {
        // Only removal is barred for the title field; renaming it is an ordinary success.
        expected = "DATASET_FIELD_PROTECTED";
      } else if (!remove && label == "  ") {
        expected = "DATASET_NAME_INVALID";
      } else {
        change = [this, target, field, remove, label](const State&) {
          MObject* obj = model.object(target);
          if (!remove) {
            for (MField& x : obj->fields) {
              if (x.id == field) x.label = label;
            }
            return;
          }
          // Removing a field also strips its value from the object's records; otherwise the next
          // compare would find leftover keys.
          std::erase_if(obj->fields, [&](const MField& x) { return x.id == field; });
          for (MRecord& r : model.records) {
            if (r.object == target) r.values.erase(field);
          }
        };
      }
    } else if (kind <= 8) {
      std::string target = some_object();
      MObject* o = model.object(target);
      Json values = o ? some_values(*o) : Json::object();
      bool end = chance(50);
      op = Json{{"type", "record.add"}, {"objectId", target}, {"values", values}};
      // Without a position the record goes to the front. Front and end refer to the list of all
      // records, not to those of one object, and the change below reads the new id from the
      // matching end.
      if (end) op["position"] = "end";
      if (!o) {
        expected = "DATASET_OBJECT_UNKNOWN";
      } else {
        auto typed = model.typed(*o, values);
        // Conversion errors come before the uniqueness check, which needs the converted values:
        // "2.5" as text would not match a stored 2.5.
        if (auto* error = std::get_if<std::string>(&typed)) {
          expected = *error;
        } else if (model.duplicate(*o, std::get<Json>(typed), "")) {
          expected = "DATASET_VALUE_NOT_UNIQUE";
        } else {
          Json stored = std::get<Json>(typed);
          change = [this, target, stored, end](const State& s) {
            const Record& r = end ? s.records.back() : s.records.front();
            MRecord m{r.id, target, stored};
            if (end) model.records.push_back(m);
            else model.records.insert(model.records.begin(), m);
          };
        }
      }
    } else if (kind <= 10) {
      std::string target = some_object();
      MObject* o = model.object(target);
      std::vector<MRecord*> own;
      for (MRecord& r : model.records) {
        if (r.object == target) own.push_back(&r);
      }
      // Picks from the target's own records most of the time, and otherwise uses an id that no
      // record has.
      std::string record = !own.empty() && chance(85) ? pick(own)->id : "no-such-record";
      Json values = o ? some_values(*o) : Json::object();
      op =
          Json{{"type", "record.update"}, {"objectId", target}, {"id", record}, {"values", values}};
      if (!o) {
        // typed_values finds no field of a missing object for any key.
        expected = values.empty() ? "DATASET_RECORD_UNKNOWN" : "DATASET_FIELD_UNKNOWN";
      } else {
        auto typed = model.typed(*o, values);
        auto it = std::find_if(model.records.begin(), model.records.end(), [&](const MRecord& r) {
          return r.id == record && r.object == target;
        });
        // A bad value is reported even when the record does not exist, so this test has to stay
        // ahead of the lookup result.
        if (auto* error = std::get_if<std::string>(&typed)) {
          expected = *error;
        } else if (it == model.records.end()) {
          expected = "DATASET_RECORD_UNKNOWN";
        } else {
          // An update overlays the sent fields on the stored ones: {a: "x", b: 1} updated with {b:
          // null} keeps a and stores null under b, without dropping the key. Uniqueness is then
          // judged on the merged values.
          Json merged = it->values;
          for (const auto& [k, v] : std::get<Json>(typed).items()) merged[k] = v;
          if (model.duplicate(*o, merged, record)) {
            expected = "DATASET_VALUE_NOT_UNIQUE";
          } else {
            change = [this, record, merged](const State&) {
              for (MRecord& r : model.records) {
                if (r.id == record) r.values = merged;
              }
            };
          }
        }
      }
    } else {
      std::string target = some_object();
      Json ids = Json::array();
      std::vector<std::string> gone;
      for (const MRecord& r : model.records) {
        if (r.object == target && chance(30)) {
          ids.push_back(r.id);
          gone.push_back(r.id);
        }
      }
      bool unknown = chance(10);
      if (unknown) ids.push_back("no-such-record");
      op = Json{{"type", "record.remove"}, {"objectId", target}, {"ids", ids}};
      // One unknown id refuses the whole command, so the valid ids in the list stay too. An empty
      // list is accepted, even for an unknown object, and still raises the revision.
      if (unknown) {
        expected = "DATASET_RECORD_UNKNOWN";
      } else if (!model.object(target) && !ids.empty()) {
        expected = "DATASET_RECORD_UNKNOWN";
      } else {
        change = [this, gone](const State&) {
          std::erase_if(model.records, [&](const MRecord& r) {
            return std::find(gone.begin(), gone.end(), r.id) != gone.end();
          });
        };
      }
    }
    auto r = store.command(id, op);
    // Counts the predicted outcome, with "" standing for success; the test later checks that the
    // important codes occurred.
    codes[expected]++;
    ASSERT_EQ(r ? std::string() : r.error().text(), expected) << "step " << n << " " << op.dump();
    // After a refusal the model keeps its content and revision. A store that changed something
    // anyway is caught by the next comparison, at the latest when the file is read at the end.
    if (!r) return;
    ASSERT_TRUE(r->snapshot);
    ++model.revision;
    // Must run before compare, and only now, because it takes new ids from the committed state.
    change(*r->snapshot->state);
    compare(*r->snapshot->state, n);
  }

  void compare(const State& s, int n) {
    ASSERT_EQ(s.revision, model.revision) << n;
    ASSERT_EQ(s.objects.size(), model.objects.size()) << n;
    for (std::size_t i = 0; i < s.objects.size(); ++i) {
      const MObject& m = model.objects[i];
      ASSERT_EQ(s.objects[i].id, m.id) << n;
      ASSERT_EQ(s.objects[i].name, m.name) << n;
      // The state holds the fields of all objects in one list. Filtering by object keeps their
      // relative order, which is the order the model stores.
      std::vector<const Field*> fields;
      for (const Field& f : s.fields) {
        if (f.object_id == m.id) fields.push_back(&f);
      }
      ASSERT_EQ(fields.size(), m.fields.size()) << n;
      for (std::size_t k = 0; k < fields.size(); ++k) {
        ASSERT_EQ(fields[k]->id, m.fields[k].id) << n;
        ASSERT_EQ(fields[k]->label, m.fields[k].label) << n;
        ASSERT_EQ(fields[k]->kind, m.fields[k].kind) << n;
        ASSERT_EQ(fields[k]->title, m.fields[k].title) << n;
      }
    }
    ASSERT_EQ(s.records.size(), model.records.size()) << n;
    for (std::size_t i = 0; i < s.records.size(); ++i) {
      ASSERT_EQ(s.records[i].id, model.records[i].id) << n;
      ASSERT_EQ(s.records[i].object_id, model.records[i].object) << n;
      // Uses the project's own JSON equality, the same one that decides uniqueness in the model.
      ASSERT_TRUE(field_values::json_equal(s.records[i].values, model.records[i].values))
          << n << " " << s.records[i].values.dump() << " vs " << model.records[i].values.dump();
    }
  }
};

TEST(ModelBased, RandomSequencesMatchTheReferenceModelAndTheFile) {
  std::set<std::string> seen;
  for (unsigned seed : {1u, 7u, 2026u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    // Each seed gets its own directory, store and model. The seed fixes the random draws, so a
    // failing step can be reached again.
    ModelRun run(seed);
    for (int n = 0; n < 250; ++n) {
      run.step(n);
      // A fatal assertion inside step returns from step alone. Without this check the loop would
      // go on with a model that no longer matches.
      if (::testing::Test::HasFatalFailure()) return;
      // The store keeps the committed state between commands; the file, read
      // by a store that keeps nothing yet, must hold the same content.
      if (n % 25 == 24) {
        // Runs after steps 25, 50 and so on up to 250, with n at 24, 49 and finally 249.
        auto on_disk = DatasetStore(run.dir.path()).snapshot(run.id);
        ASSERT_TRUE(on_disk) << on_disk.error();
        run.compare(*on_disk->state, n);
        if (::testing::Test::HasFatalFailure()) return;
      }
    }
    // The file, read again by a fresh store, holds the model's content.
    auto reloaded = DatasetStore(run.dir.path()).snapshot(run.id);
    ASSERT_TRUE(reloaded) << reloaded.error();
    run.compare(*reloaded->state, -1);
    if (::testing::Test::HasFatalFailure()) return;
    // Guards against a run that ends almost empty, where the comparisons would prove little.
    EXPECT_GT(run.model.records.size(), 5u);
    for (auto& [c, k] : run.codes) seen.insert(c);
  }
  // The sequences reach the refusals the model predicts, not only successes.
  for (const char* c : {"", "DATASET_NUMBER_INVALID", "DATASET_VALUE_NOT_UNIQUE",
                        "DATASET_FIELD_PROTECTED", "DATASET_RECORD_UNKNOWN"}) {
    EXPECT_TRUE(seen.contains(c)) << c;
  }
}

}  // namespace
}  // namespace ostrel::dataset
