// The built-in catalog: the fields and document types every scope has.
#include "contexts/knowledge-base/properties/property_catalog.hpp"

namespace ostrel::kb::properties {

// Hands out the catalog as one JSON text in a raw string literal, so the view stays valid for the
// whole run and nothing is copied or parsed here; a JSON slip still compiles. Two lists must agree
// by hand: each profile id is also an option of the `type` field, and a profile's `fields` name
// entries of the first list by id. A new document type thus needs both edits: `book` stands among
// the options and has a profile naming `isbn` and `publisher`, both defined above it. Each
// `system` field is `readOnly`, each `select` carries its `options`, and each `list` is `multi`.
std::string_view catalog_text() {
  return R"catalog({"fields":[
{"id":"file_name","key":"file_name","label":"文件名","kind":"text","layer":"system","readOnly":true},
{"id":"format","key":"format","label":"文件格式","kind":"text","layer":"system","readOnly":true},
{"id":"byte_size","key":"byte_size","label":"文件大小","kind":"number","layer":"system","readOnly":true},
{"id":"source_revision","key":"source_revision","label":"来源版本","kind":"text","layer":"system","readOnly":true},
{"id":"created_by","key":"created_by","label":"创建者","kind":"text","layer":"system","readOnly":true},
{"id":"created_at","key":"created_at","label":"创建时间","kind":"instant","layer":"system","readOnly":true},
{"id":"updated_by","key":"updated_by","label":"最后修改者","kind":"text","layer":"system","readOnly":true},
{"id":"updated_at","key":"updated_at","label":"更新时间","kind":"instant","layer":"system","readOnly":true},
{"id":"page_count","key":"page_count","label":"页数","kind":"number","layer":"system","readOnly":true},
{"id":"word_count","key":"word_count","label":"字数","kind":"number","layer":"system","readOnly":true},
{"id":"type","key":"type","label":"类型","kind":"select","layer":"template","options":["note","article","academic","book","meeting","spec","project","web"]},
{"id":"tags","key":"tags","label":"标签","kind":"list","layer":"template","multi":true},
{"id":"status","key":"status","label":"状态","kind":"select","layer":"template","options":["draft","in-progress","done","archived"]},
{"id":"title","key":"title","label":"文献/内容标题","kind":"text","layer":"template"},
{"id":"aliases","key":"aliases","label":"别名","kind":"list","layer":"template","multi":true},
{"id":"description","key":"description","label":"摘要","kind":"longtext","layer":"template"},
{"id":"author","key":"author","label":"作者","kind":"list","layer":"template","multi":true},
{"id":"source_url","key":"source_url","label":"来源链接","kind":"url","layer":"template"},
{"id":"canonical_url","key":"canonical_url","label":"规范链接","kind":"url","layer":"template"},
{"id":"published_at","key":"published_at","label":"发表日期","kind":"date","layer":"template"},
{"id":"language","key":"language","label":"语言","kind":"text","layer":"template"},
{"id":"license","key":"license","label":"版权/许可","kind":"text","layer":"template"},
{"id":"doi","key":"doi","label":"DOI","kind":"text","layer":"template"},
{"id":"isbn","key":"isbn","label":"ISBN","kind":"text","layer":"template"},
{"id":"publisher","key":"publisher","label":"出版社","kind":"text","layer":"template"},
{"id":"venue","key":"venue","label":"期刊/会议","kind":"text","layer":"template"},
{"id":"participants","key":"participants","label":"参会人","kind":"list","layer":"template","multi":true},
{"id":"meeting_at","key":"meeting_at","label":"会议时间","kind":"instant","layer":"template"},
{"id":"owner","key":"owner","label":"负责人","kind":"text","layer":"template"},
{"id":"version","key":"version","label":"版本","kind":"text","layer":"template"},
{"id":"project","key":"project","label":"项目","kind":"text","layer":"template"},
{"id":"related","key":"related","label":"关联文档","kind":"object","layer":"template"},
{"id":"review_at","key":"review_at","label":"复查日期","kind":"date","layer":"template"},
{"id":"priority","key":"priority","label":"优先级","kind":"select","layer":"template","options":["low","normal","high"]}
],"profiles":[
{"id":"note","label":"笔记","fields":["tags","description","aliases"]},
{"id":"article","label":"文章","fields":["author","published_at","source_url","description"]},
{"id":"academic","label":"学术文献","fields":["title","author","doi","venue","published_at","language"]},
{"id":"book","label":"书籍","fields":["title","author","isbn","publisher","published_at"]},
{"id":"meeting","label":"会议纪要","fields":["meeting_at","participants","owner","project"]},
{"id":"spec","label":"规范/方案","fields":["status","version","owner","project"]},
{"id":"project","label":"项目资料","fields":["status","owner","priority","review_at"]},
{"id":"web","label":"网页","fields":["source_url","canonical_url","author","published_at","description"]}
]})catalog";
}

}  // namespace ostrel::kb::properties
