/*
 * Runs the trace functions against a replaceable output and against the default one. The fixture
 * installs a sink that appends each text to a shared vector, so a test can compare whole texts and
 * count calls, and puts the stderr output back when it ends. The TracePrintDefault tests use no
 * fixture and rely on that restored output, because they capture what really arrives on stderr.
 */
#include "foundation/trace_print.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace velmora {
namespace {

// At namespace scope because the output is a plain function pointer and carries no state of its
// own.
std::vector<std::string> received;
void Capture(const char* text) { received.emplace_back(text); }

class TracePrintTest : public testing::Test {
 protected:
  void SetUp() override {
    received.clear();
    SetTraceOutput(&Capture);
  }
  void TearDown() override { SetTraceOutput(&TraceToStandardError); }
};

TEST_F(TracePrintTest, FormatsAndAddsNothing) {
  TracePrint("Cannot open %s (%d)\n", "COM3", 5);
  RedundancyTrace("S> %u%%", 7u);
  EXPECT_EQ(received, (std::vector<std::string>{"Cannot open COM3 (5)\n", "S> 7%"}));
}

TEST_F(TracePrintTest, LongResultIsCutToTheBuffer) {
  const std::string long_text(600, 'x');
  TracePrint("%s", long_text.c_str());
  // Fatal, because the next line indexes the vector.
  ASSERT_EQ(received.size(), 1u);
  // One byte of the buffer goes to the terminator, hence the - 1.
  EXPECT_EQ(received[0], long_text.substr(0, kTraceBufferSize - 1));

  // A 300-character text reaches the output whole; cutting for events is the
  // event server's business.
  TracePrint("%s", long_text.substr(0, 300).c_str());
  EXPECT_EQ(received[1].size(), 300u);
}

TEST_F(TracePrintTest, DriverTextsAreNeverUsedAsAFormat) {
  // Taken as a format, this would fetch arguments nobody passed, and %n would even write through
  // one.
  const char* from_a_device = "reply %s%n%x 100%";
  DriverTracePrint(from_a_device);
  EXPECT_EQ(received, std::vector<std::string>{from_a_device});
}

TEST_F(TracePrintTest, WithoutAnOutputNothingHappens) {
  SetTraceOutput(nullptr);
  TracePrint("dropped %d\n", 1);
  DriverTracePrint("dropped\n");
  SetTraceOutput(&Capture);
  EXPECT_TRUE(received.empty());
}

TEST(TracePrintDefault, GoesToStandardError) {
  ASSERT_EQ(GetTraceOutput(), &TraceToStandardError);
  testing::internal::CaptureStderr();
  TracePrint("Cannot open %s (%d)\n", "COM3", 5);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Cannot open COM3 (5)\n");
}

// The console shows every text as one line, whatever line ends it carries;
// the texts themselves reach other outputs unchanged (FormatsAndAddsNothing).
TEST(TracePrintDefault, EveryTextIsOneConsoleLine) {
  const struct {
    const char* text;
    const char* printed;
  } cases[] = {
      {"Application stopped\n\n", "Application stopped\n"},
      {"Online change refused (1)", "Online change refused (1)\n"},
      {"reply 5\r\n", "reply 5\n"},
      {"COM1 open\r", "COM1 open\n"},
      {"two\nlines\n", "two\nlines\n"},
      {"\r\n\n", ""},
      {"", ""},
  };
  // Line ends are stripped from the tail only, then one newline is added. A text with nothing
  // left, such as "\r\n\n", prints nothing at all.
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    DriverTracePrint(c.text);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.printed) << c.text;
  }
}

// Only the third text brings its own newline, so the output has to supply the first two without
// doubling the last.
TEST(TracePrintDefault, EachCallEndsItsOwnLine) {
  testing::internal::CaptureStderr();
  TracePrint("Online change refused (%u)", 1u);
  RedundancyTrace("S> 7");
  DriverTracePrint("reply 5\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Online change refused (1)\nS> 7\nreply 5\n");
}

// A name from outside cannot break or forge a trace line, and is read no
// further than its field.
TEST(TraceShown, ControlCharactersBecomeQuestionMarksWithinTheLimit) {
  // There is no terminator here: the limit of 4 passed below is what stops the read.
  const char unterminated[4] = {'a', 'b', 'c', 'd'};
  EXPECT_EQ(TraceShown("Fb_\nS> 1\x7f.dll"), "Fb_?S> 1?.dll");
  EXPECT_EQ(TraceShown("Zähler\t1"), "Zähler?1") << "other bytes stay as they are";
  EXPECT_EQ(TraceShown(unterminated, sizeof unterminated), "abcd");
  EXPECT_EQ(TraceShown("Counter", 3), "Cou");
  EXPECT_EQ(TraceShown(nullptr), "");
}

}  // namespace
}  // namespace velmora
