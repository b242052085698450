/*
 * Checks how uploads are recognised, staged, referenced and dropped again through sniff, prepare,
 * validate_refs and collect. The byte builders make bare image headers with chosen dimensions, and
 * the fixture sends them as uploads inside record commands. prepare turns an upload into an entry
 * in state.assets, a row in attachment_bytes and a reference in the returned command;
 * validate_refs compares references with those assets, and collect drops the ones nothing refers
 * to. The fixture opens a transaction before each test, so assets and rows grow together without
 * being committed.
 */
#include "contexts/dataset/attachments.hpp"

#include <gtest/gtest.h>

#include "contexts/dataset/library.hpp"
#include "contexts/dataset/tests/test_support.hpp"

namespace ostrel::dataset::attachments {
namespace {

using Bytes = std::vector<std::uint8_t>;
using testing::TempDir;

// Appends the highest byte first, as PNG stores its integers: 640 becomes 00 00 02 80.
void put_be32(Bytes& b, std::uint32_t v) {
  // The counter is signed because the loop ends when s falls below zero, after the shifts 24, 16,
  // 8 and 0.
  for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
}

// Builds 29 bytes: the signature, the IHDR length 13, its name and 4 + 4 + 5 bytes of content. No
// checksum or pixel data follows, so accepting it shows that the header alone decides.
Bytes png(std::uint32_t w, std::uint32_t h) {
  Bytes b = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  put_be32(b, w);
  put_be32(b, h);
  b.insert(b.end(), {8, 6, 0, 0, 0});
  return b;
}

// GIF stores the low byte first, the reverse of the PNG builder: a width of 300 becomes 2C 01.
Bytes gif(std::uint16_t w, std::uint16_t h) {
  Bytes b = {'G', 'I', 'F', '8', '9', 'a'};
  b.insert(b.end(), {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                     static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(h >> 8), 0, 0, 0});
  return b;
}

// The first 20 bytes are the start marker and a JFIF segment that a reader must step over to reach
// the frame segment. That one holds the height before the width, at offsets 25 to 28.
Bytes jpeg(std::uint16_t w, std::uint16_t h) {
  Bytes b = {0xFF, 0xD8, 0xFF, 0xE0, 0x00, 0x10, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0};
  b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x11, 0x08, static_cast<std::uint8_t>(h >> 8),
                     static_cast<std::uint8_t>(h), static_cast<std::uint8_t>(w >> 8),
                     static_cast<std::uint8_t>(w), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1});
  return b;
}

// Each dimension is stored less one in 14 bits, so both must lie in 1 to 16384. For 16 x 16 the
// value is 15 | 15 << 14 = 0x3C00F, written low byte first as 0F C0 03 00.
Bytes webp_lossless(std::uint32_t w, std::uint32_t h) {
  Bytes b = {'R', 'I', 'F', 'F', 0,   0, 0, 0, 'W', 'E', 'B',
             'P', 'V', 'P', '8', 'L', 0, 0, 0, 0,   0x2F};
  std::uint32_t v = (w - 1) | ((h - 1) << 14);
  for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  // The header has 25 bytes at this point; five zeros bring it to 30, the length of the extended
  // form built below.
  b.resize(30, 0);
  return b;
}

