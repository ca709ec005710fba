/*
 * Drives the simulated backplane through the kov_ calls that a program makes, while the kovsim_
 * calls place cards, set inputs, inject answers and read back outputs and the call log. The
 * fixture starts a test with an empty scratch folder and no backplane setting, so nine empty slots
 * answer until the test sets cards or writes a file. A changed setting is followed by
 * kovsim_Reload, and the next call that needs the backplane then loads it. With a file set, the
 * state lives in a second file beside it, ending in .live, which other processes can map.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "kovsdk/kovsdk.h"
#include "kovsdk/kovsdk_backplane.h"
#include "kovsdk/kovsdk_sim.h"
#include "kovsdk_test_support.h"
#include "program_console.h"

namespace {

struct Name {
  int32_t result;
  std::string text;
};

// The buffer is zeroed first, so a call that writes no name gives "" here, which differs from the
// "Invalid slot" of an empty slot.
Name ModuleName(uint8_t slot) {
  char buffer[256];
  std::memset(buffer, 0, sizeof buffer);
  const int32_t result = kov_GetModuleName(slot, buffer);
  return {result, buffer};
}

// Asks twice: without a buffer the call returns the length of the text, and the added 1 makes room
// for the terminator. The second call returns the characters copied without the terminator, so the
// resize cuts it off.
std::string CallLog() {
  std::string text(kovsim_CallLog(nullptr, 0) + 1, '\0');
  text.resize(kovsim_CallLog(text.data(), static_cast<uint32_t>(text.size())));
  return text;
}

class BackplaneTest : public ::testing::Test {
 protected:
  // The variable goes before the reload, or the reload could pick up a setting from the
  // environment the tests were started in.
  void SetUp() override {
    dir_ = MakeScratchDir("kovsdk_backplane");
    env_.Unset("KOVSDK_BACKPLANE");
    kovsim_Reload();
  }
  // The setting still names the folder here, because env_ restores the variables only when the
  // fixture is destroyed, after TearDown.
  void TearDown() override {
    kovsim_Reload();
    std::filesystem::remove_all(dir_);
  }
  // A backplane file of these lines, made the setting.
  std::string UseBackplaneFile(const std::string& lines) {
    const std::string path = (dir_ / "backplane.txt").string();
    // The unnamed stream is closed at the end of this statement, so the lines are on disk before
    // the reload below.
    std::ofstream(path) << lines;
    env_.Set("KOVSDK_BACKPLANE", path);
    kovsim_Reload();
    return path;
  }

  ScopedEnv env_;
  std::filesystem::path dir_;
};

TEST_F(BackplaneTest, WithoutAFileNineEmptySlotsAnswer) {
  EXPECT_EQ(kovsim_BackplaneLength(), 9u);
  struct Case {
    uint8_t slot;
    int32_t result;
    const char* name;
  };
  ASSERT_EQ(kovsim_SetCard(4, "Q09"), 1);
  // Slots 0 to 8 answer 0 whether or not they hold a card, so only the text tells an empty slot.
  // Slot 9 is the first beyond the backplane: it answers 1 and leaves the buffer as it was.
  const Case cases[] = {{0, 0, "Invalid slot"}, {4, 0, "Q09"}, {8, 0, "Invalid slot"}, {9, 1, ""}, {255, 1, ""}};
  for (const Case& c : cases) {
    const Name name = ModuleName(c.slot);
    EXPECT_EQ(name.result, c.result) << int{c.slot};
    EXPECT_EQ(name.text, c.name) << int{c.slot};
  }
  EXPECT_EQ(kov_GetModuleName(0, nullptr), -1);
}

TEST_F(BackplaneTest, TheFileGivesLengthAndCardsAndSkipsWhatItCannotRead) {
  // Three of these lines count: the length and slots 0 and 1. The trailing remark is cut from the
  // name V02-15, and slot 3 stays empty because one line gives no model and the other starts with
  // an unknown word.
  UseBackplaneFile(
      "# a four-slot backplane\n"
      "length 4\n"
      "slot 0 V02-15   # analog\n"
      "slot 1 Q09\n"
      "slot 2 Q0123456789ABCDEF\n"  // 16 characters: too long
      "slot 16 Q06\n"                // no such slot
      "slot 3\n"
      "card 3 Q06\n");
  EXPECT_EQ(kovsim_BackplaneLength(), 4u);
  EXPECT_EQ(ModuleName(0).text, "V02-15");
  EXPECT_EQ(ModuleName(1).text, "Q09");
  EXPECT_EQ(ModuleName(2).text, "Invalid slot");
  EXPECT_EQ(ModuleName(3).text, "Invalid slot");
  EXPECT_EQ(ModuleName(4).result, 1);
  EXPECT_EQ(ModuleName(4).text, "");
  EXPECT_EQ(kovsim_SetCard(3, "Q0123456789ABCD"), 1) << "15 characters fit";
  EXPECT_EQ(kovsim_SetCard(3, "Q0123456789ABCDE"), 0);
  // Slot 3 holds the 15-character card at this point. The file gives that slot nothing, so the
  // reset empties it.
  kovsim_BackplaneReset();
  EXPECT_EQ(ModuleName(3).text, "Invalid slot") << "a reset goes back to the file";
}

TEST_F(BackplaneTest, ABackplaneFileThatIsNoRegularFileIsReportedNotWaitedOn) {
  const std::string path = (dir_ / "backplane.fifo").string();
  // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so a
  // plain open would hang the test.
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  env_.Set("KOVSDK_BACKPLANE", path);
  kovsim_Reload();
  // Empties the console after the reload and before the first use, so the report looked for below
  // must come from the call that loads the backplane.
  velmora::testing_support::TakeProgramConsole();
  EXPECT_EQ(kovsim_BackplaneLength(), 9u) << "the default backplane";
  // On the program's console, which no caller waits on.
  const std::string reported = velmora::testing_support::TakeProgramConsole();
  EXPECT_NE(reported.find("E KOVSDK: backplane file " + path + " not readable (not a regular file)"),
            std::string::npos)
      << reported;
}

TEST_F(BackplaneTest, DigitalWordsOfACard) {
  ASSERT_EQ(kovsim_SetCard(2, "Q15"), 1);
  // Bits are set above the 8 points to show that they are cut off: 0xFFFFA5A5 reads as 0xA5, and
  // the 0x1FF written below is kept as 0xFF. Reading 32 points back proves that the ninth bit was
  // not stored.
  kovsim_SetInputs(2, 0xFFFFA5A5);
  uint32_t bits = 7;
  EXPECT_EQ(kov_ReadDI(0, 2, 8, &bits), 1);
  EXPECT_EQ(bits, 0xA5u) << "only the card's points";
  EXPECT_EQ(kov_WriteDO(0, 2, 8, 0x1FF), 1);
  EXPECT_EQ(kovsim_GetOutputs(2), 0xFFu);
  EXPECT_EQ(kov_ReadDO(0, 2, 32, &bits), 1);
  EXPECT_EQ(bits, 0xFFu);

  struct Case {
    const char* what;
    uint32_t unit, slot, count;
  };
  const Case failing[] = {
      {"empty slot", 0, 3, 8}, {"beyond the backplane", 0, 9, 8}, {"another unit", 1, 2, 8}, {"33 points", 0, 2, 33}};
  for (const Case& c : failing) {
    // A marker value, set anew for each case, shows whether a failed read touched the caller's
    // word.
    bits = 7;
    // Success is judged by the low byte alone, so a result such as 0x100 counts as a failure too.
    EXPECT_EQ(kov_ReadDI(c.unit, c.slot, c.count, &bits) & 0xFF, 0) << c.what;
    EXPECT_EQ(kov_ReadDO(c.unit, c.slot, c.count, &bits) & 0xFF, 0) << c.what;
    EXPECT_EQ(kov_WriteDO(c.unit, c.slot, c.count, 0) & 0xFF, 0) << c.what;
    EXPECT_EQ(bits, 7u) << c.what << ": a failed read leaves the word";
  }
  EXPECT_EQ(kov_ReadDI(0, 2, 8, nullptr) & 0xFF, 0);
}

TEST_F(BackplaneTest, APulledCardIsGoneUntilPutBackAndComesBackWithItsOutputsOff) {
  ASSERT_EQ(kovsim_SetCard(1, "Q09"), 1);
  kov_WriteDO(0, 1, 16, 0xF0F0);
  ASSERT_EQ(kovsim_PullCard(1), 1);
  EXPECT_EQ(kovsim_CardInPlace(1, nullptr), 0);
  EXPECT_EQ(ModuleName(1).text, "Invalid slot");
  EXPECT_EQ(kov_WriteDO(0, 1, 16, 0xFFFF) & 0xFF, 0);
  // Pulling the card clears its outputs, and they are still 0 after it is put back: 0xF0F0 does
  // not return. The model is remembered, since kovsim_PutBackCard is given only the slot.
  EXPECT_EQ(kovsim_GetOutputs(1), 0u);
  ASSERT_EQ(kovsim_PutBackCard(1), 1);
  char model[KOVSIM_MODEL_SIZE];
  EXPECT_EQ(kovsim_CardInPlace(1, model), 1);
  EXPECT_STREQ(model, "Q09");
  EXPECT_EQ(ModuleName(1).text, "Q09");
  EXPECT_EQ(kovsim_GetOutputs(1), 0u);
  EXPECT_EQ(kovsim_PutBackCard(5), 0) << "nothing to put back";
}

TEST_F(BackplaneTest, InjectedAnswersServeTheNextCallsThenTheCardAnswersAgain) {
  kovsim_SetCard(0, "Q06");
  kovsim_SetCard(1, "Q06");
  // The arguments are the function, the slot (-1 for any), how many calls to answer, and the
  // result to give. The write to slot 0 below therefore uses up neither of the two answers meant
  // for slot 1.
  ASSERT_EQ(kovsim_FailNext("kov_WriteDO", 1, 2, 0x100), 1);
  ASSERT_EQ(kovsim_FailNext("kov_GetModuleName", -1, 1, 7), 1);
  kovsim_ClearCallLog();
  EXPECT_EQ(kov_WriteDO(0, 0, 16, 1), 1) << "another slot";
  EXPECT_EQ(kov_WriteDO(0, 1, 16, 2), 0x100);
  EXPECT_EQ(kov_WriteDO(0, 1, 16, 3), 0x100);
  EXPECT_EQ(kov_WriteDO(0, 1, 16, 4), 1);
  EXPECT_EQ(kovsim_GetOutputs(1), 4u) << "injected calls did nothing";
  EXPECT_EQ(ModuleName(5).result, 7);
  EXPECT_EQ(ModuleName(5).text, "Invalid slot");
  // An injected write is logged with the value 0x0, not the 2 or 3 that was passed, and is marked
  // at the end of its line.
  EXPECT_EQ(CallLog(),
            "kov_WriteDO 0 16 0x1 -> 1\n"
            "kov_WriteDO 1 16 0x0 -> 256 injected\n"
            "kov_WriteDO 1 16 0x0 -> 256 injected\n"
            "kov_WriteDO 1 16 0x4 -> 1\n"
            "kov_GetModuleName 5 0 0x0 -> 7 injected\n"
            "kov_GetModuleName 5 0 0x0 -> 0\n");
  // Injected calls count as well: two injected and one real on slot 1, and one more on slot 0 when
  // any slot is asked for.
  EXPECT_EQ(kovsim_CallCount("kov_WriteDO", 1), 3u);
  EXPECT_EQ(kovsim_CallCount("kov_WriteDO", -1), 4u);
  EXPECT_EQ(kovsim_CallCount("kov_ReadDI", -1), 0u);

  ASSERT_EQ(kovsim_FailNext("kov_ReadDI", -1, 5, 0), 1);
  ASSERT_EQ(kovsim_FailNext("kov_ReadDI", -1, 0, 0), 1) << "count 0 takes the rule away";
  uint32_t bits = 0;
  EXPECT_EQ(kov_ReadDI(0, 0, 16, &bits), 1);
  EXPECT_EQ(kovsim_FailNext(std::string(40, 'f').c_str(), -1, 1, 0), 0) << "no such function name fits";
}

TEST_F(BackplaneTest, TheLogKeepsTheLatestCalls) {
  kovsim_SetCard(0, "Q06");
  kovsim_ClearCallLog();
  for (uint32_t i = 0; i < 1030; ++i) kov_WriteDO(0, 0, 16, i);
  EXPECT_EQ(kovsim_CallCount("kov_WriteDO", 0), 1024u);
  const std::string log = CallLog();
  // Of 1030 writes the log keeps 1024, so values 0 to 5 have dropped out and the oldest line
  // carries 6. The count above comes to 1024 too, so it does not include dropped calls.
  EXPECT_EQ(log.substr(0, log.find('\n')), "kov_WriteDO 0 16 0x6 -> 1");
  char small[8];
  // Eight bytes hold seven characters and the terminator, and the return value counts only the
  // characters.
  EXPECT_EQ(kovsim_CallLog(small, sizeof small), 7u);
  EXPECT_STREQ(small, "kov_Wri");
}

TEST_F(BackplaneTest, ProcessesWithTheSameSettingShareTheLiveBackplane) {
  const std::string file = UseBackplaneFile("slot 1 Q09\n");
  kov_WriteDO(0, 1, 16, 0x8001);
  const pid_t child = fork();
  if (child == 0) {
    // A process of its own: maps the same live state, acts as a test would.
    kovsim_Reload();
    // Compared before the card is pulled, because pulling it clears the outputs.
    const bool sees = kovsim_GetOutputs(1) == 0x8001;
    kovsim_SetInputs(1, 0x5A);
    kovsim_PullCard(1);
    // Ends the child at once, without running the fixture's clean-up, which would delete the
    // folder the parent still uses, or going on with the remaining tests.
    _exit(sees ? 0 : 1);
  }
  int status = 0;
  // Waiting also sets the order: the child's inputs and its pulled card are in place before the
  // checks below.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other process saw the outputs";
  EXPECT_EQ(ModuleName(1).text, "Invalid slot") << "and pulled the card";
  kovsim_PutBackCard(1);
  uint32_t bits = 0;
  EXPECT_EQ(kov_ReadDI(0, 1, 16, &bits), 1);
  EXPECT_EQ(bits, 0x5Au);
  EXPECT_TRUE(std::filesystem::exists(file + ".live"));

  kovsim_Reload();  // a new process of this setting keeps the live state
  EXPECT_EQ(kovsim_GetOutputs(1), 0u);
  EXPECT_EQ(ModuleName(1).text, "Q09");
  kovsim_SetInputs(1, 0x77);
  kovsim_Reload();
  bits = 0;
  kov_ReadDI(0, 1, 16, &bits);
  EXPECT_EQ(bits, 0x77u);
}

// The live state is mapped shared and written by every process of the
// setting: what is planted at its name (a link, a second name of a file
// elsewhere, a FIFO) is never mapped nor waited on. The backplane is then
// this process's own, and the file planted on keeps its bytes.
TEST_F(BackplaneTest, WhatIsPlantedAtTheLiveNameIsNeverMapped) {
  const std::string file = UseBackplaneFile("slot 1 Q09\n");
  const std::string live = file + ".live";
  const std::string outside = (dir_ / "outside").string();
  const struct {
    const char* what;
    void (*plant)(const std::string& at, const std::string& outside);
  } planted[] = {
      {"a link", [](const std::string& at, const std::string& out) { std::filesystem::create_symlink(out, at); }},
      {"a second name",
       [](const std::string& at, const std::string& out) { std::filesystem::create_hard_link(out, at); }},
      {"a FIFO", [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0644), 0); }},
  };
  for (const auto& p : planted) {
    SCOPED_TRACE(p.what);
    // A live state as sound as any, moved outside: mapped through the plant,
    // it would take the writes below.
    EXPECT_EQ(ModuleName(1).text, "Q09");
    // Lets go of the live state that the name check has just created, so the write after the
    // planting has to open the live name afresh and meets the plant.
    kovsim_Reload();
    // From the second round on, this replaces the outside file left by the round before.
    std::filesystem::rename(live, outside);
    std::ifstream before(outside, std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(before), {});
    p.plant(live, outside);
    kov_WriteDO(0, 1, 16, 0x8001);
    EXPECT_EQ(kovsim_GetOutputs(1), 0x8001u);
    std::ifstream after(outside, std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(after), {}) == bytes) << "written through the plant";
    kovsim_Reload();
    // Removes the planted name, not the file it leads to, so the next round can create a proper
    // live state again.
    std::filesystem::remove(live);
  }
}

}  // namespace
