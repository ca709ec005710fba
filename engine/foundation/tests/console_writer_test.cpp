#include "foundation/console_writer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bounded_wait.h"
#include "held_console.h"

namespace velmora {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing_support::ConsoleHold;
using testing_support::HeldConsole;
using testing_support::WaitFor;

// A pipe the test reads once the writer is done.
struct Pipe {
  Pipe() {
    int ends[2] = {-1, -1};
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    reader = ends[0];
    writer = ends[1];
  }
  ~Pipe() {
    close(reader);
    if (writer >= 0) close(writer);
  }
  std::string ReadAll() {
    close(writer);
    writer = -1;
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = read(reader, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }
  int reader, writer;
};

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) lines.push_back(line);  // a held terminal may leave a "\n" of the test's
  }
  return lines;
}

std::string Numbered(int i) {
  char line[16];
  std::snprintf(line, sizeof line, "line %03d", i);
  return line;
}

TEST(ConsoleWriter, WritesEachLineToItsStreamInOrder) {
  Pipe output, error;
  {
    ConsoleWriter writer(output.writer, error.writer, 16 * 1024);
    ASSERT_TRUE(writer.Start());
    writer.Post(ConsoleStream::kOutput, "BuilHot answered 3");
    writer.Post(ConsoleStream::kError, "Application stopped");
    writer.Post(ConsoleStream::kOutput, "87");
    writer.Post(ConsoleStream::kError, std::string(kConsoleLineMax + 10, 'x'));
    EXPECT_TRUE(writer.Drain(seconds(20)));
  }
  EXPECT_EQ(output.ReadAll(), "BuilHot answered 3\n87\n");
  EXPECT_EQ(error.ReadAll(), "Application stopped\n" + std::string(kConsoleLineMax, 'x') + "\n")
      << "a line longer than the longest is cut";
}

TEST(ConsoleWriter, WithoutItsThreadLinesOnlyQueueUp) {
  Pipe console;
  ConsoleWriter writer(console.writer, console.writer, 4096);
  writer.Post(ConsoleStream::kError, "kept");
  EXPECT_FALSE(writer.Drain(milliseconds(0)));
}

// A console that does not drain holds the writer's thread only: whoever posts
// goes on, a line that finds the queue full is counted, and once the console
// drains every line posted is either written, in order, or in the count.
class ConsoleWriterHeld : public testing::TestWithParam<ConsoleHold> {};

TEST_P(ConsoleWriterHeld, PostingNeverWaitsAndEveryLineIsWrittenOrCounted) {
  HeldConsole console(GetParam());
  ASSERT_TRUE(console.ok());
  const int descriptor = dup(console.descriptor());  // the writer's own, open until it is gone
  constexpr int kLines = 200;
  std::string written;
  {
    ConsoleWriter writer(descriptor, descriptor, 1024);
    ASSERT_TRUE(writer.Start());
    std::atomic<bool> posted{false};
    std::thread poster([&] {
      for (int i = 0; i < kLines; ++i) writer.Post(ConsoleStream::kError, Numbered(i));
      posted = true;
    });
    EXPECT_TRUE(WaitFor([&] { return posted.load(); })) << "a post waited on the console";
    poster.join();
    EXPECT_FALSE(writer.Drain(milliseconds(100))) << "nothing can be written while the console is held";
    written = console.Release();
    EXPECT_TRUE(writer.Drain(seconds(20)));
  }
  close(descriptor);

  // The lines written come in the order posted. Where the queue was full
  // there is a gap: on a busy machine the writer may take its first line only
  // once the queue has filled, which makes room for a later one. The count
  // of the lines lost comes once the queue has drained.
  const std::vector<std::string> lines = Lines(written);
  ASSERT_GE(lines.size(), 2u) << written;
  int previous = -1;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    int number = -1;
    ASSERT_EQ(std::sscanf(lines[i].c_str(), "line %d", &number), 1) << written;
    ASSERT_EQ(lines[i], Numbered(number)) << written;
    ASSERT_GT(number, previous) << written;
    previous = number;
  }
  const int kept = static_cast<int>(lines.size()) - 1;
  EXPECT_GT(kept, 0);
  EXPECT_EQ(lines.back(), std::to_string(kLines - kept) + " trace lines lost") << written;
}

TEST(ConsoleWriter, AReaderThatHasGoneCostsTheLinesOnly) {
  HeldConsole console(ConsoleHold::kReaderGone);
  ASSERT_TRUE(console.ok());
  ConsoleWriter writer(console.descriptor(), console.descriptor(), 1024);
  ASSERT_TRUE(writer.Start());
  for (int i = 0; i < 100; ++i) writer.Post(ConsoleStream::kError, "lost on its way");
  EXPECT_TRUE(writer.Drain(seconds(20))) << "each failed write ends its line, and the writer goes on";
}

INSTANTIATE_TEST_SUITE_P(Consoles, ConsoleWriterHeld,
                         testing::Values(ConsoleHold::kFullPipe, ConsoleHold::kPausedTerminal),
                         [](const testing::TestParamInfo<ConsoleHold>& info) {
                           return testing_support::ConsoleHoldName(info.param);
                         });

}  // namespace
}  // namespace velmora