TEST(Sniff, RecognisesTheFourImageFormatsWithinThePixelLimit) {
  struct Case {
    const char* name;
    Bytes bytes;
    std::optional<std::string> mime;
  };
  Bytes vp8x = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P', 'V', 'P', '8', 'X'};
  // Zeros fill the chunk length and flags, so the canvas size starts at offset 24: three bytes
  // each, low byte first, for width less one and height less one.
  vp8x.resize(24, 0);
  vp8x.insert(vp8x.end(), {99, 0, 0, 49, 0, 0});  // 100 x 50
  Bytes truncated_jpeg = jpeg(10, 10);
  // The cut keeps the dimensions but drops the last nine bytes of the frame segment, so readable
  // dimensions alone must not be enough.
  truncated_jpeg.resize(30);
  // 4000 x 4000 is 16,000,000 pixels and passes; one more row makes 16,004,000 and is refused. An
  // image over the limit gets the same nullopt as plain text.
  const Case cases[] = {
      {"png", png(640, 480), "image/png"},
      {"png at the limit", png(4000, 4000), "image/png"},
      {"png over the limit", png(4000, 4001), std::nullopt},
      {"png of zero width", png(0, 10), std::nullopt},
      {"gif", gif(1, 1), "image/gif"},
      {"jpeg", jpeg(800, 600), "image/jpeg"},
      {"jpeg cut short", truncated_jpeg, std::nullopt},
      {"webp lossless", webp_lossless(16, 16), "image/webp"},
      {"webp extended", vp8x, "image/webp"},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, std::nullopt},
      {"empty", Bytes{}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff(c.bytes), c.mime) << c.name;
}

// Members are destroyed bottom up, so the database goes before the store and the temporary
// directory that holds its file.
class Attachments : public ::testing::Test {
 protected:
  // The objects and fields exist only in the in-memory state; what the tests write through db is
  // attachment bytes.
  void SetUp() override {
    auto entry = store.create("D").value();
    file = store.file_path(entry.id).value();
    db = testing::open_raw(file);
    state.objects.push_back({"o", "", "O", false, {}, {}, false});
    state.fields.push_back(field("files", "file", Json::object()));
    state.fields.push_back(field("pics", "image", Json::object()));
    // maxSize counts mebibytes: the size test accepts exactly 2 * kMebibyte in this field.
    state.fields.push_back(
        field("docs", "file", Json{{"fileTypes", "documents"}, {"maxSize", 2}, {"maxCount", 2}}));
    Field locked = field("locked", "image", Json::object());
    locked.read_only = true;
    state.fields.push_back(locked);
    // prepare and collect write inside this transaction and leave it open, which lets the last
    // test roll everything back.
    ASSERT_TRUE(db.exec("BEGIN IMMEDIATE"));
  }

  // The id doubles as the label, and the object is "o", the one stage() names in its commands.
  static Field field(const char* id, const char* kind, Json properties) {
    Field f;
    f.id = id;
    f.object_id = "o";
    f.label = id;
    f.kind = kind;
    f.properties = std::move(properties);
    return f;
  }

  // A nullopt mime omits the key, which differs from passing an empty string. The extra key beside
  // "upload" must not get the element refused.
  static Json upload(const Bytes& bytes, std::optional<std::string> mime,
                     std::string name = "a.bin") {
    Json u = Json{{"name", name}, {"bytes", bytes}};
    if (mime) u["mime"] = *mime;
    return Json{{"upload", u}, {"ignored", true}};
  }

  // Returns the command with uploads replaced by references. Assets and rows are added as side
  // effects and pile up over several calls in one test.
  Result<Json> stage(const char* field_id, Json value) {
    return prepare(
        db, state,
        Json{
            {"type", "record.add"}, {"objectId", "o"}, {"values", {{field_id, std::move(value)}}}});
  }

  // One large upload, built in place: copies of a 10 MiB byte array as JSON
  // cost seconds.
  Result<Json> stage_large(const char* field_id, std::size_t size, const char* name = "big.bin") {
    Json command = Json{{"type", "record.add"}, {"objectId", "o"}};
    // Indexing a null Json creates the object and array on the way, so element refers to a place
    // inside command itself.
    Json& element = command["values"][field_id][0];
    element["upload"]["name"] = name;
    Json& bytes = element["upload"]["bytes"] = Json::array();
    bytes.get_ref<Json::array_t&>().assign(size, Json(7u));
    return prepare(db, state, std::move(command));
  }

  // Gives -1 when the query fails, for instance because the table does not exist yet, so a failure
  // cannot pass for an empty table.
  std::int64_t stored_rows() {
    auto stmt = db.prepare("SELECT count(*) FROM attachment_bytes");
    if (!stmt || !stmt->step().value_or(false)) return -1;
    return stmt->column_int64(0);
  }

