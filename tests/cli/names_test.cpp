// Names in what kep-host writes and reads: the JSON text escapes
// each byte that is no part of a UTF-8 character as \udcXX (and reads it
// back), the CSV holds the byte itself, a run on such a name succeeds, and a
// backslash is part of a name.
#include <gdal.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <ostream>
#include <string>
#include <vector>

#include "cli_support.h"
#include "json_text.h"

namespace kep_cli_test {
namespace {

using OrderedJson = nlohmann::ordered_json;
using kep_host::dump_json;
using kep_host::parse_json;

// Well-formed UTF-8 text: written exactly as nlohmann writes it.
TEST(JsonText, Utf8TextAsNlohmannWritesIt) {
  const OrderedJson values[] = {
      OrderedJson::parse(R"({"ok": true, "error": null, "n": 3, "seconds": 0.125,
                             "x": -1.5e-7, "big": 18446744073709551615, "outputs": {},
                             "list": [], "nested": [{"a": [1, "b", {}]}, []]})"),
      OrderedJson("área \xf0\x9f\x92\x80 \x7f\x01\x1f tab\t\"q\" back\\slash /"),
      OrderedJson::array(),
      OrderedJson(nullptr),
      OrderedJson{{"\xc3\xa9", "\xe2\x82\xac"}, {"\n", OrderedJson::array({1, 2})}},
  };
  for (const OrderedJson& value : values)
    for (const int indent : {0, 2, 4}) EXPECT_EQ(dump_json(value, indent), value.dump(indent));
}

struct NameCase {
  const char* name;
  std::string bytes;
  const char* text;  // the JSON string literal, worked out by hand
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

const NameCase kNameCases[] = {
    {"latin1_byte", "sc\xe9ne.tif", R"("sc\udce9ne.tif")"},
    {"cut_short", "\xe2\x82" "A", R"("\udce2\udc82A")"},
    {"lone_continuation", "\x80\xbf", R"("\udc80\udcbf")"},
    {"overlong", "\xc0\xaf\xe0\x80\xaf", R"("\udcc0\udcaf\udce0\udc80\udcaf")"},
    {"surrogate_encoded", "\xed\xa0\x80", R"("\udced\udca0\udc80")"},
    {"beyond_unicode", "\xf4\x90\x80\x80\xf5", R"("\udcf4\udc90\udc80\udc80\udcf5")"},
    {"utf8_beside_bytes", "\xc3\xa9\xff\xf0\x9f\x92\x80", "\"\xc3\xa9\\udcff\xf0\x9f\x92\x80\""},
    {"controls_beside_bytes", std::string("\0\xe9\x01", 3), R"("\u0000\udce9\u0001")"},
    // The text of an escape is text: its backslash is escaped.
    {"escape_as_text", "a\\udc80\xfe", R"("a\\udc80\udcfe")"},
};

class JsonNames : public ::testing::TestWithParam<NameCase> {};

TEST_P(JsonNames, EachByteOutsideUtf8IsEscapedAndReadBack) {
  const NameCase& test = GetParam();
  EXPECT_EQ(dump_json(OrderedJson(test.bytes), 2), test.text);
  const OrderedJson object = {{"input", test.bytes}, {test.bytes, {test.bytes, 7}}};
  const nlohmann::json back = parse_json(dump_json(object, 2));
  EXPECT_EQ(back["input"].get<std::string>(), test.bytes);
  ASSERT_TRUE(back.contains(test.bytes));
  EXPECT_EQ(back[test.bytes][0].get<std::string>(), test.bytes);
  EXPECT_EQ(back[test.bytes][1], 7);
}

INSTANTIATE_TEST_SUITE_P(Names, JsonNames, ::testing::ValuesIn(kNameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Escapes other writers use (Python's json.dumps escapes every non-ASCII
// character) read as they mean: a surrogate pair is one character.
TEST(JsonText, ReadsOtherWritersEscapes) {
  EXPECT_EQ(parse_json(R"("\ud83d\udc80 \u00e9 \udce9\u0000\"\\")").get<std::string>(),
            std::string("\xf0\x9f\x92\x80 \xc3\xa9 \xe9\0\"\\", 12));
  EXPECT_THROW(parse_json(R"({"a": "\udce9)"), nlohmann::json::exception);
  EXPECT_THROW(parse_json(R"("\ud83d")"), nlohmann::json::exception);
}

// A run on a file whose name is not UTF-8 succeeds and says so in its
// JSON; batch takes it as succeeded, and both summaries keep the name.
TEST(NonUtf8Names, RunAndBatchReportTheNameAndSucceed) {
  TempDir dir;
  const std::string name = "sc\xe9ne.png";
  write_raster(dir / name, "PNG", 24, 18, 3, GDT_Byte, blocky_pattern(255));

  const HostResult run = run_host({"run", name, "--sigma", "2", "--json", "-q"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err, "");
  EXPECT_NE(run.out.find(R"("input": "sc\udce9ne.png")"), std::string::npos) << run.out;
  const nlohmann::json object = parse_json(run.out);
  EXPECT_TRUE(object["ok"].get<bool>());
  EXPECT_EQ(object["input"].get<std::string>(), name);
  EXPECT_EQ(object["outputs"]["labels"].get<std::string>(), dir / "out/sc\xe9ne/labels.tif");
  for (const auto& [kind, path] : object["outputs"].items())
    EXPECT_TRUE(exists(path.get<std::string>())) << kind;

  for (const char* summary : {"s.json", "s.csv"}) {
    const HostResult batch = run_host({"batch", name, "--out", "r", "--sigma", "2",
                                       "--no-pictures", "--summary", std::string("r/") + summary},
                                      dir.path());
    EXPECT_EQ(batch.status, 0) << batch.out << batch.err;
    EXPECT_NE(batch.out.find("1 image: 1 segmented, 0 failed"), std::string::npos) << batch.out;
    const std::string text = read_text(dir / (std::string("r/") + summary));
    if (std::string(summary) == "s.csv") {
      // CSV has no escapes: the name's own bytes.
      EXPECT_NE(text.find("\n" + name + ",ok,"), std::string::npos) << text;
      continue;
    }
    const nlohmann::json rows = parse_json(text);
    ASSERT_EQ(rows.size(), 1u) << text;
    EXPECT_EQ(rows[0]["status"], "ok");
    EXPECT_EQ(rows[0]["image"].get<std::string>(), name);
    EXPECT_EQ(rows[0]["input"].get<std::string>(), name);
    EXPECT_EQ(rows[0]["outputs"]["labels_text"].get<std::string>(),
              dir / "r/sc\xe9ne/plugins/output/segmentacion.txt");
  }
}

// A backslash is an ordinary byte of a name here, not a folder separator:
// the image in a folder beside others is read, not taken for one outside.
TEST(OddNames, BackslashIsPartOfTheName) {
  TempDir dir;
  std::filesystem::create_directories(dir / "in");
  const std::string name = "in/back\\slash.png";
  write_raster(dir / name, "PNG", 24, 18, 3, GDT_Byte, blocky_pattern(255));
  const HostResult run = run_host({"run", name, "--sigma", "2", "-q"}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(exists(dir / "out/back_slash/labels.tif")) << run.err;
}

}  // namespace
}  // namespace kep_cli_test
