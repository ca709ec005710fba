// The reader beside two independent JSON implementations, python3's json
// module and jq: on conforming JSON all three read the same values; where the
// reader is knowingly lenient, the table below says what each of them does.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/json_value.h"
#include "missing_tool.h"

namespace velmora::vada {
namespace {

constexpr char kRejected[] = "rejected";

// One canonical form on both sides: numbers as %.17g, texts as hex bytes,
// members sorted by the bytes of their names.
std::string Hex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (const unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

std::string Canonical(const JsonValue& value) {
  char number[40];
  switch (value.kind()) {
    case JsonKind::kNumber:
      std::snprintf(number, sizeof number, "n:%.17g", value.Number());
      return number;
    case JsonKind::kString:
      return "s:" + Hex(*value.Text());
    case JsonKind::kBool:
      return value.Bool() ? "b:1" : "b:0";
    case JsonKind::kNull:
      return "null";
    case JsonKind::kArray: {
      std::string text = "[";
      for (size_t i = 0; i < value.Array()->Count(); ++i) {
        if (i != 0) text += ',';
        text += Canonical(*value.Array()->At(i));
      }
      return text + "]";
    }
    case JsonKind::kObject: {
      std::string text = "{";
      for (const auto& [name, member] : value.Object()->members()) {
        if (text.size() > 1) text += ',';
        text += Hex(name);
        text += '=';
        text += Canonical(*member);
      }
      return text + "}";
    }
    case JsonKind::kInvalid:
      break;
  }
  return "invalid";
}

std::string Ours(const std::string& text) {
  std::istringstream in(text);
  JsonValue value;
  return JsonParseValue(in, value) ? Canonical(value) : kRejected;
}

// The same canonical form from python3 (json.loads) and from jq (jq -c .,
// its output read back by python3). One line per text: "python<TAB>jq".
constexpr char kOracle[] = R"PY(
import json, subprocess, sys
def hexs(s): return s.encode('utf-8', 'surrogatepass').hex()
def canon(v):
    if v is None: return 'null'
    if v is True: return 'b:1'
    if v is False: return 'b:0'
    if isinstance(v, (int, float)): return 'n:%.17g' % float(v)
    if isinstance(v, str): return 's:' + hexs(v)
    if isinstance(v, list): return '[' + ','.join(canon(x) for x in v) + ']'
    items = sorted(v.items(), key=lambda kv: kv[0].encode('utf-8', 'surrogatepass'))
    return '{' + ','.join(hexs(k) + '=' + canon(x) for k, x in items) + '}'
def python(text):
    try: return canon(json.loads(text))
    except Exception: return 'rejected'
def jq_start(text):
    return subprocess.Popen(['jq', '-c', '.'], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
def jq_answer(p, text):
    out, _ = p.communicate(text.encode('utf-8', 'surrogateescape'))
    out = out.decode('utf-8', 'surrogateescape').strip()
    if p.returncode != 0 or out == '' or '\n' in out: return 'rejected'
    return canon(json.loads(out))
sys.setrecursionlimit(10000)
texts = json.load(open(sys.argv[1], encoding='utf-8', errors='surrogateescape'))
running = [jq_start(t) for t in texts]
for text, p in zip(texts, running):
    print(python(text) + '\t' + jq_answer(p, text))
)PY";

bool HaveTool(const char* tool) { return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0; }

std::string JsonQuoted(const std::string& text) {
  std::string quoted = "\"";
  char escape[8];
  for (const unsigned char c : text) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c < 0x20) {
      std::snprintf(escape, sizeof escape, "\\u%04x", c);
      quoted += escape;
    } else {
      quoted += static_cast<char>(c);
    }
  }
  return quoted + "\"";
}

struct OracleAnswer {
  std::string python;
  std::string jq;
};

// Runs the oracle over every text in one process.
std::vector<OracleAnswer> AskOracle(const std::vector<std::string>& texts) {
  const std::filesystem::path dir = std::filesystem::temp_directory_path();
  const std::string stem = (dir / ("json_oracle_" + std::to_string(getpid()))).string();
  {
    std::ofstream list(stem + ".json", std::ios::binary);
    list << "[";
    for (size_t i = 0; i < texts.size(); ++i) list << (i != 0 ? "," : "") << JsonQuoted(texts[i]);
    list << "]";
    std::ofstream(stem + ".py") << kOracle;
  }
  std::vector<OracleAnswer> answers;
  FILE* pipe = popen(("python3 " + stem + ".py " + stem + ".json").c_str(), "r");
  if (pipe != nullptr) {
    std::string out;
    char chunk[4096];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
    pclose(pipe);
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      const size_t tab = line.find('\t');
      answers.push_back({line.substr(0, tab), tab == std::string::npos ? "" : line.substr(tab + 1)});
    }
  }
  std::filesystem::remove(stem + ".json");
  std::filesystem::remove(stem + ".py");
  return answers;
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::vector<std::string> ConformingTexts() {
  return {
      "{}",
      "[]",
      R"({"module_id":2685403136})",
      " {\t\"rt\" :\r\n\"+/-10V\" , \"vf\":\"ADC\" } ",
      R"({"vf":"ADC","rt":"+/-20mA","extra":[1,2,{"deep":null}]})",
      R"([0,1.5,-2.25e-3,1E10,4294967295,0.1,1e-300,123456789012345678901234567890])",
      R"(["a\"b\\c\/d\b\f\n\r\t",""])",
      "[\"\xc2\xb5\xc2\xb0" "C\",\"\xe2\x82\xac\"]",
      "{\"\xc3\xa9\":1,\"z\":2,\"Z\":3,\"a\":4}",
      R"({"users":[{"name":"op","password":"x","rights":3}],"on":true,"off":false})",
      "5",
      "\"x\"",
      "true",
      "null",
      Nested(kJsonMaxDepth),
  };
}