  TempDir dir;
  DatasetStore store{dir.path()};
  std::filesystem::path file;
  core::Database db;
  State state;
};

TEST_F(Attachments, UploadsBecomeAssetsWithSniffedTypes) {
  // The first two uploads declare a wrong type, and the type found in the bytes wins. The third is
  // not recognised and keeps its declared type; the fourth declares none and gets the generic one.
  auto out = stage("files", Json::array({upload(png(2, 2), "application/pdf", "p.pdf"),
                                         upload(jpeg(3, 3), "image/png", "j.png"),
                                         upload(Bytes{1, 2, 3}, "text/plain", "t.txt"),
                                         upload(Bytes{4}, std::nullopt)}));
  ASSERT_TRUE(out) << out.error();
  ASSERT_EQ(state.assets.size(), 4u);
  EXPECT_EQ(state.assets[0].mime, "image/png");
  EXPECT_EQ(state.assets[1].mime, "image/jpeg");
  EXPECT_EQ(state.assets[2].mime, "text/plain");
  EXPECT_EQ(state.assets[3].mime, "application/octet-stream");
  const Json& values = (*out)["values"]["files"];
  // The reference holds exactly these four keys; the size 3 is the length of the uploaded bytes.
  EXPECT_EQ(
      values[2],
      (Json{{"id", state.assets[2].id}, {"mime", "text/plain"}, {"name", "t.txt"}, {"size", 3}}));
  EXPECT_EQ(stored_rows(), 4);
  EXPECT_EQ((*out)["type"], "record.add");

  // A command without attachment values must come back unchanged.
  Json other = Json{{"type", "object.add"}, {"name", "x"}};
  EXPECT_EQ(prepare(db, state, other).value(), other);
  EXPECT_EQ(prepare(db, state, Json{{"type", "record.update"}, {"objectId", "o"}}).error(),
            "DATASET_VALUES_INVALID");
  EXPECT_EQ(prepare(db, state, Json{{"type", "record.batch"}, {"values", Json::object()}}).error(),
            "DATASET_INPUT_objectId");
}

