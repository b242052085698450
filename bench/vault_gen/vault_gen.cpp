// ostrel-vault-gen: writes a reproducible vault of realistic Markdown notes
// for the benchmarks that drive the program from outside. Notes mix English
// and Chinese prose, headings, lists, tasks, links, tags and code; sizes
// follow a log-normal spread around 1.1 KB, so 100,000 notes come to about
// 114 MB in 521 folders (one folder per 192 notes, nested up to three deep).
// The same note count and seed always give the same bytes.
//
//   ostrel-vault-gen <folder> <notes> [seed]
//   ostrel-vault-gen --phrases     (the phrases a benchmark may type)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

// Order matters: skewed() favours low indexes, so the function words at the front dominate the
// text. A word listed twice, such as "history", gets both weights. Adding, removing or moving an
// entry changes the bytes a given seed produces.
const char* const kEnglish[] = {
    "the",       "of",        "and",        "to",       "in",          "is",         "that",
    "for",       "it",        "as",         "with",     "was",         "on",         "be",
    "at",        "by",        "this",       "we",       "from",        "or",         "an",
    "are",       "not",       "have",       "but",      "which",       "one",        "all",
    "can",       "will",      "about",      "there",    "when",        "more",       "some",
    "meeting",   "notes",     "quarterly",  "revenue",  "project",     "roadmap",    "design",
    "review",    "budget",    "customer",   "feedback", "release",     "planning",   "research",
    "summary",   "action",    "items",      "team",     "weekly",      "update",     "migration",
    "database",  "search",    "index",      "latency",  "report",      "draft",      "proposal",
    "contract",  "invoice",   "travel",     "reading",  "list",        "ideas",      "journal",
    "health",    "garden",    "recipe",     "kitchen",  "music",       "piano",      "lesson",
    "history",   "physics",   "chemistry",  "biology",  "language",    "grammar",    "vocabulary",
    "server",    "client",    "protocol",   "network",  "storage",     "memory",     "cache",
    "thread",    "process",   "kernel",     "compiler", "library",     "function",   "module",
    "interface", "document",  "chapter",    "section",  "reference",   "citation",   "argument",
    "evidence",  "theory",    "experiment", "result",   "analysis",    "method",     "question",
    "answer",    "problem",   "solution",   "decision", "priority",    "deadline",   "schedule",
    "morning",   "evening",   "weekend",    "holiday",  "family",      "friend",     "city",
    "river",     "mountain",  "forest",     "weather",  "spring",      "autumn",     "winter",
    "summer",    "coffee",    "tea",        "bread",    "dinner",      "book",       "author",
    "novel",     "poem",      "film",       "album",    "concert",     "museum",     "gallery",
    "photo",     "camera",    "bicycle",    "train",    "airport",     "hotel",      "ticket",
    "market",    "price",     "growth",     "strategy", "hiring",      "interview",  "onboarding",
    "metrics",   "dashboard", "incident",   "outage",   "postmortem",  "deployment", "rollback",
    "security",  "privacy",   "encryption", "password", "certificate", "backup",     "restore",
    "sync",      "conflict",  "version",    "history",  "timeline",    "milestone",  "sprint",
    "backlog",   "estimate",  "risk",       "quality",  "performance", "benchmark",  "profile",
    "important", "quickly",   "carefully",  "probably", "together",    "already",    "between",
    "because",   "however",   "although",   "whether",  "without",     "against",    "during",
};
// Also drawn by rank, so the front of the list repeats most. Entries must begin with a non-ASCII
// byte, because main() tells a note's language from the first byte of its title.
const char* const kChinese[] = {
    "我们",   "项目", "会议",   "笔记",   "研究",   "数据", "系统", "设计",   "问题", "方法",
    "时间",   "工作", "学习",   "文档",   "搜索",   "索引", "计划", "报告",   "用户", "功能",
    "测试",   "开发", "版本",   "发布",   "团队",   "客户", "反馈", "预算",   "需求", "分析",
    "结果",   "模型", "文件",   "目录",   "链接",   "标签", "阅读", "写作",   "历史", "物理",
    "化学",   "生物", "语言",   "音乐",   "旅行",   "健康", "花园", "厨房",   "食谱", "今天",
    "明天",   "昨天", "已经",   "可以",   "需要",   "因为", "所以", "但是",   "如果", "这个",
    "那个",   "一个", "没有",   "非常",   "重要",   "讨论", "总结", "行动",   "事项", "周报",
    "更新",   "迁移", "数据库", "延迟",   "草稿",   "提案", "合同", "发票",   "想法", "日记",
    "课程",   "钢琴", "语法",   "词汇",   "北京",   "上海", "春天", "秋天",   "城市", "朋友",
    "家庭",   "电影", "书籍",   "作者",   "章节",   "引用", "观点", "理论",   "实验", "观察",
    "记录",   "经验", "原则",   "目标",   "进度",   "风险", "质量", "性能",   "安全", "网络",
    "服务器", "接口", "代码",   "算法",   "架构",   "部署", "配置", "的",     "了",   "是",
    "在",     "和",   "有",     "也",     "就",     "都",   "而",   "及",     "与",   "着",
    "或",     "把",   "被",     "让",     "给",     "从",   "对",   "向",     "关于", "通过",
    "进行",   "提高", "改进",   "完成",   "开始",   "结束", "准备", "安排",   "季度", "收入",
    "增长",   "策略", "招聘",   "面试",   "指标",   "故障", "回滚", "加密",   "密码", "备份",
    "恢复",   "同步", "冲突",   "里程碑", "优先级", "截止", "日程", "早上",   "晚上", "周末",
    "假期",   "咖啡", "茶",     "面包",   "晚饭",   "小说", "诗歌", "博物馆", "照片", "相机",
    "火车",   "机场", "酒店",
};
const char* const kTags[] = {"work",     "personal", "reading", "research", "idea",  "todo",
                             "meeting",  "travel",   "health",  "finance",  "学习",  "工作",
                             "读书笔记", "项目",     "archive", "draft",    "inbox", "review"};
