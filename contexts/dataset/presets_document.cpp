/*
 * Holds the preset workspace as JSON text and assembles the full document on first use. The text
 * is kept in two pieces, the object list and the block of system fields common to its objects, and
 * a single pass splices the block in at each mark. The result is cached for the life of the
 * program and handed out as a view. Nothing here parses the text, so a slip in the JSON compiles
 * and shows up only when a reader parses the document.
 */
#include <string>

#include "contexts/dataset/seeds.hpp"

namespace ostrel::dataset {
namespace {

// The five system fields every preset object's fields begin with, put in
// where kPresets says "@system".
constexpr std::string_view kSystemFields = R"json(
   {"key": "id", "label": "ID", "kind": "id", "format": "id", "system": true, "multi": false, "required": true, "config": {"type": "none"}},
   {"key": "_created_at", "label": "创建时间", "kind": "created-time", "format": "created-time", "system": true, "multi": false, "required": true, "config": {"type": "none"}},
   {"key": "_updated_at", "label": "更新时间", "kind": "modified-time", "format": "modified-time", "system": true, "multi": false, "required": true, "config": {"type": "none"}},
   {"key": "_created_by", "label": "创建人", "kind": "created-by", "format": "created-by", "system": true, "multi": false, "required": false, "config": {"type": "none"}},
   {"key": "_updated_by", "label": "更新人", "kind": "modified-by", "format": "modified-by", "system": true, "multi": false, "required": false, "config": {"type": "none"}},)json";

// Both the search and the skip in presets_document use this constant, so the mark can be renamed
// here together with its uses in kPresets. It must not turn up anywhere else in that text, since
// the replacement looks at plain characters and knows nothing of JSON strings. The example e-mail
// addresses contain "@" but never this whole mark; an address whose domain began with "system"
// would have the field block spliced into the middle of it.
constexpr std::string_view kSystemFieldsMark = "@system";

// The default workspace: eight linked objects with fields and example rows.
// Rows name their values by field key; member, department and relation
// values name the target record by id.
constexpr std::string_view kPresets = R"json([
 {"role": "members", "name": "成员", "icon": "users", "locked": true,
  "fields": [@system
   {"key": "code", "label": "编号", "kind": "auto-number", "format": "auto-number", "system": false, "multi": false, "required": true, "config": {"type": "auto-number", "prefix": "MBR-", "digits": 4, "startAt": 1}},
   {"key": "name", "label": "姓名", "kind": "text", "format": "plain", "system": false, "multi": false, "required": true, "config": {"type": "none"}},
   {"key": "email", "label": "邮箱", "kind": "text", "format": "email", "system": false, "multi": false, "required": false, "config": {"type": "none"}},
   {"key": "group_id", "label": "组织", "kind": "department", "format": "department", "system": false, "multi": false, "required": false, "config": {"type": "directory", "source": "workspace"}},
   {"key": "phone", "label": "电话", "kind": "text", "format": "phone", "system": false, "multi": false, "required": false, "config": {"type": "none"}},
   {"key": "status", "label": "状态", "kind": "select", "format": "single", "system": false, "multi": false, "required": false, "config": {"type": "option", "allowCreate": false, "options": [{"label": "进行中", "value": "active"}, {"label": "已离职", "value": "inactive"}]}},
   {"key": "avatar", "label": "头像", "kind": "image", "format": "image", "system": false, "multi": true, "required": false, "config": {"type": "file", "accept": ["image/*"]}},
   {"key": "job_title", "label": "职位", "kind": "text", "format": "plain", "system": false, "multi": false, "required": false, "config": {"type": "none"}},
   {"key": "join_date", "label": "加入时间", "kind": "date", "format": "date", "system": false, "multi": false, "required": false, "config": {"type": "none"}},
   {"key": "leader_id", "label": "直属上级", "kind": "member", "format": "single", "system": false, "multi": false, "required": false, "config": {"type": "directory", "source": "workspace"}}
  ],
  "rows": [
   {"id": "member-zhang", "code": "MBR-0001", "name": "张三", "email": "zhangsan@example.com", "group_id": "group-engineering", "phone": "13800138000", "status": "active", "job_title": "前端工程师", "join_date": "2022-03-14"},
   {"id": "member-li", "code": "MBR-0002", "name": "李四", "email": "lisi@example.com", "group_id": "group-product", "phone": "13900139000", "status": "active", "job_title": "产品经理", "join_date": "2021-07-01", "leader_id": "member-zhang"},
   {"id": "member-wang", "code": "MBR-0003", "name": "王五", "email": "wangwu@example.com", "group_id": "group-engineering", "phone": "13700137000", "status": "inactive", "job_title": "后端工程师", "join_date": "2023-01-09", "leader_id": "member-zhang"}
  ]
 },
 {"role": "departments", "name": "部门", "icon": "tree", "locked": true,
  "fields": [@system
   {"key": "code", "label": "编号", "kind": "auto-number", "format": "auto-number", "system": false, "multi": false, "required": true, "config": {"type": "auto-number", "prefix": "GRP-", "digits": 3, "startAt": 1}},
   {"key": "name", "label": "部门名称", "kind": "text", "format": "plain", "system": false, "multi": false, "required": true, "config": {"type": "none"}},
   {"key": "parent_id", "label": "上级部门", "kind": "department", "format": "department", "system": false, "multi": false, "required": false, "config": {"type": "directory", "source": "workspace"}}
  ],
  "rows": [
   {"id": "group-root", "code": "GRP-001", "name": "总公司", "parent_id": null},
   {"id": "group-engineering", "code": "GRP-002", "name": "工程部", "parent_id": "group-root"},
   {"id": "group-product", "code": "GRP-003", "name": "产品部", "parent_id": "group-root"}
  ]
 },
 {"role": "projects", "name": "项目", "icon": "briefcase", "locked": false,
  "fields": [@system
   {"key": "code", "label": "编号", "kind": "auto-number", "format": "auto-number", "system": false, "multi": false, "required": true, "config": {"type": "auto-number", "prefix": "PRJ-", "digits": 3, "startAt": 1}},
   {"key": "name", "label": "项目名称", "kind": "text", "format": "plain", "system": false, "multi": false, "required": true, "config": {"type": "none"}},
   {"key": "status", "label": "状态", "kind": "select", "format": "single", "system": false, "multi": false, "required": false, "config": {"type": "option", "allowCreate": false, "options": [{"label": "未开始", "value": "todo"}, {"label": "进行中", "value": "in_progress"}, {"label": "已完成", "value": "done"}]}},
   {"key": "start_date", "label": "开始日期", "kind": "date", "format": "date", "system": false, "multi": false, "required": false, "config": {"type": "none"}},
   {"key": "end_date", "label": "截止日期", "kind": "date", "format": "date", "system": false, "multi": false, "required": false, "config": {"type": "none"}}
  ],
  "rows": [
   {"id": "project-web", "code": "PRJ-001", "name": "官网改版", "status": "in_progress", "start_date": "2026-08-01", "end_date": "2026-10-31"},
   {"id": "project-app", "code": "PRJ-002", "name": "移动端", "status": "todo", "start_date": "2026-09-01", "end_date": "2026-12-31"},
   {"id": "project-brand", "code": "PRJ-003", "name": "品牌升级", "status": "done", "start_date": "2026-05-01", "end_date": "2026-07-31"}
  ]
 },
 {"role": "tasks", "name": "任务", "icon": "hammer", "locked": false,
  "fields": [@system
   {"key": "code", "label": "编号", "kind": "auto-number", "format": "auto-number", "system": false, "multi": false, "required": true, "config": {"type": "auto-number", "prefix": "TSK-", "digits": 4, "startAt": 1}},
   {"key": "title", "label": "任务标题", "kind": "text", "format": "plain", "system": false, "multi": false, "required": true, "config": {"type": "none"}},
   {"key": "project_id", "label": "所属项目", "kind": "relation", "format": "object", "system": false, "multi": false, "required": false, "config": {"type": "relation", "targetObject": "projects", "cardinality": "1:1", "createReverse": false}},
   {"key": "assignee", "label": "负责人", "kind": "member", "format": "single", "system": false, "multi": false, "required": false, "config": {"type": "directory", "source": "workspace"}},
   {"key": "status", "label": "状态", "kind": "select", "format": "single", "system": false, "multi": false, "required": false, "config": {"type": "option", "allowCreate": false, "options": [{"label": "未开始", "value": "todo"}, {"label": "进行中", "value": "in_progress"}, {"label": "已完成", "value": "done"}]}},
   {"key": "priority", "label": "优先级", "kind": "select", "format": "single", "system": false, "multi": false, "required": false, "config": {"type": "option", "allowCreate": false, "options": [{"label": "低", "value": "low"}, {"label": "中", "value": "medium"}, {"label": "高", "value": "high"}]}},
   {"key": "due_date", "label": "截止日", "kind": "date", "format": "date", "system": false, "multi": false, "required": false, "config": {"type": "none"}}
  ],
  "rows": [
   {"id": "task-home", "code": "TSK-0001", "title": "首页设计", "project_id": "project-web", "assignee": "member-li", "status": "in_progress", "priority": "high", "due_date": "2026-08-15"},
   {"id": "task-api", "code": "TSK-0002", "title": "API 联调", "project_id": "project-web", "assignee": "member-zhang", "status": "todo", "priority": "medium", "due_date": "2026-09-01"},
   {"id": "task-copy", "code": "TSK-0003", "title": "文案确认", "project_id": "project-brand", "assignee": "member-wang", "status": "done", "priority": "low", "due_date": "2026-07-20"}
  ]
 },
 {"role": "crafts", "name": "作品", "icon": "document", "locked": false,
  "fields": [@system
   {"key": "code", "label": "编号", "kind": "auto-number", "format": "auto-number", "system": false, "multi": false, "required": true, "config": {"type": "auto-number", "prefix": "CFT-", "digits": 4, "startAt": 1}},
   {"key": "title", "label": "标题", "kind": "text", "format": "plain", "system": false, "multi": false, "required": true, "config": {"type": "none"}},
   {"key": "body", "label": "正文", "kind": "rich-text", "format": "rich", "system": false, "multi": false, "required": false, "config": {"type": "none"}},
   {"key": "cover", "label": "封面", "kind": "image", "format": "image", "system": false, "multi": true, "required": false, "config": {"type": "file", "accept": ["image/*"]}},
   {"key": "channel", "label": "渠道", "kind": "relation", "format": "object", "system": false, "multi": true, "required": false, "config": {"type": "relation", "targetObject": "channels", "cardinality": "1:n", "createReverse": false}},
   {"key": "tags", "label": "标签", "kind": "multi-select", "format": "multi", "system": false, "multi": true, "required": false, "config": {"type": "option", "allowCreate": false, "options": [{"label": "产品", "value": "product"}, {"label": "公告", "value": "announcement"}]}},
   {"key": "status", "label": "状态", "kind": "select", "format": "single", "system": false, "multi": false, "required": false, "config": {"type": "option", "allowCreate": false, "options": [{"label": "草稿", "value": "draft"}, {"label": "已发布", "value": "published"}]}}
  ],
  "rows": [
   {"id": "craft-launch", "code": "CFT-0001", "title": "产品发布声明", "body": {"type": "doc", "content": [{"type": "paragraph", "children": [{"type": "text", "text": "第一篇内容"}]}]}, "cover": [{"id": "cover-1", "name": "001.png", "mime": "image/png", "size": 1024, "url": "covers/001.png"}], "channel": "channel-web", "tags": ["product", "announcement"], "status": "published"},
   {"id": "craft-guide", "code": "CFT-0002", "title": "使用指南", "body": {"type": "doc", "content": [{"type": "paragraph", "children": [{"type": "text", "text": "快速开始"}]}]}, "cover": [], "channel": "channel-wechat", "tags": ["product"], "status": "draft"},
   {"id": "craft-story", "code": "CFT-0003", "title": "客户故事", "body": {"type": "doc", "content": [{"type": "paragraph", "children": [{"type": "text", "text": "真实案例"}]}]}, "cover": [], "channel": "channel-video", "tags": ["announcement"], "status": "published"}
  ]
 },
 {"role": "channels", "name": "渠道", "icon": "tags", "locked": false,
  "fields": [@system
   {"key": "code", "label": "编号", "kind": "auto-number", "format": "auto-number", "system": false, "multi": false, "required": true, "config": {"type": "auto-number", "prefix": "CHN-", "digits": 3, "startAt": 1}},
   {"key": "name", "label": "渠道名称", "kind": "text", "format": "plain", "system": false, "multi": false, "required": true, "config": {"type": "none"}}
  ],
  "rows": [
   {"id": "channel-web", "code": "CHN-001", "name": "官方网站"},
   {"id": "channel-wechat", "code": "CHN-002", "name": "微信公众号"},
   {"id": "channel-video", "code": "CHN-003", "name": "视频号"}
  ]
 },
 {"role": "clients", "name": "客户", "icon": "contacts", "locked": false,
  "fields": [@system
   {"key": "code", "label": "编号", "kind": "auto-number", "format": "auto-number", "system": false, "multi": false, "required": true, "config": {"type": "auto-number", "prefix": "CUS-", "digits": 4, "startAt": 1}},
   {"key": "name", "label": "客户名称", "kind": "text", "format": "plain", "system": false, "multi": false, "required": true, "config": {"type": "none"}},
   {"key": "industry", "label": "行业", "kind": "select", "format": "single", "system": false, "multi": false, "required": false, "config": {"type": "option", "allowCreate": false, "options": [{"label": "互联网", "value": "internet"}, {"label": "金融", "value": "finance"}, {"label": "制造业", "value": "manufacturing"}]}},
   {"key": "deal_amount", "label": "成交金额", "kind": "currency", "format": "currency", "system": false, "multi": false, "required": false, "config": {"type": "currency", "precision": 2, "currencyCode": "CNY"}},
   {"key": "phone", "label": "电话", "kind": "text", "format": "phone", "system": false, "multi": false, "required": false, "config": {"type": "none"}},
   {"key": "email", "label": "邮箱", "kind": "text", "format": "email", "system": false, "multi": false, "required": false, "config": {"type": "none"}}
  ],
  "rows": [
   {"id": "client-sun", "code": "CUS-0001", "name": "阳光科技有限公司", "industry": "internet", "deal_amount": 19999, "phone": "021-12345678", "email": "contact@sun.example.com"},
   {"id": "client-river", "code": "CUS-0002", "name": "江河金融", "industry": "finance", "deal_amount": 88000, "phone": "010-87654321", "email": "service@river.example.com"},
   {"id": "client-star", "code": "CUS-0003", "name": "星辰制造", "industry": "manufacturing", "deal_amount": 56000, "phone": "0755-10020030", "email": "sales@star.example.com"}
  ]
 },
 {"role": "contacts", "name": "联系人", "icon": "contact", "locked": false,
  "fields": [@system
   {"key": "code", "label": "编号", "kind": "auto-number", "format": "auto-number", "system": false, "multi": false, "required": true, "config": {"type": "auto-number", "prefix": "CTC-", "digits": 4, "startAt": 1}},
   {"key": "name", "label": "联系人姓名", "kind": "text", "format": "plain", "system": false, "multi": false, "required": true, "config": {"type": "none"}},
   {"key": "client_id", "label": "所属客户", "kind": "relation", "format": "object", "system": false, "multi": false, "required": false, "config": {"type": "relation", "targetObject": "clients", "cardinality": "1:1", "createReverse": false}},
   {"key": "phone", "label": "电话", "kind": "text", "format": "phone", "system": false, "multi": false, "required": false, "config": {"type": "none"}},
   {"key": "email", "label": "邮箱", "kind": "text", "format": "email", "system": false, "multi": false, "required": false, "config": {"type": "none"}},
   {"key": "position", "label": "职位", "kind": "text", "format": "plain", "system": false, "multi": false, "required": false, "config": {"type": "none"}}
  ],
  "rows": [
   {"id": "contact-li", "code": "CTC-0001", "name": "李四", "client_id": "client-sun", "phone": "13900139000", "email": "lisi@sun.example.com", "position": "产品总监"},
   {"id": "contact-zhao", "code": "CTC-0002", "name": "赵六", "client_id": "client-river", "phone": "13600136000", "email": "zhaoliu@river.example.com", "position": "采购经理"},
   {"id": "contact-qian", "code": "CTC-0003", "name": "钱七", "client_id": "client-star", "phone": "13500135000", "email": "qianqi@star.example.com", "position": "技术负责人"}
  ]
 }
])json";

}  // namespace

