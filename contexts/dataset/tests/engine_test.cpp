/*
 * Applies JSON operations to an in-memory dataset state and compares the error texts and the state
 * that results. Most tests work through one fixture, whose add helpers take the same path through
 * apply and hand back the new ids. The state carries over from step to step within a test, so
 * later expectations depend on the earlier operations and their order. Conditions such as locks,
 * roles, read-only flags and system fields are written straight into the state. The tests near the
 * end also call the column settings check, the time text and the auto-number functions directly.
 */
#include "contexts/dataset/engine.hpp"

#include <set>

#include <gtest/gtest.h>

#include "contexts/dataset/typed_values.hpp"
#include "contexts/dataset/views.hpp"

namespace ostrel::dataset {
namespace {

// A state with one group, and helpers that apply operations and return the
// error code ("" on success).
struct Engine {
  State s = State::fresh("ds").value();
  // A successful operation changes s in place and may grow or reorder its lists, so look up
  // pointers and references into s again after a run.
  std::string run(const Json& op) {
    auto r = apply(s, "ds", op);
    return r ? std::string() : r.error().text();
  }
  std::string group() const { return s.groups.front().id; }
  // Reads the id from the back of the list, which relies on object.add appending. The default
  // group id "ungrouped" leaves the object in no group.
  std::string add_object(const std::string& name, const std::string& group_id = "ungrouped") {
    EXPECT_EQ(run(Json{{"type", "object.add"},
                       {"groupId", group_id},
                       {"name", name},
                       {"titleFieldLabel", "名称"}}),
              "");
    return s.objects.back().id;
  }
  // object.add creates the title field by itself, so its id is found through the title flag. The
  // result is empty when the object has no such field.
  std::string title_of(const std::string& object) const {
    for (const Field& f : s.fields) {
      if (f.object_id == object && f.title) return f.id;
    }
    return {};
  }
  // Takes the operation by value, so type and objectId can be filled in without touching the
  // caller's copy.
  std::string add_field(const std::string& object, Json op) {
    op["type"] = "field.add";
    op["objectId"] = object;
    std::string error = run(op);
    EXPECT_EQ(error, "") << op.dump();
    // The newest field of the object: the one no earlier call returned.
    for (const Field& f : s.fields) {
      // The new field may stand in the middle of the list because of afterId, so back() would not
      // do. It is matched by object and label, and ids handed out earlier are skipped. Title
      // fields are not in seen, so a label must differ from the title's label or the title is
      // found instead.
      if (f.object_id == object && f.label == op["label"].get<std::string>() &&
          !seen.contains(f.id)) {
        seen.insert(f.id);
        return f.id;
      }
    }
    return {};
  }
  std::string add_record(const std::string& object, const Json& values, const char* pos = "end") {
    EXPECT_EQ(
        run(Json{
            {"type", "record.add"}, {"objectId", object}, {"values", values}, {"position", pos}}),
        "");
    // Compares text, not pointers. Only the exact word "end" appends; with another position the
    // record goes to the front, so its id is read there.
    return pos == std::string("end") ? s.records.back().id : s.records.front().id;
  }
  // Gives null for an unknown id, which the removal tests use to prove that a record is gone.
  const Record* record(const std::string& id) const {
    for (const Record& r : s.records) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
  // Ids already returned by add_field, shared by all objects of this fixture.
  std::set<std::string> seen;
};

TEST(EngineFrame, ReadsTheActionFromTypeExactly) {
  Engine e;
  // An absent, empty or non-string type is an input error. Only a non-empty string that matches no
  // action counts as unsupported, and the match is case-sensitive.
  EXPECT_EQ(e.run(Json::object()), "DATASET_INPUT_type");
  EXPECT_EQ(e.run(Json{{"type", ""}}), "DATASET_INPUT_type");
  EXPECT_EQ(e.run(Json{{"type", 3}}), "DATASET_INPUT_type");
  EXPECT_EQ(e.run(Json{{"action", "group.add"}, {"name", "x"}}), "DATASET_INPUT_type");
  EXPECT_EQ(e.run(Json{{"type", "Group.add"}, {"name", "x"}}), "DATASET_ACTION_UNSUPPORTED");
  EXPECT_EQ(e.run(Json{{"type", "group.add"}}), "DATASET_INPUT_name");
}

TEST(GroupActions, AddRenameMoveAndRemoveIntoTheCatchAllGroup) {
  Engine e;
  EXPECT_EQ(e.run(Json{{"type", "group.add"}, {"name", "  资料  "}}), "");
  EXPECT_EQ(e.s.groups.back().name, "资料");
  EXPECT_EQ(e.s.groups.back().dataset_id, "ds");
  // The id is a UUID in text form: 32 hex digits and 4 hyphens make 36 characters.
  EXPECT_EQ(e.s.groups.back().id.size(), 36u);
  EXPECT_EQ(e.run(Json{{"type", "group.add"}, {"name", "资料"}}), "");  // names may repeat
  EXPECT_EQ(e.run(Json{{"type", "group.add"}, {"name", std::string(121, 'a')}}),
            "DATASET_NAME_INVALID");
  // The length limit counts characters, not bytes: 120 of these take 360 bytes in UTF-8 and still
  // pass, while 121 ASCII letters fail above.
  std::string cjk;
  for (int i = 0; i < 120; ++i) cjk += "表";
  EXPECT_EQ(e.run(Json{{"type", "group.add"}, {"name", cjk}}), "");
  // Control characters inside a name are refused, both the ASCII tab and U+0085. A name of blanks
  // is trimmed to nothing and refused too.
  for (const char* bad : {"a\tb", "a\u0085b", "   "}) {
    EXPECT_EQ(e.run(Json{{"type", "group.add"}, {"name", bad}}), "DATASET_NAME_INVALID") << bad;
  }
  std::string first = e.s.groups[0].id, second = e.s.groups[1].id;
  EXPECT_EQ(e.run(Json{{"type", "group.rename"}, {"id", "nope"}, {"name", "x"}}),
            "DATASET_GROUP_UNKNOWN");
  EXPECT_EQ(e.run(Json{{"type", "group.rename"}, {"name", "x"}}), "DATASET_GROUP_UNKNOWN");
  // Moving the first group further up succeeds and leaves the order as it was, so a caller need
  // not check for the edge.
  EXPECT_EQ(e.run(Json{{"type", "group.move"}, {"id", first}, {"direction", -1}}), "");
  EXPECT_EQ(e.s.groups[0].id, first);
  // The direction must be a JSON integer of 1 or -1. The value 1.0 is refused although it equals
  // 1, because it is stored as a float.
  for (Json d : {Json(2), Json(1.0), Json("1"), Json(nullptr)}) {
    EXPECT_EQ(e.run(Json{{"type", "group.move"}, {"id", first}, {"direction", d}}),
              "DATASET_DIRECTION_INVALID");
  }
  EXPECT_EQ(e.run(Json{{"type", "group.move"}, {"id", first}, {"direction", 1}}), "");
  EXPECT_EQ(e.s.groups[0].id, second);
  EXPECT_EQ(e.s.groups[1].id, first);

  // Removing a group with two objects makes one catch-all group; a second
  // removal reuses it; an empty group's removal makes nothing.
  std::string a = e.add_object("甲", first), b = e.add_object("乙", first);
  std::string c = e.add_object("丙", second);
  // Four groups exist here: the fresh one and the three added above. Removing the first takes one
  // away and the catch-all adds one, so the count stays 4; removing the second reuses the
  // catch-all and leaves 3.
  std::size_t groups = e.s.groups.size();
  EXPECT_EQ(e.run(Json{{"type", "group.remove"}, {"id", first}}), "");
  ASSERT_EQ(e.s.groups.size(), groups);
  // The catch-all group is appended, so it is found at the back.
  EXPECT_EQ(e.s.groups.back().name, kCatchAllGroupName);
  std::string catch_all = e.s.groups.back().id;
  EXPECT_EQ(find_object(e.s, a)->group_id, catch_all);
  EXPECT_EQ(find_object(e.s, b)->group_id, catch_all);
  EXPECT_EQ(e.run(Json{{"type", "group.remove"}, {"id", second}}), "");
  EXPECT_EQ(find_object(e.s, c)->group_id, catch_all);
  EXPECT_EQ(e.s.groups.size(), groups - 1);
  EXPECT_EQ(e.run(Json{{"type", "group.add"}, {"name", "空"}}), "");
  EXPECT_EQ(e.run(Json{{"type", "group.remove"}, {"id", e.s.groups.back().id}}), "");
  EXPECT_EQ(e.s.groups.size(), groups - 1);
  // A locked object protects its group.
  e.s.objects[0].locked = true;
  // objects[0] is a, which now sits in the catch-all group. The copy gives the group count to
  // compare with after the refusal.
  State before = e.s;
  EXPECT_EQ(e.run(Json{{"type", "group.remove"}, {"id", catch_all}}), "DATASET_GROUP_PROTECTED");
  EXPECT_EQ(e.s.groups.size(), before.groups.size());
}

TEST(ObjectActions, AddNamesUniquelyAndLockedObjectsRefuseChanges) {
  Engine e;
  std::string a = e.add_object("客户");
  // o is used up before the next object is added, since adding may move the objects in memory.
  const Object* o = find_object(e.s, a);
  EXPECT_EQ(o->group_id, "");
  EXPECT_FALSE(o->icon);
  std::string title = e.title_of(a);
  ASSERT_FALSE(title.empty());
  const Field* t = find_field(e.s, title);
  EXPECT_EQ(t->kind, "text");
  EXPECT_EQ(t->label, "名称");
  // A taken name gets the first free number: the second object becomes "(2)" and the third "(3)".
  // Blanks are trimmed before the comparison, so the padded name clashes as well.
  e.add_object("客户");
  EXPECT_EQ(e.s.objects.back().name, "客户 (2)");
  e.add_object("  客户 ");
  EXPECT_EQ(e.s.objects.back().name, "客户 (3)");
  EXPECT_EQ(
      e.run(
          Json{{"type", "object.add"}, {"groupId", "g?"}, {"name", "x"}, {"titleFieldLabel", "t"}}),
      "DATASET_GROUP_UNKNOWN");
  EXPECT_EQ(e.run(Json{{"type", "object.add"}, {"groupId", "ungrouped"}, {"name", "x"}}),
            "DATASET_INPUT_titleFieldLabel");
  EXPECT_EQ(e.run(Json{{"type", "object.add"},
                       {"groupId", e.group()},
                       {"name", "图标"},
                       {"icon", "star"},
                       {"titleFieldLabel", "t"}}),
            "");
  EXPECT_EQ(e.s.objects.back().icon, "star");
  EXPECT_EQ(e.s.objects.back().group_id, e.group());

  // Renaming an object to the name it already has adds no number, because the object does not
  // clash with itself.
  EXPECT_EQ(e.run(Json{{"type", "object.rename"}, {"id", a}, {"name", "客户"}}), "");
  EXPECT_EQ(find_object(e.s, a)->name, "客户");
  EXPECT_EQ(e.run(Json{{"type", "object.rename"}, {"id", "x"}, {"name", "y"}}),
            "DATASET_OBJECT_UNKNOWN");
  EXPECT_EQ(e.run(Json{{"type", "object.hide"}, {"id", a}, {"hidden", "yes"}}),
            "DATASET_INPUT_hidden");
  // The lock covers rename, move and remove, but hiding stays possible. objects[0] is a, the first
  // object added.
  e.s.objects[0].locked = true;
  EXPECT_EQ(e.run(Json{{"type", "object.hide"}, {"id", a}, {"hidden", true}}), "");
  EXPECT_TRUE(find_object(e.s, a)->hidden);
  EXPECT_EQ(e.run(Json{{"type", "object.rename"}, {"id", a}, {"name", "新"}}),
            "DATASET_OBJECT_LOCKED");
  EXPECT_EQ(e.run(Json{{"type", "object.move"}, {"id", a}, {"groupId", "ungrouped"}}),
            "DATASET_OBJECT_LOCKED");
  EXPECT_EQ(e.run(Json{{"type", "object.remove"}, {"id", a}}), "DATASET_OBJECT_LOCKED");
  e.s.objects[0].locked = false;
  EXPECT_EQ(e.run(Json{{"type", "object.move"}, {"id", a}, {"groupId", e.group()}}), "");
  EXPECT_EQ(find_object(e.s, a)->group_id, e.group());
}

TEST(ObjectActions, ReorderStaysWithinTheGroup) {
  Engine e;
  std::string a = e.add_object("a", e.group());
  std::string b = e.add_object("b", e.group());
  std::string c = e.add_object("c");
  // All objects share one list, here a, b, c. b is the last of its group, so a step down finds no
  // neighbour and succeeds without a change.
  EXPECT_EQ(e.run(Json{{"type", "object.reorder"}, {"id", b}, {"direction", 1}}), "");
  EXPECT_EQ(e.s.objects[1].id, b);  // neighbour c is in no group
  // The neighbour above, a, is in the same group, so the two swap and the list becomes b, a, c.
  EXPECT_EQ(e.run(Json{{"type", "object.reorder"}, {"id", b}, {"direction", -1}}), "");
  EXPECT_EQ(e.s.objects[0].id, b);
  EXPECT_EQ(e.s.objects[1].id, a);
  EXPECT_EQ(e.run(Json{{"type", "object.reorder"}, {"id", c}, {"direction", 1}}), "");
  EXPECT_EQ(e.s.objects[2].id, c);
  EXPECT_EQ(e.run(Json{{"type", "object.reorder"}, {"id", c}, {"direction", 0}}),
            "DATASET_DIRECTION_INVALID");
}

TEST(ObjectActions, RemoveTakesFieldsRecordsAndViewUnlessReferenced) {
  Engine e;
  std::string people = e.add_object("人员");
  e.s.objects.back().role = "members";
  std::string tasks = e.add_object("任务");
  std::string owner = e.add_field(tasks, Json{{"kind", "member"}, {"label", "负责人"}});
  std::string p1 = e.add_record(people, Json{{e.title_of(people), "张三"}});
  // A reference is an object value holding objectId and recordId. This one, stored in a task, is
  // what blocks the removal of people.
  e.add_record(tasks, Json{{owner, {{"objectId", people}, {"recordId", p1}}}});
  EXPECT_EQ(e.run(Json{{"type", "object.remove"}, {"id", people}}), "DATASET_OBJECT_REFERENCED");
  // Nested arrays refer too.
  e.s.records.back().values[owner] =
      Json::array({Json::array({Json::object({{"objectId", people}})})});
  // The stored value now has an objectId but no recordId, two arrays deep, and that is enough to
  // count as a reference.
  EXPECT_EQ(e.run(Json{{"type", "object.remove"}, {"id", people}}), "DATASET_OBJECT_REFERENCED");
  // The receipt and the view both name tasks, so the removal below can show that they are treated
  // differently.
  e.s.import_ledger["k"] = ImportReceipt{"src", tasks, 1, 0, "d"};
  e.s.views[tasks] = default_view();
  EXPECT_EQ(e.run(Json{{"type", "object.remove"}, {"id", tasks}}), "");
  EXPECT_FALSE(find_object(e.s, tasks));
  for (const Field& f : e.s.fields) EXPECT_NE(f.object_id, tasks);
  for (const Record& r : e.s.records) EXPECT_NE(r.object_id, tasks);
  EXPECT_FALSE(e.s.views.contains(tasks));
  // The receipt outlives the object it names, whereas the fields, records and view go with it.
  EXPECT_TRUE(e.s.import_ledger.contains("k"));
  // The reference went away together with the task records, so people can now be removed.
  EXPECT_EQ(e.run(Json{{"type", "object.remove"}, {"id", people}}), "");
}

TEST(FieldActions, AddChecksInOrderAndPlacesTheField) {
  Engine e;
  std::string o = e.add_object("任务");
  std::string other = e.add_object("别的");
  std::string title = e.title_of(o);
  // Fills in objectId only when the case gives none, which lets a single case name an unknown
  // object.
  auto op = [&](Json extra) {
    extra["type"] = "field.add";
    if (!extra.contains("objectId")) extra["objectId"] = o;
    return e.run(extra);
  };
  EXPECT_EQ(op(Json{{"objectId", "x"}, {"kind", "text"}, {"label", "a"}}),
            "DATASET_OBJECT_UNKNOWN");
  // A missing kind is an input error, while a kind that cannot be added is unsupported. That
  // covers auto-number, a system kind, and wrong case as in "Text".
  EXPECT_EQ(op(Json{{"label", "a"}}), "DATASET_INPUT_kind");
  EXPECT_EQ(op(Json{{"kind", "auto-number"}, {"label", "a"}}), "DATASET_FIELD_KIND_UNSUPPORTED");
  EXPECT_EQ(op(Json{{"kind", "Text"}, {"label", "a"}}), "DATASET_FIELD_KIND_UNSUPPORTED");
  EXPECT_EQ(op(Json{{"kind", "select"}, {"label", "a"}}), "DATASET_SELECT_OPTIONS_REQUIRED");
  // Both the label and afterId are bad here; the name error wins, so the label is checked before
  // the position.
  EXPECT_EQ(op(Json{{"kind", "text"}, {"label", " "}, {"afterId", "nope"}}),
            "DATASET_NAME_INVALID");
  // afterId names a field that exists, but in another object, and this counts as unknown.
  EXPECT_EQ(op(Json{{"kind", "text"}, {"label", "a"}, {"afterId", e.title_of(other)}}),
            "DATASET_FIELD_UNKNOWN");
  EXPECT_EQ(op(Json{{"kind", "text"}, {"label", "a"}, {"properties", {{"format", "date"}}}}),
            "DATASET_FIELD_CONFIG_UNSUPPORTED");
  // The default must fit the kind, so text that is no number is refused when the field is added,
  // not when a record first uses it.
  EXPECT_EQ(op(Json{{"kind", "number"}, {"label", "a"}, {"defaultValue", "abc"}}),
            "DATASET_NUMBER_INVALID");
  // Options without a value get a UUID; the default is stored typed.
  std::string sel = e.add_field(
      o, Json{{"kind", "select"}, {"label", "状态"}, {"options", {{{"label", " 甲 "}}}}});
  const Field* f = find_field(e.s, sel);
  EXPECT_EQ(f->options[0]["label"], "甲");
  EXPECT_EQ(f->options[0]["value"].get<std::string>().size(), 36u);
  std::string num = e.add_field(
      o, Json{{"kind", "number"}, {"label", "数"}, {"defaultValue", "7"}, {"afterId", title}});
  EXPECT_EQ(find_field(e.s, num)->default_value, Json(7.0));
  // Json treats 7 and 7.0 as equal, so the comparison above would pass for an integer as well.
  // This line pins the stored type to a float.
  EXPECT_TRUE(find_field(e.s, num)->default_value.is_number_float());
  std::vector<std::string> order;
  for (const Field& x : e.s.fields) {
    if (x.object_id == o) order.push_back(x.id);
  }
  // num was added after sel but stands before it, because afterId placed it right behind the
  // title. sel had no afterId and went to the end.
  EXPECT_EQ(order, (std::vector<std::string>{title, num, sel}));
  // A view with order arrays in two modes gets the id in both; hidden marks both.
  e.s.views[o] = default_view();
  // The two modes differ on purpose: table orders the title but has no visibility map, while
  // kanban has a visibility map but does not list the title.
  e.s.views[o]["columnSettings"] =
      Json{{"table", {{"order", {title, sel}}}},
           {"kanban", {{"order", {sel}}, {"visibility", {{sel, true}}}}}};
  std::string h =
      e.add_field(o, Json{{"kind", "text"}, {"label", "隐"}, {"afterId", title}, {"hidden", true}});
  const Json& cs = e.s.views[o]["columnSettings"];
  // h follows the title where the order lists it. The kanban order has no title to follow, so
  // there h is appended.
  EXPECT_EQ(cs["table"]["order"], Json({title, h, sel}));
  EXPECT_EQ(cs["kanban"]["order"], Json({sel, h}));
  // Hidden is stored as visibility false, and the map is created for table, which had none.
  EXPECT_EQ(cs["table"]["visibility"][h], false);
  EXPECT_EQ(cs["kanban"]["visibility"][h], false);
  std::string shown = e.add_field(o, Json{{"kind", "text"}, {"label", "显"}, {"hidden", false}});
  // hidden: false writes no visibility entry when a field is added, unlike field.hide, which
  // stores an explicit true.
  EXPECT_FALSE(e.s.views[o]["columnSettings"]["table"]["visibility"].contains(shown));
  EXPECT_EQ(e.s.views[o]["columnSettings"]["table"]["order"].back(), shown);
  // No view: none is made.
  e.add_field(other, Json{{"kind", "text"}, {"label", "x"}, {"hidden", true}});
  EXPECT_FALSE(e.s.views.contains(other));
}

TEST(FieldActions, UpdateRenameHideAndRemove) {
  Engine e;
  std::string o = e.add_object("任务");
  std::string title = e.title_of(o);
  std::string sel = e.add_field(
      o, Json{{"kind", "select"},
              {"label", "状态"},
              {"options", {{{"label", "甲"}, {"value", "a"}}, {{"label", "乙"}, {"value", "b"}}}}});
  std::string text = e.add_field(o, Json{{"kind", "text"}, {"label", "备注"}});
  // This record sets up both refusals below: it uses option "a", and it has no value for the text
  // field.
  std::string r = e.add_record(o, Json{{sel, "a"}});
  auto op = [&](const char* type, Json extra) {
    extra["type"] = type;
    extra["objectId"] = o;
    return e.run(extra);
  };
  // Only the description changes; position, id, kind and options stay.
  EXPECT_EQ(op("field.update", Json{{"id", sel}, {"description", "说明"}}), "");
  // Fields stand in the order title, sel, text, so index 1 still being sel shows that the update
  // kept its position.
  EXPECT_EQ(e.s.fields[1].id, sel);
  EXPECT_EQ(e.s.fields[1].description, "说明");
  EXPECT_EQ(e.s.fields[1].kind, "select");
  EXPECT_EQ(e.s.fields[1].options.size(), 2u);
  // Removing an option in use, or making a field required over empty values, is refused.
  EXPECT_EQ(op("field.update", Json{{"id", sel}, {"options", {{{"label", "乙"}, {"value", "b"}}}}}),
            "DATASET_OPTION_IN_USE");
  EXPECT_EQ(op("field.update", Json{{"id", text}, {"required", true}}),
            "DATASET_REQUIRED_VALUE_MISSING");
  // The refused update leaves the stored flag alone.
  EXPECT_FALSE(find_field(e.s, text)->required);
  // An option without a value takes its label on update.
  EXPECT_EQ(
      op("field.update",
         Json{{"id", sel}, {"options", {{{"label", "甲"}, {"value", "a"}}, {{"label", "丙"}}}}}),
      "");
  // Adding a field gives such an option a UUID instead. The new list also drops "b", which is
  // allowed because no record uses it.
  EXPECT_EQ(find_field(e.s, sel)->options[1]["value"], "丙");
  // The last field is the text field. With read_only set, update and rename give the read-only
  // error, while remove reports the field as protected.
  e.s.fields.back().read_only = true;
  EXPECT_EQ(op("field.update", Json{{"id", text}, {"label", "x"}}), "DATASET_FIELD_READ_ONLY");
  EXPECT_EQ(op("field.rename", Json{{"id", text}, {"label", "x"}}), "DATASET_FIELD_READ_ONLY");
  EXPECT_EQ(op("field.remove", Json{{"id", text}}), "DATASET_FIELD_PROTECTED");
  e.s.fields.back().read_only = false;
  EXPECT_EQ(op("field.rename", Json{{"id", text}, {"label", " 新名 "}}), "");
  EXPECT_EQ(find_field(e.s, text)->label, "新名");
  // A missing id is reported as an unknown field, not as an input error.
  EXPECT_EQ(op("field.rename", Json{{"label", "x"}}), "DATASET_FIELD_UNKNOWN");

  // Hide: the default view is made; title can be shown, not hidden; modes.
  EXPECT_EQ(op("field.hide", Json{{"id", text}, {"hidden", true}}), "");
  // The operation named no mode, so the entry goes to the mode of the newly made default view,
  // which is table.
  EXPECT_EQ(e.s.views[o]["columnSettings"]["table"]["visibility"][text], false);
  EXPECT_EQ(e.s.views[o]["page"], 1);
  // An explicit mode selects which settings are written, whatever mode the view itself is in.
  EXPECT_EQ(op("field.hide", Json{{"id", text}, {"hidden", false}, {"mode", "kanban"}}), "");
  EXPECT_EQ(e.s.views[o]["columnSettings"]["kanban"]["visibility"][text], true);
  EXPECT_EQ(op("field.hide", Json{{"id", text}, {"hidden", true}, {"mode", "list"}}),
            "DATASET_VIEW_INVALID");
  e.s.views[o]["mode"] = "gallery";
  // A mode that is not a string is ignored and the view's own mode, gallery, is used. A string
  // naming an unknown mode is refused, as "list" is above.
  EXPECT_EQ(op("field.hide", Json{{"id", text}, {"hidden", true}, {"mode", 5}}), "");
  EXPECT_EQ(e.s.views[o]["columnSettings"]["gallery"]["visibility"][text], false);
  // hidden has to be a JSON boolean; the number 1 is not converted.
  EXPECT_EQ(op("field.hide", Json{{"id", text}, {"hidden", 1}}), "DATASET_INPUT_hidden");
  EXPECT_EQ(op("field.hide", Json{{"id", title}, {"hidden", true}}), "DATASET_FIELD_PROTECTED");
  EXPECT_EQ(op("field.hide", Json{{"id", title}, {"hidden", false}}), "");

  // Remove clears sort, grouping, filters, settings and record values.
  Json& view = e.s.views[o];
  // Puts sel in each place of the view that can name a field, so that a leftover id would show up
  // after the removal.
  view["sort"] = Json{{"fieldId", sel}, {"direction", "asc"}};
  view["groupFieldId"] = sel;
  view["filters"] = Json::array({{{"fieldId", sel}}, {{"fieldId", text}}});
  view["columnSettings"]["table"]["order"] = Json::array({title, sel, text});
  view["columnSettings"]["table"]["widths"] = Json{{sel, 100}};
  view["columnSettings"]["table"]["visibility"][sel] = true;
  EXPECT_EQ(op("field.remove", Json{{"id", title}}), "DATASET_FIELD_PROTECTED");
  EXPECT_EQ(op("field.remove", Json{{"id", sel}}), "");
  EXPECT_FALSE(find_field(e.s, sel));
  const Json& v = e.s.views[o];
  EXPECT_TRUE(v["sort"].is_null());
  EXPECT_TRUE(v["groupFieldId"].is_null());
  // Only the filter on the removed field is dropped; the one on text stays.
  EXPECT_EQ(v["filters"], Json::array({{{"fieldId", text}}}));
  EXPECT_EQ(v["columnSettings"]["table"]["order"], Json({title, text}));
  EXPECT_FALSE(v["columnSettings"]["table"]["widths"].contains(sel));
  EXPECT_FALSE(v["columnSettings"]["table"]["visibility"].contains(sel));
  // The record itself survives the removal of a field and loses just that field's value.
  EXPECT_FALSE(e.record(r)->values.contains(sel));
}

TEST(RecordActions, AddPlacesTypesAndFillsSystemValues) {
  Engine e;
  std::string o = e.add_object("单据");
  std::string title = e.title_of(o);
  std::string n = e.add_field(o, Json{{"kind", "number"}, {"label", "数"}, {"defaultValue", 2}});
  // System fields are pushed into the state directly, since field.add refuses the auto-number
  // kind.
  Field auto_number;
  auto_number.id = "an";
  auto_number.object_id = o;
  auto_number.label = "编号";
  auto_number.kind = "auto-number";
  auto_number.read_only = true;
  auto_number.config = Json{{"prefix", "INV-"}, {"digits", 4}, {"startAt", 100}};
  e.s.fields.push_back(auto_number);
  // Copies keep the object, the label and the read-only flag, so only the id, kind and config
  // change.
  Field created = auto_number;
  created.id = "ct";
  created.kind = "created-time";
  created.config = nullptr;
  e.s.fields.push_back(created);
  Field id_field = created;
  id_field.id = "rid";
  id_field.kind = "id";
  e.s.fields.push_back(id_field);

  std::string first = e.add_record(o, Json{{title, "一"}}, "front");
  const Record* r1 = e.record(first);
  // No number is stored yet, so counting begins at startAt: 100 padded to 4 digits gives 0100.
  EXPECT_EQ(r1->values["an"], "INV-0100");
  EXPECT_EQ(r1->values["rid"], first);
  EXPECT_EQ(r1->values[n], Json(2.0));
  // The time is written like 1970-01-01T00:00:00Z, which is 20 characters long.
  EXPECT_EQ(r1->values["ct"].get<std::string>().size(), 20u);
  std::string second = e.add_record(o, Json{{title, "二"}, {n, nullptr}}, "END");
  EXPECT_EQ(e.s.records.front().id, second);           // only "end" appends
  EXPECT_TRUE(e.record(second)->values[n].is_null());  // null keeps the default out
  EXPECT_EQ(e.record(second)->values["an"], "INV-0101");
  // Values of a read-only field come from the engine, so an operation that supplies one is
  // refused.
  EXPECT_EQ(e.run(Json{{"type", "record.add"}, {"objectId", o}, {"values", {{"an", "x"}}}}),
            "DATASET_FIELD_READ_ONLY");
  EXPECT_EQ(e.run(Json{{"type", "record.add"}, {"objectId", o}}), "DATASET_VALUES_INVALID");
  EXPECT_EQ(e.run(Json{{"type", "record.add"}, {"objectId", "zz"}, {"values", Json::object()}}),
            "DATASET_OBJECT_UNKNOWN");
  // A given UUID is kept as written; a non-UUID is replaced; a taken one refused.
  std::string upper = "6BA7B810-9DAD-41D1-80B4-00C04FD430C8";
  EXPECT_EQ(
      e.run(
          Json{{"type", "record.add"}, {"objectId", o}, {"values", Json::object()}, {"id", upper}}),
      "");
  // The letter case of the id is kept. The operation gave no position, and the record went to the
  // front.
  EXPECT_EQ(e.s.records.front().id, upper);
  EXPECT_EQ(e.run(Json{{"type", "record.add"},
                       {"objectId", o},
                       {"values", Json::object()},
                       {"id", "not-a-uuid"}}),
            "");
  EXPECT_NE(e.s.records.front().id, "not-a-uuid");
  std::string other = e.add_object("别的");
  // The same id is refused even under another object, so record ids are unique across the whole
  // dataset.
  EXPECT_EQ(
      e.run(Json{
          {"type", "record.add"}, {"objectId", other}, {"values", Json::object()}, {"id", upper}}),
      "DATASET_RECORD_DUPLICATE");
  // Numbers are never reused after removal.
  std::vector<std::string> ids;
  for (const Record& r : e.s.records) {
    if (r.object_id == o) ids.push_back(r.id);
  }
  EXPECT_EQ(e.run(Json{{"type", "record.remove"}, {"objectId", o}, {"ids", ids}}), "");
  e.add_record(o, Json::object());
  // The four records added to this object took 0100 to 0103, and the refused adds used up none.
  // The next number is 0104 although no record is left to count from.
  EXPECT_EQ(e.s.records.back().values["an"], "INV-0104");
}

TEST(RecordActions, UpdateBatchAndRemove) {
  Engine e;
  std::string o = e.add_object("任务");
  std::string title = e.title_of(o);
  std::string req = e.add_field(o, Json{{"kind", "text"}, {"label", "必填"}});
  std::string uniq =
      e.add_field(o, Json{{"kind", "text"}, {"label", "编码"}, {"properties", {{"unique", true}}}});
  Field modified;
  modified.id = "mt";
  modified.object_id = o;
  modified.label = "改";
  modified.kind = "modified-time";
  modified.read_only = true;
  e.s.fields.push_back(modified);
  std::string a = e.add_record(o, Json{{req, "x"}, {uniq, "A"}});
  std::string b = e.add_record(o, Json{{req, "y"}, {uniq, "a"}});  // case differs: allowed
  // Set after both records exist. Index 1 is the field req, as the title comes first.
  e.s.fields[1].required = true;
  auto update = [&](const std::string& id, Json values) {
    return e.run(Json{{"type", "record.update"}, {"objectId", o}, {"id", id}, {"values", values}});
  };
  // A copy of the values, so the comparison after the refused update sees the old state. Text made
  // of blanks counts as empty for a required field.
  Json before = e.record(a)->values;
  EXPECT_EQ(update(a, Json{{req, "   "}}), "DATASET_REQUIRED_FIELD_EMPTY");
  EXPECT_EQ(e.record(a)->values, before);
  // "a" is the exact value of record b, so the clash is with another record of the same object.
  EXPECT_EQ(update(a, Json{{uniq, "a"}}), "DATASET_VALUE_NOT_UNIQUE");
  EXPECT_EQ(update(a, Json{{uniq, "A"}}), "");  // its own value does not count
  EXPECT_EQ(update(a, Json::object()), "");
  // An update changes just the fields it names, so req keeps its value after an empty update.
  EXPECT_EQ(e.record(a)->values[req], "x");
  EXPECT_TRUE(e.record(a)->values["mt"].is_string());
  EXPECT_EQ(update("zz", Json::object()), "DATASET_RECORD_UNKNOWN");
  EXPECT_EQ(e.run(Json{{"type", "record.update"}, {"objectId", o}, {"id", a}}),
            "DATASET_VALUES_INVALID");

  auto batch = [&](Json ids, Json values) {
    return e.run(Json{{"type", "record.batch"}, {"objectId", o}, {"ids", ids}, {"values", values}});
  };
  std::vector<std::string> many(257, a);
  // The ids are made distinct because a repeated id gives the same error. That way the refusal
  // comes from the count of 257.
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = "id" + std::to_string(i);
  EXPECT_EQ(batch(many, Json::object()), "DATASET_RECORDS_INVALID");
  EXPECT_EQ(batch(Json::array(), Json::object()), "DATASET_RECORDS_INVALID");
  EXPECT_EQ(batch(Json({a, a}), Json::object()), "DATASET_RECORDS_INVALID");
  std::string other_obj = e.add_object("别的");
  std::string foreign = e.add_record(other_obj, Json::object());
  // foreign exists but belongs to another object, so the batch treats it as unknown even though a
  // is valid.
  EXPECT_EQ(batch(Json({a, foreign}), Json{{title, "t"}}), "DATASET_RECORD_UNKNOWN");
  EXPECT_EQ(e.run(Json{{"type", "record.batch"}, {"ids", {a}}, {"values", Json::object()}}),
            "DATASET_INPUT_objectId");
  EXPECT_EQ(e.run(Json{{"type", "record.batch"}, {"objectId", o}, {"ids", {a}}}),
            "DATASET_VALUES_INVALID");
  EXPECT_EQ(batch(Json({a, b}), Json{{title, "同"}}), "");
  EXPECT_EQ(e.record(a)->values[title], "同");
  EXPECT_EQ(e.record(b)->values[title], "同");

  // Remove: referenced by a value or by a relation edge.
  auto remove = [&](Json ids) {
    return e.run(Json{{"type", "record.remove"}, {"objectId", o}, {"ids", ids}});
  };
  EXPECT_EQ(remove("x"), "DATASET_RECORD_IDS_INVALID");
  EXPECT_EQ(remove(Json({foreign})), "DATASET_RECORD_UNKNOWN");
  // An empty list is accepted by remove and does nothing, whereas batch refuses it.
  EXPECT_EQ(remove(Json::array()), "");
  // The last record is foreign, in the other object. "ref" is not the id of a field there, so the
  // reference search looks at stored values without regard to the fields.
  e.s.records.back().values["ref"] = Json{{"objectId", o}, {"recordId", a}};
  EXPECT_EQ(remove(Json({a})), "DATASET_RECORD_REFERENCED");
  e.s.records.back().values.erase("ref");
  e.s.relations.push_back({"rel", o, "f1", true, other_obj, "f2", true});
  e.s.relation_edges.push_back({"rel", b, foreign});
  // The edge joins b with foreign, and taking part in an edge blocks removal even though no value
  // refers to b. Record a is in no edge and its reference was erased, so it can go.
  EXPECT_EQ(remove(Json({b})), "DATASET_RECORD_REFERENCED");
  EXPECT_EQ(remove(Json({a})), "");
  EXPECT_FALSE(e.record(a));
  EXPECT_TRUE(e.record(b));
}

TEST(ViewPatch, MergesColumnSettingsAndReplacesTheRest) {
  Engine e;
  std::string o = e.add_object("任务");
  std::string title = e.title_of(o);
  std::string x = e.add_field(o, Json{{"kind", "text"}, {"label", "x"}});
  auto patch = [&](Json p) {
    return e.run(Json{{"type", "view.patch"}, {"objectId", o}, {"patch", p}});
  };
  // The object has no view yet, so the patch is laid over the default view, which is where the
  // page size of 10 comes from.
  EXPECT_EQ(patch(Json{{"mode", "kanban"}}), "");
  Json& view = e.s.views[o];
  EXPECT_EQ(view["mode"], "kanban");
  EXPECT_EQ(view["pageSize"], 10);
  EXPECT_EQ(patch(Json{{"columnSettings",
                        {{"table",
                          {{"visibility", {{x, false}, {title, true}}},
                           {"order", {title, x}},
                           {"widths", {{x, 64}}}}}}}}),
            "");
  EXPECT_EQ(
      patch(Json{{"columnSettings", {{"table", {{"visibility", {{x, true}}}, {"order", {x}}}}}}}),
      "");
  Json& table = e.s.views[o]["columnSettings"]["table"];
  // Visibility is merged per field: x is overwritten and the title keeps its entry. The order is
  // replaced as a whole, and widths, not named in the second patch, stay.
  EXPECT_EQ(table["visibility"], (Json{{x, true}, {title, true}}));
  EXPECT_EQ(table["order"], Json({x}));
  EXPECT_EQ(table["widths"], (Json{{x, 64}}));
  EXPECT_EQ(patch(Json{{"sort", nullptr}, {"search", "词"}, {"filters", {{{"fieldId", x}}}}}), "");
  EXPECT_EQ(e.s.views[o]["search"], "词");
  Json kept = e.s.views[o];
  // The mode alone would be valid, but the unknown key refuses the whole patch, and the comparison
  // below shows that no part of it was stored.
  EXPECT_EQ(patch(Json{{"mode", "table"}, {"extra", 1}}), "DATASET_VIEW_INVALID");
  EXPECT_EQ(e.s.views[o], kept);
  EXPECT_EQ(patch(Json::array()), "DATASET_VIEW_INVALID");
  EXPECT_EQ(e.run(Json{{"type", "view.patch"}, {"objectId", "zz"}, {"patch", Json::object()}}),
            "DATASET_OBJECT_UNKNOWN");
}

TEST(ColumnSettings, ChecksModesFieldsTitleAndWidths) {
  Engine e;
  std::string o = e.add_object("任务");
  std::string other = e.add_object("别的");
  std::string title = e.title_of(o);
  std::string x = e.add_field(o, Json{{"kind", "text"}, {"label", "x"}});
  // The title of another object: a real field id, yet foreign to the object under test.
  std::string foreign = e.title_of(other);
  struct Case {
    Json settings;
    const char* error;
  };
  // A foreign field is unknown in visibility but makes the view invalid in widths or order. Widths
  // run from 64 to 1200 with both ends included, so 63.5 and 1200.5 fail. A title may be listed as
  // visible but not newly hidden.
  const Case cases[] = {
      {Json::object(), ""},
      {Json(nullptr), "DATASET_VIEW_INVALID"},
      {Json{{"list", Json::object()}}, "DATASET_VIEW_INVALID"},
      {Json{{"table", Json::object()}}, ""},
      {Json{{"table", 1}}, "DATASET_VIEW_INVALID"},
      {Json{{"table", {{"size", 1}}}}, "DATASET_VIEW_INVALID"},
      {Json{{"table", {{"visibility", {{foreign, true}}}}}}, "DATASET_FIELD_UNKNOWN"},
      {Json{{"table", {{"widths", {{foreign, 100}}}}}}, "DATASET_VIEW_INVALID"},
      {Json{{"table", {{"visibility", {{x, 0}}}}}}, "DATASET_VIEW_INVALID"},
      {Json{{"table", {{"visibility", {{title, false}}}}}}, "DATASET_FIELD_PROTECTED"},
      {Json{{"table", {{"visibility", {{title, true}}}}}}, ""},
      {Json{{"table", {{"order", {x, x}}}}}, "DATASET_VIEW_INVALID"},
      {Json{{"table", {{"order", {x}}}}}, ""},
      {Json{{"table", {{"order", {foreign}}}}}, "DATASET_VIEW_INVALID"},
      {Json{{"table", {{"widths", {{x, 64}, {title, 1200}}}}}}, ""},
      {Json{{"table", {{"widths", {{x, 63.5}}}}}}, "DATASET_VIEW_INVALID"},
      {Json{{"table", {{"widths", {{x, 1200.5}}}}}}, "DATASET_VIEW_INVALID"},
      {Json{{"table", {{"widths", {{x, "100"}}}}}}, "DATASET_VIEW_INVALID"},
      // "gallery" is checked before "table".
      {Json{{"table", {{"visibility", {{foreign, true}}}}}, {"gallery", 1}},
       "DATASET_VIEW_INVALID"},
  };
  for (const Case& c : cases) {
    auto r = validate_column_settings(e.s, o, &c.settings);
    EXPECT_EQ(r ? std::string() : r.error().text(), c.error) << c.settings.dump();
  }
  // A null pointer means that no settings were given and passes, unlike the JSON null in the table
  // above.
  EXPECT_TRUE(validate_column_settings(e.s, o, nullptr));
  // A title already stored hidden may stay hidden.
  e.s.views[o] = default_view();
  // The same setting was refused in the table. It passes here because the stored view already
  // hides the title, so sending the settings back unchanged does not fail.
  e.s.views[o]["columnSettings"] = Json{{"table", {{"visibility", {{title, false}}}}}};
  Json again = Json{{"table", {{"visibility", {{title, false}}}}}};
  EXPECT_TRUE(validate_column_settings(e.s, o, &again));
}

TEST(SystemValues, TimeTextAndAutoNumberPadding) {
  EXPECT_EQ(utc_text(0), "1970-01-01T00:00:00Z");
  // One second before March 2024, which lands on the leap day. The next line takes the leap day of
  // 2000, a century year that is a leap year because 400 divides it.
  EXPECT_EQ(utc_text(1709251199), "2024-02-29T23:59:59Z");
  EXPECT_EQ(utc_text(951782400), "2000-02-29T00:00:00Z");
  struct Case {
    Json config;
    std::vector<std::string> stored;
    std::string next;
  };
  // The highest stored number wins over startAt, so INV-0007 leads to 8, and X-9 is skipped for
  // lacking the prefix. Without startAt counting begins at 1. A digits value of 20 pads to 12
  // digits, and 0 adds no padding. "+41" reads as 41, while "abc" is skipped.
  const Case cases[] = {
      {Json{{"prefix", "INV-"}, {"digits", 4}, {"startAt", 100}}, {}, "INV-0100"},
      {Json{{"prefix", "INV-"}, {"digits", 4}, {"startAt", 100}}, {"INV-0007", "X-9"}, "INV-0008"},
      {Json{{"prefix", "INV-"}, {"digits", 20}}, {}, "INV-000000000001"},
      {Json{{"prefix", "INV-"}, {"digits", 0}}, {"INV-7"}, "INV-8"},
      {Json{{"digits", 1}}, {"+41", "abc"}, "42"},
  };
  for (const Case& c : cases) {
    // A new state for each case, so that no counter carries over from the one before.
    State s;
    Field f;
    f.id = "an";
    f.object_id = "o";
    f.kind = "auto-number";
    f.config = c.config;
    s.fields.push_back(f);
    for (const std::string& v : c.stored) s.records.push_back({"r" + v, "o", Json{{"an", v}}});
    // The values are filled in here and not in the state: system_values writes the next number
    // into the object it is given.
    Json values = Json::object();
    ASSERT_TRUE(system_values(s, "o", "new", values));
    EXPECT_EQ(values["an"], c.next) << c.config.dump();
  }
  State full;
  Field f;
  f.id = "an";
  f.object_id = "o";
  f.kind = "auto-number";
  full.fields.push_back(f);
  // 18446744073709551615 is the largest unsigned 64-bit number, so no next number exists. Setting
  // up the counters reports this instead of wrapping to 0.
  full.records.push_back({"r", "o", Json{{"an", "18446744073709551615"}}});
  EXPECT_EQ(ensure_auto_counters(full).error(), "DATASET_AUTO_NUMBER_EXHAUSTED");
}

}  // namespace
}  // namespace ostrel::dataset