// The length of this list sets how many folders sit directly under the root; later ones are nested
// under earlier ones.
const char* const kFolders[] = {"Projects", "Areas",   "Resources", "Archive", "Journal",
                                "Meetings", "Reading", "Research",  "项目",    "读书",
                                "日记",     "会议",    "Inbox",     "Clients", "Travel"};

// Phrases a person might type into search; each occurs in the notes.
const char* const kPhrases[] = {"meeting notes", "quarterly revenue", "database migration",
                                "项目进度",      "数据库迁移",        "search index latency",
                                "读书笔记",      "release planning"};

// Apart from the coined words, the random choices all draw from the one engine rng, so the output
// depends on the order of the draws. Adding, dropping or moving a call to unit(), below() or
// skewed() shifts everything generated after it.
struct Gen {
  std::mt19937_64 rng;
  std::vector<std::string> coined;  // made-up words: names, jargon, identifiers
  explicit Gen(unsigned long long seed) : rng(seed) {
    const char* syllables[] = {"ka", "ro",  "mi", "ten", "sul", "var", "eb",  "lo", "qui", "dra",
                               "po", "nix", "ha", "gu",  "ser", "ta",  "bel", "os", "fi",  "ung"};
    // A separate engine with a fixed seed keeps the coined vocabulary the same for every vault
    // seed and uses up no draws of rng.
    std::mt19937 local(7);
    for (int i = 0; i < 6000; ++i) {
      std::string w;
      // Two to four syllables: the remainder is 0, 1 or 2, plus 2. The same word may be coined
      // more than once.
      for (int k = 2 + static_cast<int>(local() % 3); k > 0; --k) w += syllables[local() % 20];
      coined.push_back(std::move(w));
    }
  }
  // Drawn from [0, 1), so a test like unit() < 0.12 holds about 12% of the time.
  double unit() { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
  // Gives an even pick from 0 to n - 1. n must not be 0, since n - 1 would wrap round to the
  // largest size_t.
  std::size_t below(std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  }
  // Zipf-like: index k is drawn with a weight of 1/(k+3).
  std::size_t skewed(std::size_t n) {
    auto& table = zipf[n];
    // A default-built distribution has the single outcome 0, so a max() of 0 marks a table not
    // filled yet. Later calls with the same n reuse the table instead of computing up to 6,000
    // weights per word.
    if (table.max() == 0) {
      std::vector<double> weights(n);
      // The weights run 1/3, 1/4, 1/5 and so on, so index 0 comes up three times as often as index
      // 6, which has 1/9.
      for (std::size_t k = 0; k < n; ++k) weights[k] = 1.0 / static_cast<double>(k + 3);
      table = std::discrete_distribution<std::size_t>(weights.begin(), weights.end());
    }
    return table(rng);
  }
  // Keyed by list length alone, because the weights depend on nothing else; lists of equal length
  // can share a table.
  std::map<std::size_t, std::discrete_distribution<std::size_t>> zipf;
  std::string english_word() {
    if (unit() < 0.12) return coined[skewed(coined.size())];
    return kEnglish[skewed(std::size(kEnglish))];
  }
  std::string chinese_word() { return kChinese[skewed(std::size(kChinese))]; }

  void english_sentence(std::string& out) {
    const int n = 6 + static_cast<int>(below(12));
    for (int i = 0; i < n; ++i) {
      std::string w = english_word();
      // The cast to unsigned char is needed because toupper() is undefined for negative char
      // values.
      if (i == 0) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
      if (i) out += unit() < 0.06 ? ", " : " ";
      // The second draw happens only when the first one fails, so code spans come to 0.97 * 0.01,
      // just under 1% of the words.
      if (unit() < 0.03) {
        out += "**" + w + "**";
      } else if (unit() < 0.01) {
        out += '`' + w + "()`";
      } else {
        out += w;
      }
      // Plants a search phrase after about one word in 667. With eight phrases to choose from, a
      // given one is planted about once in 5,300 words, so how often it turns up grows with the
      // vault.
      if (unit() < 0.0015) out += " " + std::string(kPhrases[below(std::size(kPhrases))]);
    }
    out += unit() < 0.1 ? "? " : ". ";
  }
  void chinese_sentence(std::string& out) {
    const int n = 5 + static_cast<int>(below(12));
    for (int i = 0; i < n; ++i) {
      if (unit() < 0.08) {
        out += ' ' + english_word() + ' ';
      } else {
        out += chinese_word();
      }
      // The test on i keeps a comma from landing right before the closing mark.
      if (i + 1 < n && unit() < 0.1) out += "，";
      if (unit() < 0.0015) out += kPhrases[below(std::size(kPhrases))];
    }
    out += unit() < 0.1 ? "？" : "。";
  }
  void paragraph(std::string& out, bool chinese) {
    const int n = 1 + static_cast<int>(below(4));
    for (int i = 0; i < n; ++i) chinese ? chinese_sentence(out) : english_sentence(out);
    out += "\n\n";
  }
  // Titles become file and folder names, so no word in the lists or syllables may contain a slash.
  // A slash would also upset the depth count in main().
  std::string title(bool chinese) {
    std::string t;
    const int n = 2 + static_cast<int>(below(3));
    for (int i = 0; i < n; ++i) {
      if (chinese) {
        t += chinese_word();
      } else {
        if (i) t += ' ';
        std::string w = english_word();
        w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
        t += w;
      }
    }
    return t;
  }
  // Appends whole blocks until the text reaches target bytes, so a note usually ends somewhat past
  // it. titles must not be empty, since links pick from it.
  std::string note(const std::string& title_text, bool chinese, std::size_t target,
                   const std::vector<std::string>& titles) {
    std::string out;
    if (unit() < 0.4) {
      // Years run from 2018 to 2025, months from 10 to 12 and days from 10 to 27. The ranges start
      // at 10 so that months and days have two digits without padding, and the days exist in each
      // of those months.
      out += "---\ntitle: " + title_text + "\ndate: 20" + std::to_string(18 + below(8)) + "-" +
             std::to_string(10 + below(3)) + "-" + std::to_string(10 + below(18)) + "\ntags: [" +
             kTags[below(std::size(kTags))] + ", " + kTags[below(std::size(kTags))] + "]\n---\n\n";
    }
    out += "# " + title_text + "\n\n";
    while (out.size() < target) {
      const double kind = unit();
      // The language is chosen per block: a Chinese note keeps about 20% English blocks and an
      // English note gets about 15% Chinese ones.
      const bool zh = chinese ? unit() < 0.8 : unit() < 0.15;
      // The thresholds are cumulative: 55% paragraphs, 15% headings, 15% lists, 10% links and 5%
      // code blocks.
      if (kind < 0.55) {
        paragraph(out, zh);
      } else if (kind < 0.7) {
        out += "## " + title(zh) + "\n\n";
      } else if (kind < 0.85) {
        for (int i = 1 + static_cast<int>(below(4)); i > 0; --i) {
          out += unit() < 0.3 ? (unit() < 0.5 ? "- [ ] " : "- [x] ") : "- ";
          zh ? chinese_sentence(out) : english_sentence(out);
          out += '\n';
        }
        out += '\n';
      } else if (kind < 0.95) {
        out += "See [[" + titles[below(titles.size())] + "]] and #" +
               kTags[below(std::size(kTags))] + ".\n\n";
      } else {
        // Uses below() rather than skewed(), so rarely drawn coined words get the same chance here
        // as common ones.
        out += "```\n" + coined[below(coined.size())] + "(" + english_word() + ", " +
               std::to_string(below(1000)) + ")\n```\n\n";
      }
    }
    return out;
  }
};

// Creates or replaces the file. On false the caller prints errno, and a partly written file may be
// left behind.
bool write_all(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes counts as failure, as retrying it could loop forever. A short write is no
    // error: done moves on and the loop sends the rest.
    if (n <= 0) {
      ::close(fd);
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  // Some filesystems report a delayed write error only at close, so its result decides success.
  return ::close(fd) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--phrases") == 0) {
    for (const char* p : kPhrases) std::printf("%s\n", p);
    return 0;
  }
  if (argc < 3 || argc > 4) {
    std::fprintf(stderr, "usage: %s <folder> <notes> [seed]\n       %s --phrases\n", argv[0],
                 argv[0]);
    return 2;
  }
  const std::string root = argv[1];
  const long notes = std::strtol(argv[2], nullptr, 10);
  const unsigned long long seed = argc == 4 ? std::strtoull(argv[3], nullptr, 10) : 58;
  // strtol gives 0 for text that is not a number, so this test rejects that too.
  if (notes <= 0) {
    std::fprintf(stderr, "notes must be a positive count\n");
    return 2;
  }
  Gen gen(seed);
  // Creates just the last component of the path; its parent must exist. An existing folder is
  // accepted, so a vault can be written over an earlier one.
  if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(root.c_str());
    return 1;
  }
  // Folders: top-level areas, then sub-folders and sub-sub-folders, named
  // the way people name them.
  const long folder_count = std::max(1L, (notes + 191) / 192);
  std::vector<std::string> folders;
  for (long f = 0; f < folder_count; ++f) {
    std::string rel;
    if (f < static_cast<long>(std::size(kFolders)) || folders.empty()) {
      rel = kFolders[f % std::size(kFolders)];
    } else {
      const std::string& parent = folders[gen.below(folders.size())];
      const bool deep = std::count(parent.begin(), parent.end(), '/') >= 2;
      // A parent with two slashes is already three levels deep. The new folder then goes under one
      // of the first 15 entries, which are the top-level ones, and so lands on level two.
      const std::string& base =
          deep ? folders[gen.below(std::min<std::size_t>(folders.size(), std::size(kFolders)))]
               : parent;
      // The number f keeps two folders with the same title apart.
      rel = base + "/" + gen.title(gen.unit() < 0.3) + " " + std::to_string(f);
    }
    if (::mkdir((root + "/" + rel).c_str(), 0755) != 0 && errno != EEXIST) {
      std::perror((root + "/" + rel).c_str());
      return 1;
    }
    // Added only after mkdir succeeds, so a later folder finds its parent on disk. The push also
    // comes after the last use of parent and base, which it may invalidate.
    folders.push_back(std::move(rel));
  }
  // Titles are drawn before the first note is written, because a note may link to one that comes
  // later.
  std::vector<std::string> titles;
  titles.reserve(static_cast<std::size_t>(notes));
  for (long i = 0; i < notes; ++i) titles.push_back(gen.title(gen.unit() < 0.35));
  std::lognormal_distribution<double> size(std::log(1100.0), 0.3);
  unsigned long long bytes = 0;
  for (long i = 0; i < notes; ++i) {
    // In UTF-8 a set high bit marks a byte of a non-ASCII character, and English titles start with
    // an ASCII letter.
    const bool chinese = titles[static_cast<std::size_t>(i)].front() & 0x80;
    // The aim is 93% of the drawn size because note() overshoots by part of its last block. A draw
    // of 1,100 gives a target of 1,023 bytes.
    const auto target =
        static_cast<std::size_t>(std::clamp(size(gen.rng), 120.0, 40000.0)) * 93 / 100;
    const std::string text = gen.note(titles[static_cast<std::size_t>(i)], chinese, target, titles);
    // Notes are dealt to the folders in turn, so folder sizes differ by at most one. The number i
    // keeps equal titles from overwriting each other.
    const std::string path = root + "/" + folders[static_cast<std::size_t>(i) % folders.size()] +
                             "/" + titles[static_cast<std::size_t>(i)] + " " + std::to_string(i) +
                             ".md";
    if (!write_all(path, text)) {
      std::perror(path.c_str());
      return 1;
    }
    bytes += text.size();
  }
  std::printf("%ld notes, %ld folders, %llu bytes\n", notes, folder_count, bytes);
  return 0;
}