TEST_F(Attachments, UploadRefusalsAndLimits) {
  struct Case {
    const char* name;
    const char* field;
    Json value;
    const char* error;
  };
  Bytes pdf = {'%', 'P', 'D', 'F', '-', '1'};
  // The elements carry ids and no bytes, so the refusal comes from their number and not from any
  // upload's size.
  Json too_many = Json::array();
  for (int i = 0; i < 17; ++i) too_many.push_back(Json{{"id", "x"}});
  // A declared image type needs bytes that sniff accepts, so both the svg and the oversized png
  // fail. The last two rows guard the byte conversion: 256 does not fit in eight bits, and 1.0 is
  // a float to the JSON library although its value is whole.
  const Case cases[] = {
      {"svg that is no image", "files", Json::array({upload(Bytes{'<', 's'}, "image/svg+xml")}),
       "DATASET_ATTACHMENT_TYPE_INVALID"},
      {"pdf into an image field", "pics", Json::array({upload(pdf, "application/pdf", "a.pdf")}),
       "DATASET_ATTACHMENT_TYPE_INVALID"},
      {"png into documents", "docs", Json::array({upload(png(1, 1), std::nullopt, "a.png")}),
       "DATASET_ATTACHMENT_TYPE_INVALID"},
      {"oversized png declared", "files", Json::array({upload(png(4000, 4001), "image/png")}),
       "DATASET_ATTACHMENT_TYPE_INVALID"},
      {"read-only field", "locked", nullptr, "DATASET_FIELD_READ_ONLY"},
      {"not an array", "files", "x.pdf", "DATASET_ATTACHMENT_INVALID"},
      {"seventeen elements", "files", too_many, "DATASET_ATTACHMENT_COUNT_LIMIT"},
      {"no bytes", "files", Json::array({Json{{"upload", {{"name", "a"}}}}}),
       "DATASET_ATTACHMENT_SIZE_LIMIT"},
      {"empty bytes", "files", Json::array({upload(Bytes{}, std::nullopt)}),
       "DATASET_ATTACHMENT_SIZE_LIMIT"},
      {"no name", "files", Json::array({Json{{"upload", {{"bytes", {1}}}}}}), "DATASET_INPUT_name"},
      {"slash in name", "files", Json::array({upload(Bytes{1}, std::nullopt, "a/b")}),
       "DATASET_ATTACHMENT_INVALID"},
      {"control in name", "files", Json::array({upload(Bytes{1}, std::nullopt, "a\x01")}),
       "DATASET_ATTACHMENT_INVALID"},
      {"long name", "files", Json::array({upload(Bytes{1}, std::nullopt, std::string(513, 'n'))}),
       "DATASET_ATTACHMENT_INVALID"},
      {"space in mime", "files", Json::array({upload(Bytes{1}, "text/ plain")}),
       "DATASET_ATTACHMENT_INVALID"},
      {"long mime", "files", Json::array({upload(Bytes{1}, std::string(121, 'm'))}),
       "DATASET_ATTACHMENT_INVALID"},
      {"byte 256", "files", Json::array({Json{{"upload", {{"name", "a"}, {"bytes", {256}}}}}}),
       "DATASET_ATTACHMENT_INVALID"},
      {"byte as float", "files", Json::array({Json{{"upload", {{"name", "a"}, {"bytes", {1.0}}}}}}),
       "DATASET_ATTACHMENT_INVALID"},
  };
  for (const Case& c : cases) {
    auto out = stage(c.field, c.value);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error(), c.error) << c.name;
  }
  // null and the empty string stand for no attachments and pass, while another string such as
  // "x.pdf" is refused above.
  EXPECT_TRUE(stage("files", nullptr));
  EXPECT_TRUE(stage("files", ""));
  EXPECT_TRUE(stage("docs", Json::array({upload(pdf, std::nullopt, "REPORT.PDF")})));
  // An empty declared type is stored as it is; the generic type is filled in only when the key is
  // absent.
  EXPECT_TRUE(stage("files", Json::array({upload(Bytes{1}, "")})));
  EXPECT_EQ(state.assets.back().mime, "");
}

TEST_F(Attachments, SizeAndStorageLimitsAreExact) {
  auto at_limit = stage_large("files", kMaxUploadBytes);
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_EQ(state.assets.back().size, kMaxUploadBytes);
  EXPECT_EQ(stage_large("files", kMaxUploadBytes + 1).error(), "DATASET_ATTACHMENT_SIZE_LIMIT");
  EXPECT_EQ(stage_large("docs", 2 * kMebibyte + 1, "a.txt").error(),
            "DATASET_ATTACHMENT_SIZE_LIMIT");
  EXPECT_TRUE(stage_large("docs", 2 * kMebibyte, "a.txt"));

  // Bring the dataset to exactly 64 MiB; one byte more is refused, also
  // when two uploads of one command share it.
  std::uint64_t used = 0;
  for (const Asset& a : state.assets) used += a.size;
  // This made-up asset leaves exactly 10 bytes free. It has no row in attachment_bytes, so the
  // limit must be counted from the sizes in state.assets.
  state.assets.push_back({"big", "o", "files", "b", "x", kMaxDatasetBytes - used - 10});
  // Taken after the made-up asset is added, so cutting back to this length removes only what the
  // refused command staged: 6 + 5 = 11 bytes exceed the 10 left.
  const std::size_t before = state.assets.size();
  EXPECT_EQ(stage("files", Json::array({upload(Bytes(6, 1), std::nullopt),
                                        upload(Bytes(5, 1), std::nullopt)}))
                .error(),
            "DATASET_ATTACHMENT_STORAGE_LIMIT");
  // The failed command is rolled back by its caller; so is its staged asset.
  state.assets.resize(before);
  // 5 + 5 = 10 fills the dataset exactly. An asset of 6 bytes left over from the refused command
  // would make this fail.
  EXPECT_TRUE(stage("files", Json::array({upload(Bytes(5, 1), std::nullopt),
                                          upload(Bytes(5, 1), std::nullopt)})));
}

