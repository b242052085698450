// The names people know the official extensions and packages by, in place
// of their ids.
const TITLES: Record<string, string> = {
  "ostrel.note": "笔记",
  "ostrel.reader": "阅读器",
  "ostrel.worktable": "数据工作台",
  "ostrel.feed": "订阅",
  "ostrel.canvas": "画布",
  "ostrel.tabra": "表格",
  "ostrel.sheet": "表格",
  "ostrel.craft": "创作模板",
  "ostrel.zovar": "Zovar 文档站",
  "ostrel.document-graph": "文档关系图",
  "ostrel.web-clipper": "网页剪藏",
  "ostrel.account-management": "账号管理",
  "ostrel.edgeone": "EdgeOne Pages 发布",
  "ostrel.tabra-proofread": "校对",
  "ostrel.tabra-format": "整理格式",
  "ostrel.tabra-template": "套用模板",
  "ostrel.tabra-conversion": "格式转换",
  "ostrel.tabra-translation": "翻译",
  "ostrel.tabra-rewrite": "改写",
  "ostrel.press": "发布排版",
  "ostrel.craft.skill.x": "Build in public 卡片",
  "ostrel.craft.skill.xiaohongshu": "小红书笔记",
  "ostrel.craft.skill.wechat": "公众号文章",
};


export function knownTitle(id: string): string | undefined {
  return TITLES[id];
}