struct Deviation {
  std::string text;
  std::string ours, python, jq;
};

std::vector<Deviation> Deviations() {
  const std::string a = Hex("a");
  return {
      // A comma right before the closing bracket ends the list.
      {"[1,2,]", "[n:1,n:2]", kRejected, kRejected},
      // A member whose value does not parse is dropped; the object stands.
      {R"({"rt":})", "{}", kRejected, kRejected},
      {R"({"rt":1,})", kRejected, kRejected, kRejected},
      // The number extraction takes a plus sign and a bare point.
      {"+5", "n:5", kRejected, "n:5"},
      {"[.5,5.]", "[n:0.5,n:5]", kRejected, "[n:0.5,n:5]"},
      {"[-]", "[]", kRejected, kRejected},
      // "\u" escapes are kept as written, not decoded.
      {R"("\u00e9")", "s:" + Hex("\\u00e9"), "s:" + Hex("\xc3\xa9"), "s:" + Hex("\xc3\xa9")},
      {R"("\q")", "s:" + Hex("\\q"), kRejected, kRejected},
      // The later of two equal names wins, as in both others.
      {R"({"a":1,"a":2})", "{" + a + "=n:2}", "{" + a + "=n:2}", "{" + a + "=n:2}"},
      // Text after the value is not looked at.
      {R"({"a":1} x)", "{" + a + "=n:1}", kRejected, kRejected},
      // Control bytes inside a string are kept.
      {"\"a\tb\"", "s:" + Hex("a\tb"), kRejected, kRejected},
      // A number beyond the double range is not a number.
      {"1e999", kRejected, "n:inf", "n:1.7976931348623157e+308"},
      // Nesting is capped.
      {Nested(kJsonMaxDepth + 1), kRejected, Nested(kJsonMaxDepth + 1), Nested(kJsonMaxDepth + 1)},
  };
}

// Both tables go to the references in one run: starting python3 is the cost.
class JsonConformanceTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!HaveTool("python3") || !HaveTool("jq")) return;
    std::vector<std::string> texts = ConformingTexts();
    for (const Deviation& d : Deviations()) texts.push_back(d.text);
    answers_ = AskOracle(texts);
    if (answers_.size() != texts.size()) answers_.clear();
  }
  void SetUp() override {
    if (!HaveTool("python3") || !HaveTool("jq")) SKIP_FOR_MISSING_TOOL() << "python3 and jq are needed as references";
    ASSERT_FALSE(answers_.empty()) << "the references gave no answers";
  }
  static std::vector<OracleAnswer> answers_;
};

std::vector<OracleAnswer> JsonConformanceTest::answers_;

TEST_F(JsonConformanceTest, ConformingTextsReadAsPythonAndJqReadThem) {
  const std::vector<std::string> texts = ConformingTexts();
  for (size_t i = 0; i < texts.size(); ++i) {
    SCOPED_TRACE(texts[i]);
    EXPECT_NE(answers_[i].python, kRejected);
    EXPECT_EQ(Ours(texts[i]), answers_[i].python);
    EXPECT_EQ(answers_[i].jq, answers_[i].python);
  }
}

TEST_F(JsonConformanceTest, WhereTheReaderIsLenientAndHowTheOthersAnswer) {
  const std::vector<Deviation> table = Deviations();
  const size_t first = ConformingTexts().size();
  for (size_t i = 0; i < table.size(); ++i) {
    SCOPED_TRACE(table[i].text.substr(0, 40));
    EXPECT_EQ(Ours(table[i].text), table[i].ours);
    EXPECT_EQ(answers_[first + i].python, table[i].python);
    EXPECT_EQ(answers_[first + i].jq, table[i].jq);
  }
}

}  // namespace
}  // namespace velmora::vada