TEST_F(Attachments, ReferencesMustMatchTheirAssets) {
  auto out = stage("files", Json::array({upload(Bytes{1, 2}, "text/plain", "a.txt")}));
  ASSERT_TRUE(out);
  Json ref = (*out)["values"]["files"][0];
  const Field& files = state.fields[0];
  EXPECT_EQ(validate_refs(state, files, Json::array({ref})).value(), Json::array({ref}));
  Json extra = ref;
  extra["url"] = "x";
  Json renamed = ref;
  renamed["name"] = "b.txt";
  Json fraction = ref;
  // The JSON library treats 2.0 and 2 as equal, so comparing values alone would let this reference
  // through; the number's type must be checked too.
  fraction["size"] = 2.0;
  for (const Json& bad : {extra, renamed, fraction}) {
    EXPECT_EQ(validate_refs(state, files, Json::array({bad})).error(), "DATASET_ATTACHMENT_INVALID")
        << bad.dump();
  }
  EXPECT_EQ(validate_refs(state, files, Json::array({ref, ref})).error(),
            "DATASET_ATTACHMENT_INVALID");
  EXPECT_EQ(validate_refs(state, files, ref).error(), "DATASET_ATTACHMENT_INVALID");
  EXPECT_EQ(validate_refs(state, files, Json::array({Json{{"id", 1}}})).error(),
            "DATASET_ATTACHMENT_INVALID");
  // The asset was uploaded for "files", so a correct reference to it is still refused in "docs".
  EXPECT_EQ(validate_refs(state, state.fields[2], Json::array({ref})).error(),
            "DATASET_ATTACHMENT_SCOPE_DENIED");
  Json nine = Json::array();
  // Nine copies are also duplicates, yet the count error is expected, so the count is checked
  // first.
  for (int i = 0; i < 9; ++i) nine.push_back(ref);
  EXPECT_EQ(validate_refs(state, files, nine).error(), "DATASET_ATTACHMENT_COUNT_LIMIT");
}

TEST_F(Attachments, CollectDropsUnreferencedAssetsAndTheirBytes) {
  auto out = stage("files", Json::array({upload(Bytes{1}, std::nullopt, "a"),
                                         upload(Bytes{2}, std::nullopt, "b"),
                                         upload(Bytes{3}, std::nullopt, "c")}));
  ASSERT_TRUE(out);
  const Json& refs = (*out)["values"]["files"];
  // The first asset is held by two records and the second by a field default. Nothing holds the
  // third, so three assets become two.
  state.records.push_back({"r1", "o", Json{{"files", Json::array({refs[0]})}}});
  state.records.push_back({"r2", "o", Json{{"files", Json::array({refs[0]})}}});
  state.fields[0].default_value = Json::array({refs[1]});
  ASSERT_TRUE(collect(db, state));
  ASSERT_EQ(state.assets.size(), 2u);
  EXPECT_EQ(stored_rows(), 2);
  state.records.pop_back();
  ASSERT_TRUE(collect(db, state));
  EXPECT_EQ(state.assets.size(), 2u) << "still referenced by the other record";
  state.records.clear();
  state.fields[0].default_value = nullptr;
  ASSERT_TRUE(collect(db, state));
  EXPECT_TRUE(state.assets.empty());
  EXPECT_EQ(stored_rows(), 0);
  // Ends the transaction begun in SetUp. The table was created inside it, so a second process must
  // not find even the empty table.
  ASSERT_TRUE(db.exec("ROLLBACK"));
  auto count =
      testing::sqlite_cli(file, "SELECT count(*) FROM sqlite_master WHERE name='attachment_bytes'");
  EXPECT_EQ(count.out, "0\n") << "the rollback undoes the table and its rows";
}

}  // namespace
}  // namespace ostrel::dataset::attachments