// The reader has to cope with links that point forward. Member rows name departments, which are
// listed after them, and crafts name channels, which also come later, so links can be resolved
// only once the records of all objects are known. A relation's targetObject holds the role of the
// other object, such as "projects", and not its display name, so renaming a role means changing
// the relations that target it too. Select values in rows are the option's value, such as
// "in_progress", and not its label.
std::string_view presets_document() {
  // A function-local static is initialised once, on the first call, and the language makes
  // concurrent first calls wait for that to finish. Later calls skip the assembly. If the
  // initialiser throws, for instance when memory runs out, the string counts as not initialised
  // and the next call tries again.
  static const std::string document = [] {
    // Collects the finished text from left to right. Text already written here is not searched
    // again, so the inserted block is never itself scanned for marks.
    std::string out;
    // Only the view is copied, not the characters. It shrinks from the front as text is consumed,
    // while kPresets stays as it is, and it always covers exactly the part not yet handled.
    std::string_view rest = kPresets;
    // Positions are relative to rest, not to kPresets, which is why the search runs afresh after
    // each cut. With F for the field block, "a@systemb@systemc" goes like this: at is 1, out
    // becomes "aF" and rest "b@systemc"; at is 1 again, out becomes "aFbF" and rest "c"; then
    // nothing is found and the loop ends. In kPresets the mark stands once in each of the eight
    // objects, so the body runs eight times.
    for (auto at = rest.find(kSystemFieldsMark); at != std::string_view::npos;
         at = rest.find(kSystemFieldsMark)) {
      // The block ends with a comma, so a mark must be followed by at least one more field;
      // directly before the closing bracket it would leave a trailing comma, which standard JSON
      // does not allow. For the same reason a mark needs no comma of its own after it. The block's
      // fields land first in the array, ahead of the object's own fields such as "code".
      out.append(rest.substr(0, at)).append(kSystemFields);
      // Drops the text just copied and the mark itself. Cutting only the first at characters would
      // leave the mark at the front of rest, so the search would find it at position 0 for ever
      // and out would grow without end.
      rest.remove_prefix(at + kSystemFieldsMark.size());
    }
    // Adds what follows the last mark, including the brackets that close the list; without it the
    // document would be cut off after the last field block. append returns a reference to out, but
    // the lambda's deduced return type is a plain std::string, so the caller gets a copy and no
    // reference to the dying local. That copy is made once, as part of the initialisation.
    return out.append(rest);
  }();
  // Converts to a view without copying. The characters belong to the static string, so callers may
  // keep the view while the program runs and must not free it, but code that runs during static
  // destruction may find the string already gone. A caller that needs the text beyond that, or
  // wants to change it, has to make its own copy.
  return document;
}

}  // namespace ostrel::dataset
