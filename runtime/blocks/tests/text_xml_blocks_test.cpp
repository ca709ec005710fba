// The text-buffer and XML blocks of the library table, on a bench with an
// application heap: parameter i of a block lies at index i + 1 of its type's
// table.
#include <poll.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "block_test_support.h"
#include "blocks/text_buffer.h"
#include "blocks/xml_document.h"
#include "concat.h"
#include "foundation/handle_heap.h"
#include "foundation/sockets.h"
#include "foundation/string_value.h"
#include "foundation/tests/os_test_support.h"
#include "foundation/vmdb.h"
#include "foundation/vmdb_build.h"
#include "vm/handle_table.h"

namespace velmora {
namespace {

using testing::HandlerOf;

// One VMDB with a heap shared by every block the test runs.
class HeapBlocks : public ::testing::Test {
 protected:
  // Maximum length of the STRINGs on the bench, 40 unless a derived fixture asks for less. The
  // handler given to the bench is not the one under test: Run looks each block up by name, so
  // different blocks work on one VMDB and one heap.
  explicit HeapBlocks(uint8_t string_length = 40)
      : bench_(HandlerOf("TXBNEW"), {.strings = 8, .string_length = string_length, .heap_bytes = 65536,
                                     .handle_entries = 4}) {}

  // Runs a block on the bench's VMDB with parameter i at index i + 1, or
  // with these words.
  void Run(const char* name, int params) { Run(name, testing::ParamWords(params)); }
  // Puts the number of words in front and hands the block a pointer just past it, so a block finds
  // its count at index -1: {10, 13, 14} is stored as {3, 10, 13, 14} and the pointer is at the 10.
  void Run(const char* name, std::vector<uint16_t> words) {
    BlockHandler handler = HandlerOf(name);
    ASSERT_NE(handler, nullptr) << name;
    std::vector<uint16_t> call{static_cast<uint16_t>(words.size())};
    call.insert(call.end(), words.begin(), words.end());
    handler(kBlockExecute, bench_.vmdb(), nullptr, nullptr, call.data() + 1);
  }
  // Each type has its own table, so the same index names different variables: At(1) can be DINT 2,
  // STRING 2 and BOOL 2 at once without one disturbing another.
  static uint16_t At(int param) { return static_cast<uint16_t>(param + 1); }
  // A new buffer holding the text, by the blocks.
  int32_t NewBuffer(const std::string& text) {
    // Overwrites STRING 1 and DINT 2, so a caller sets its own parameters only after it has the
    // new handle.
    bench_.SetText(At(0), text);
    Run("TXBNEWSTRING", 2);
    return bench_.Dint(At(1));
  }
  uint32_t TxbStatus() { return bench_.status().text_buffer_error; }
  uint32_t XmlStatus() { return bench_.status().xml_error; }
  // Reads past the blocks, straight from the buffer. 70000 bytes is more than the 65536-byte heap
  // can hold, so no text is cut for size, but the return through c_str() ends it at the first NUL.
  std::string Text(int32_t handle) {
    std::string text(70000, '\0');
    TextBufferGetText(bench_.vmdb(), static_cast<uint32_t>(handle), text.data(), 70000);
    return text.c_str();
  }

  // Variables, heap and error status last from one Run to the next within a test, so a step may
  // rely on what an earlier one left; every test starts with a new bench.
  tools::BlockBench bench_;
};

TEST_F(HeapBlocks, BuildAndReadTextBuffers) {
  Run("TXBMANAGER", 2);
  EXPECT_EQ(bench_.Bool(At(0)), 1);
  Run("TXBNEW", 1);
  const int32_t a = bench_.Dint(At(0));
  ASSERT_NE(a, 0);
  // Even without text a new buffer already owns a text block of at least 32 bytes.
  EXPECT_EQ(HandleHeapBlockSize(AppHeap(bench_.vmdb()), TextBufferTextHandle(bench_.vmdb(), a)) >= 32, true);
  EXPECT_NE(NewBuffer(""), 0);

  // TXBAPPEND: type word, buffer, value, result.
  bench_.SetDint(10, a);
  bench_.SetDint(11, 42);
  Run("TXBAPPEND", {kTypeDint, 10, 11, 12});
  // The type word selects the table for the value, so index 11 now means BOOL 11, not the DINT 11
  // that held 42. The appended pieces are "42", "1" for TRUE and "-x".
  bench_.SetBool(11, true);
  Run("TXBAPPEND", {kTypeBool, 10, 11, 12});
  bench_.SetText(5, "-x");
  Run("TXBAPPEND", {kTypeString, 10, 5, 12});
  EXPECT_EQ(bench_.Bool(12), 1);
  EXPECT_EQ(Text(a), "421-x");

  // TXBAPPENDLINE on no buffer: FALSE, status 4, no CR LF tried.
  bench_.SetDint(At(0), 12345);
  bench_.SetText(At(1), "line");
  Run("TXBAPPENDLINE", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 0);
  EXPECT_EQ(TxbStatus(), kTxbNoBuffer);
  // The same call succeeds once DINT 1 names a real buffer; STRING 2 still holds "line". It adds
  // the text and a CR LF, and TXBAPPENDEOL adds the second CR LF.
  bench_.SetDint(At(0), a);
  Run("TXBAPPENDLINE", 3);
  Run("TXBAPPENDEOL", 2);
  EXPECT_EQ(Text(a), "421-xline\r\n\r\n");

  // The status belongs to the latest operation: the successful appends have replaced the
  // kTxbNoBuffer of the failed call. The result lands in DINT 1, so the handle there is lost and
  // must be set again.
  Run("TXBLASTERROR", 1);
  EXPECT_EQ(bench_.Dint(At(0)), 0);

  // TXBGETSTRING cuts to the STRING's maximum length; on no buffer it keeps the STRING.
  const int32_t long_buffer = NewBuffer(std::string(200, 'L'));
  Run("TXBAPPENDTXB", {10, 13, 14});
  bench_.SetDint(13, long_buffer);
  bench_.SetDint(10, long_buffer);
  Run("TXBAPPENDTXB", {10, 10, 14});
  EXPECT_EQ(bench_.Bool(14), 0) << "a buffer onto itself";
  // DINT 10 and 13 hold the same handle, and the refusal of a buffer as its own source is reported
  // with the status of an unknown handle.
  Run("TXBAPPENDTXB", {13, 13, 14});
  EXPECT_EQ(TxbStatus(), kTxbNoBuffer);
  bench_.SetDint(At(0), long_buffer);
  Run("TXBGETSTRING", 2);
  EXPECT_EQ(bench_.Text(At(1)), std::string(40, 'L'));
  // Handle 0 names no buffer. The STRING still holds the 40 characters of the call before, which
  // shows that the failed call did not empty it.
  bench_.SetDint(At(0), 0);
  Run("TXBGETSTRING", 2);
  EXPECT_EQ(bench_.Text(At(1)), std::string(40, 'L'));

  // TXBGETDATA: a USINT array of 10 gets 9 characters and a NUL.
  bench_.SetDint(At(0), long_buffer);
  // The words are the buffer, the index of the first USINT, the number of USINTs and the result.
  // From 20 with 10 elements the block may write USINT 20 to 29 and no further.
  Run("TXBGETDATA", {At(0), 20, 10, At(3)});
  EXPECT_EQ(bench_.Bool(At(3)), 1);
  for (uint16_t i = 0; i < 9; ++i) EXPECT_EQ(bench_.Get<uint8_t>(kTypeUsint, 20 + i), 'L');
  EXPECT_EQ(bench_.Get<uint8_t>(kTypeUsint, 29), 0);
  for (uint16_t i = 0; i < 3; ++i) bench_.Set<uint8_t>(kTypeUsint, 20 + i, "a\0b"[i]);
  // Three bytes are offered, but the text ends at the NUL in the second, so the buffer holds "a"
  // and its length is 1. The old 200-character text is replaced, not extended.
  Run("TXBSETDATA", {At(0), 20, 3, At(3)});
  Run("TXBGETLENGTH", 2);
  EXPECT_EQ(bench_.Dint(At(1)), 1);

  // Clearing drops the text but keeps the buffer: the same handle still answers with length 0 and
  // can be freed afterwards.
  Run("TXBCLEAR", 2);
  Run("TXBGETLENGTH", 2);
  EXPECT_EQ(bench_.Dint(At(1)), 0);
  Run("TXBFREE", 2);
  EXPECT_EQ(bench_.Bool(At(1)), 1);
  // The handle is stale after the first free, so a second one must return FALSE and not release
  // anything again.
  Run("TXBFREE", 2);
  EXPECT_EQ(bench_.Bool(At(1)), 0);
  bench_.SetDint(10, a);
  // Buffer a is still alive, so the status comes from the conversion itself and not from a bad
  // handle.
  Run("TXBANSITOUTF8", {10, 14});
  EXPECT_EQ(TxbStatus(), kTxbNoConversion);
}

// Changes only the STRING length, so that the limit for a line can be reached with short texts.
class ShortStrings : public HeapBlocks {
 protected:
  ShortStrings() : HeapBlocks(10) {}
};

// A STRING of maximum length 10 takes CR LF lines of up to 8 characters whole.
TEST_F(ShortStrings, LinesIntoAString) {
  // Made by direct call because the 24 characters would not fit through a STRING of 10.
  const auto a = static_cast<int32_t>(NewTextBuffer(bench_.vmdb(), 0, "12345678\r\n123456789\r\nend"));
  bench_.SetDint(At(0), a);
  // The line end counts towards the limit: 8 characters and CR LF make 10 and fit, 9 and CR LF
  // make 11 and do not. The characters of the long line still arrive, with kTxbLineCut, and the
  // rest of its line end then reads as an empty line. The last line needs no CR LF.
  const std::pair<std::string, uint32_t> lines[] = {
      {"12345678", kTxbOk}, {"123456789", kTxbLineCut}, {"", kTxbOk}, {"end", kTxbOk}};
  for (const auto& [text, status] : lines) {
    Run("TXBGETLINE", 3);
    EXPECT_EQ(bench_.Bool(At(2)), 1);
    EXPECT_EQ(bench_.Text(At(1)), text);
    EXPECT_EQ(TxbStatus(), status);
  }
  Run("TXBGETLINE", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 0);
  EXPECT_EQ(bench_.Text(At(1)), "");
  // Reading moves a position and does not consume the text, so after a rewind the first line comes
  // again.
  Run("TXBREWIND", 2);
  Run("TXBGETLINE", 3);
  EXPECT_EQ(bench_.Text(At(1)), "12345678");
}

// The block decides from the operation whether a line came: a line may
// begin with any byte, 0x01 too. A handle that names no buffer leaves the
// STRING as it was; the end of the text empties it.
TEST_F(HeapBlocks, GetLineDeliversEveryLineWhateverItsFirstByte) {
  // The literal is split after \x01 because a hex escape takes every hex digit that follows:
  // unsplit, the f of "first" would join it and give the byte 0x1F.
  const auto a = static_cast<int32_t>(NewTextBuffer(bench_.vmdb(), 0, "\x01" "first\r\n\x01\r\nlast"));
  bench_.SetDint(At(0), a);
  bench_.SetText(At(1), "before");
  for (const std::string& line : {std::string("\x01" "first"), std::string("\x01"), std::string("last")}) {
    Run("TXBGETLINE", 3);
    EXPECT_EQ(bench_.Bool(At(2)), 1);
    EXPECT_EQ(bench_.Text(At(1)), line);
  }
  Run("TXBGETLINE", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 0);
  EXPECT_EQ(bench_.Text(At(1)), "") << "the end of the text";

  bench_.SetText(At(1), "kept");
  // An offset from the only live handle gives a number that names no buffer.
  bench_.SetDint(At(0), a + 100);
  Run("TXBGETLINE", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 0);
  EXPECT_EQ(bench_.Text(At(1)), "kept") << "no buffer: the STRING keeps its value";
  EXPECT_EQ(TxbStatus(), kTxbNoBuffer);
}

TEST_F(HeapBlocks, FilesThroughTheBlocks) {
  OsScratchDir dir;
  // Paths reach the blocks through STRINGs of at most 40 characters, so the scratch directory's
  // path has to leave room for the file name.
  OsWriteText(dir / "in.txt", "file text\r\n");
  bench_.SetText(At(0), dir / "in.txt");
  Run("TXBREADFILE", 2);
  const int32_t a = bench_.Dint(At(1));
  ASSERT_NE(a, 0);
  EXPECT_EQ(Text(a), "file text\r\n");
  // A file that does not exist and an empty path end alike: handle 0 and kTxbCannotRead. The 0 is
  // a fresh result, since DINT 2 held the handle of the first file.
  for (const std::string& missing : {dir / "missing.txt", std::string()}) {
    bench_.SetText(At(0), missing);
    Run("TXBREADFILE", 2);
    EXPECT_EQ(bench_.Dint(At(1)), 0);
    EXPECT_EQ(TxbStatus(), kTxbCannotRead);
  }
  bench_.SetDint(At(0), a);
  bench_.SetText(At(1), dir / "out.txt");
  Run("TXBWRITEFILE", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 1);
  EXPECT_EQ(OsReadText(dir / "out.txt"), "file text\r\n");
  // Without a buffer the write must fail before the file is opened, or an empty never.txt would
  // remain.
  bench_.SetDint(At(0), 0);
  bench_.SetText(At(1), dir / "never.txt");
  Run("TXBWRITEFILE", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 0);
  EXPECT_FALSE(std::filesystem::exists(dir / "never.txt"));
}

// A text over a registered TCP connection to a peer and the peer's answer
// back; unregistered sockets and -1 are left alone.
TEST_F(HeapBlocks, SendAndReceiveOnTcp) {
  Socket listener = kNoSocket;
  // Port 0 lets the operating system choose a free port, which SocketLocalPort then reads back for
  // the client.
  ASSERT_EQ(TcpListen(0, 1, &listener), 0);
  Socket client = kNoSocket;
  uint8_t pending = 0;
  ASSERT_EQ(TcpConnect("127.0.0.1", SocketLocalPort(listener), &client, &pending, HostLookup::kNumericOnly), 0);
  Socket peer = kNoSocket;
  // Accept does not wait, so it is tried up to 500 times with poll as a 2 ms sleep, about one
  // second in all.
  for (int i = 0; i < 500 && peer == kNoSocket; ++i) {
    peer = TcpAccept(listener);
    if (peer == kNoSocket) poll(nullptr, 0, 2);
  }
  ASSERT_NE(peer, kNoSocket);
  // The connection may still be under way after TcpConnect; it can carry data only once
  // TcpConnectPoll returns 0.
  for (int i = 0; i < 500 && pending != 0; ++i) {
    uint8_t error = 0;
    if (TcpConnectPoll(client, &error) == 0) pending = 0;
    else poll(nullptr, 0, 2);
  }

  const int32_t a = NewBuffer("hello peer");
  bench_.SetDint(At(1), a);
  bench_.SetDint(At(2), -7);
  // The client socket is open and connected but not yet in the handle table, so the block must
  // refuse it just as it refuses -1. The -7 shows that the result was not touched.
  for (Socket unknown : {kNoSocket, client}) {
    bench_.SetDint(At(0), unknown);
    Run("TXBSENDTCP", 3);
    EXPECT_EQ(bench_.Dint(At(2)), -7) << "nothing written";
  }
  // DINT 1 still holds the client from the last pass of the loop, so registering it is the only
  // change that lets the same call send its 10 bytes.
  TakeHandleEntry(FindFreeHandleEntry(bench_.vmdb()), static_cast<uint32_t>(client), kHandleSocket);
  Run("TXBSENDTCP", 3);
  EXPECT_EQ(bench_.Dint(At(2)), 10);
  char got[32] = {};
  uint8_t broken = 0;
  uint16_t n = 0;
  for (int i = 0; i < 500 && n < 10; ++i) {
    // TCP may deliver the text in pieces, so each read goes on behind the last one. At most 31
    // bytes are taken in all, which keeps the final NUL of the array.
    n += TcpReceive(peer, static_cast<uint16_t>(sizeof got - 1 - n), got + n, &broken);
    if (n < 10) poll(nullptr, 0, 2);
  }
  EXPECT_STREQ(got, "hello peer");

  // The block adds to this DINT instead of setting it: nothing received leaves 100, and the 3000
  // bytes of the answer later make it 3100.
  bench_.SetDint(At(2), 100);
  Run("TXBRCVTCP", 3);
  EXPECT_EQ(Text(a), "") << "nothing waiting: emptied";
  EXPECT_EQ(bench_.Dint(At(2)), 100);
  const std::string answer(3000, 'A');
  size_t sent = 0;
  while (sent < answer.size()) sent += TcpSend(peer, static_cast<uint16_t>(answer.size() - sent), answer.data() + sent, &broken);
  std::string received;
  for (int i = 0; i < 500 && received.size() < answer.size(); ++i) {
    // Each execution replaces the buffer's text with what has just arrived, so the pieces are
    // gathered here.
    Run("TXBRCVTCP", 3);
    received += Text(a);
    if (received.size() < answer.size()) poll(nullptr, 0, 2);
  }
  EXPECT_EQ(received, answer);
  EXPECT_EQ(bench_.Dint(At(2)), 3100);
  SocketClose(peer);
  SocketClose(client);
  SocketClose(listener);
}

TEST_F(HeapBlocks, XmlDocumentsThroughTheBlocks) {
  bench_.SetText(At(0), "Doc");
  Run("XMLNEWDOC", 2);
  const int32_t doc = bench_.Dint(At(1));
  ASSERT_NE(doc, 0);
  bench_.SetDint(At(0), doc);
  bench_.SetText(At(1), "Item");
  Run("XMLADDCHILD", 3);
  const int32_t item = bench_.Dint(At(2));
  // Adds a second Item under the same root and overwrites DINT 3, which is why the first handle
  // was saved. The manager then counts 3 nodes: Doc and two Items.
  Run("XMLADDCHILD", 3);
  Run("XMLMANAGER", 3);
  EXPECT_EQ(bench_.Bool(At(0)), 1);
  EXPECT_EQ(bench_.Dint(At(1)), 3);
  EXPECT_EQ(bench_.Dint(At(2)), 3);

  bench_.SetDint(At(0), item);
  bench_.SetText(At(1), "ITEM");
  // Tag names compare without regard to case: the node was created as "Item".
  Run("XMLCHECKTAGNAME", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 1);
  const int32_t buffer = NewBuffer("");
  // A text buffer's handle is valid in itself but names no XML node, so the XML block must reject
  // it.
  bench_.SetDint(At(0), buffer);
  bench_.SetText(At(1), "ITEM");
  Run("XMLCHECKTAGNAME", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 0);
  EXPECT_EQ(XmlStatus(), kXmlNoNode);

  // Contents and attributes of any type, as text.
  bench_.SetDint(10, item);
  bench_.SetDint(11, 123);
  Run("XMLSETTAGCONT", {kTypeDint, 10, 11, 12});
  // Clears the DINT so that the 123 can come only from the node.
  bench_.SetDint(11, 0);
  Run("XMLGETTAGCONT", {kTypeDint, 10, 11, 12});
  EXPECT_EQ(bench_.Dint(11), 123);
  bench_.SetText(5, std::string(20, 'c'));
  Run("XMLSETTAGCONT", {kTypeString, 10, 5, 12});
  Run("XMLGETTAGCONT", {kTypeString, 10, 6, 12});
  EXPECT_EQ(bench_.Text(6), std::string(20, 'c'));
  bench_.SetText(5, "Id");
  bench_.SetReal(11, 2.5f);
  Run("XMLSETTAGATTRIB", {kTypeReal, 10, 5, 11, 12});
  EXPECT_EQ(bench_.Bool(12), 1);
  Run("XMLGETTAGATTRIB", {kTypeString, 10, 5, 6, 12});
  EXPECT_EQ(bench_.Bool(12), 1);
  EXPECT_EQ(std::stof(bench_.Text(6)), 2.5f);
  bench_.SetText(5, "missing");
  bench_.SetDint(11, 77);
  // A missing attribute returns FALSE and leaves the target as it was, so a program can preset a
  // default such as this 77.
  Run("XMLGETTAGATTRIB", {kTypeDint, 10, 5, 11, 12});
  EXPECT_EQ(bench_.Bool(12), 0);
  EXPECT_EQ(bench_.Dint(11), 77);

  // Walk: first and next child, parent; a wrong parent gives 0 and status 4.
  bench_.SetDint(At(0), doc);
  bench_.SetText(At(1), "item");
  Run("XMLFIRSTCHILD", 3);
  EXPECT_EQ(bench_.Dint(At(2)), item);
  bench_.SetDint(At(0), item);
  bench_.SetDint(At(1), item);
  bench_.SetText(At(2), "");
  Run("XMLNEXTCHILD", 4);
  EXPECT_EQ(bench_.Dint(At(3)), 0);
  EXPECT_EQ(XmlStatus(), kXmlNoNode);
  bench_.SetDint(At(0), item);
  Run("XMLGETPARENT", 2);
  EXPECT_EQ(bench_.Dint(At(1)), doc);

  // Into a text buffer and back.
  bench_.SetDint(At(0), doc);
  bench_.SetDint(At(1), buffer);
  Run("XMLWRITEDOCTXB", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 1);
  // Setting the content replaced the earlier 123, the text has no white space between tags, and
  // the Item without content is written in the short form.
  EXPECT_EQ(Text(buffer), "<?xml version=\"1.0\" standalone=\"yes\"?><Doc><Item Id=\"2.5\">cccccccccccccccccccc</Item><Item/></Doc>");
  bench_.SetDint(At(0), buffer);
  Run("XMLPARSEDOCTXB", 2);
  const int32_t copy = bench_.Dint(At(1));
  EXPECT_NE(copy, 0);
  bench_.SetDint(At(0), copy);
  // The content comes back as a text buffer, whose handle is in DINT 2.
  Run("XMLGETTAGCONTT", 2);
  EXPECT_EQ(Text(bench_.Dint(At(1))), "") << "a root with children only";
  Run("XMLFREEDOC", 2);
  EXPECT_EQ(bench_.Bool(At(1)), 1);
  Run("XMLLASTERROR", 1);
  EXPECT_EQ(bench_.Dint(At(0)), 0);

  OsScratchDir dir;
  // Given a node below the root, the block writes only that subtree as a document of its own,
  // without Doc and the second Item.
  bench_.SetDint(At(0), item);
  bench_.SetText(At(1), dir / "item.xml");
  Run("XMLWRITEDOCFILE", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 1);
  EXPECT_EQ(OsReadText(dir / "item.xml"),
            "<?xml version=\"1.0\" standalone=\"yes\"?><Item Id=\"2.5\">cccccccccccccccccccc</Item>");
  bench_.SetText(At(0), dir / "item.xml");
  Run("XMLPARSEDOCFILE", 2);
  EXPECT_NE(bench_.Dint(At(1)), 0);
  bench_.SetDint(At(0), bench_.Dint(At(1)));
  bench_.SetText(At(1), "");
  Run("XMLGETTAGNAME", 2);
  EXPECT_EQ(bench_.Text(At(1)), "Item");
}

// The benches have no application heap here. BOOL and DINT start as TRUE and 5, so the zeros must
// have been written by the blocks.
TEST(TextXmlBlocksNoHeap, ManagersSaySo) {
  tools::BlockBench bench(HandlerOf("XMLMANAGER"));
  bench.SetBool(1, true);
  bench.Execute({1, 2, 3});
  EXPECT_EQ(bench.Bool(1), 0);
  tools::BlockBench txb(HandlerOf("TXBNEW"));
  txb.SetDint(1, 5);
  txb.Execute({1});
  EXPECT_EQ(txb.Dint(1), 0);
}

}  // namespace
}  // namespace velmora

namespace velmora {
namespace {

// Menus built by the blocks and walked by HMIMENU with its own instance.
class MenuBlocks : public HeapBlocks {
 protected:
  // HMIMENU itself reports how many bytes of instance data it needs, so menu_ has to be
  // initialised before instance_; the order in which the two members are declared ensures that.
  MenuBlocks() : menu_(HandlerOf("HMIMENU")), instance_(menu_(kBlockInstanceDataSize, nullptr, nullptr, nullptr, nullptr), 0) {}

  // Parent 0 makes a root menu; another handle makes a submenu, which appears as an entry of its
  // parent.
  int32_t NewMenu(int32_t parent, const std::string& title) {
    bench_.SetDint(At(0), parent);
    bench_.SetText(At(1), title);
    Run("HMINEWMENU", 3);
    return bench_.Dint(At(2));
  }
  int32_t NewItem(int32_t menu, const std::string& text, int32_t command) {
    bench_.SetDint(At(0), menu);
    bench_.SetText(At(1), text);
    bench_.SetDint(At(2), command);
    Run("HMINEWMENUITEM", 4);
    return bench_.Dint(At(3));
  }
  // One execution of HMIMENU: buttons at BOOL 11-14, MENU at DINT 15, then
  // COMMAND, SELECTED (DINT 16, 17), TITLE, ITEMS (STRING 6, 7).
  void Step(int32_t menu, bool up = false, bool down = false, bool enter = false, bool back = false) {
    bench_.SetBool(11, up);
    bench_.SetBool(12, down);
    bench_.SetBool(13, enter);
    bench_.SetBool(14, back);
    bench_.SetDint(15, menu);
    std::vector<uint16_t> call{9, 11, 12, 13, 14, 15, 16, 17, 6, 7};
    // The instance data carries the open menu, the selection and the last button states from one
    // execution to the next.
    menu_(kBlockExecute, bench_.vmdb(), nullptr, instance_.data(), call.data() + 1);
  }
  // Presses a button for one execution and releases it.
  void Press(int32_t menu, int button) {
    Step(menu, button == 0, button == 1, button == 2, button == 3);
    // COMMAND has to be read between the two executions, because the releasing one sets it back to
    // 0.
    const int32_t command = Command();
    Step(menu);
    last_command_ = command;
  }
  int32_t Command() { return bench_.Dint(16); }
  int32_t Selected() { return bench_.Dint(17); }
  std::string Title() { return bench_.Text(6); }
  std::string Items() { return bench_.Text(7); }

  BlockHandler menu_;
  std::vector<uint8_t> instance_;
  int32_t last_command_ = 0;
};

TEST_F(MenuBlocks, WalkMenusWithFourButtons) {
  EXPECT_EQ(instance_.size(), 660u);
  const int32_t main = NewMenu(0, "Main");
  NewItem(main, "Start", 10);
  NewItem(main, "Stop", 11);
  const int32_t setup = NewMenu(main, "Setup");
  NewItem(setup, "Speed", -5);
  Step(main);
  EXPECT_EQ(Title(), "Main");
  EXPECT_EQ(Items(), "Start|Stop|Setup");
  EXPECT_EQ(Selected(), 1);

  const int down = 1, up = 0, enter = 2, back = 3;
  // The selection counts from 1 and wraps at both ends: down goes 1, 2, 3, 1, and up from 1 goes
  // to 3.
  for (int expected : {2, 3, 1}) {
    Press(main, down);
    EXPECT_EQ(Selected(), expected);
  }
  Press(main, up);
  EXPECT_EQ(Selected(), 3);
  Press(main, up);
  Press(main, enter);  // Stop
  EXPECT_EQ(last_command_, 11);
  EXPECT_EQ(Command(), 0) << "only for one execution";

  // Held over many executions, a button acts once.
  for (int i = 0; i < 5; ++i) Step(main, false, true);
  // Stop was selected at 2; the first of the five executions moved to 3 and the other four changed
  // nothing.
  EXPECT_EQ(Selected(), 3);
  Step(main);
  Press(main, enter);  // into Setup
  EXPECT_EQ(Title(), "Setup");
  EXPECT_EQ(Items(), "Speed");
  EXPECT_EQ(Selected(), 1);
  // MENU still names the root: which submenu is open is known only to the instance, so the caller
  // passes the same handle throughout.
  Press(main, enter);
  EXPECT_EQ(last_command_, -5);
  Press(main, back);
  EXPECT_EQ(Title(), "Main");
  // Going back starts at the first entry, not at the Setup entry that was entered.
  EXPECT_EQ(Selected(), 1);
  Press(main, back);  // in the root: nothing
  EXPECT_EQ(Title(), "Main");

  bench_.SetDint(At(0), setup);
  bench_.SetText(At(1), "Settings");
  Run("HMIRENAMEMENU", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 1);
  const int32_t empty = NewMenu(0, "Empty");
  // Another root in MENU makes the block leave the old menu and start in the new one.
  Step(empty);
  EXPECT_EQ(Title(), "Empty");
  Press(empty, enter);
  EXPECT_EQ(last_command_, 0);
  EXPECT_EQ(Selected(), 1);
  bench_.SetDint(At(0), main);
  Run("HMIDELMENU", 2);
  EXPECT_EQ(bench_.Bool(At(1)), 1);
}

TEST_F(MenuBlocks, LongMenusAndDamagedState) {
  const int32_t big = NewMenu(0, "Big");
  for (int i = 0; i < 40; ++i) NewItem(big, "Entry " + std::to_string(i), i);
  Step(big);
  const std::string items = Items();
  EXPECT_EQ(items.size(), 40u) << "the STRING's maximum length";
  // Up from the first entry wraps to the last one the block knows, which is 32 although the menu
  // has 40.
  Press(big, 0);
  EXPECT_EQ(Selected(), 32) << "the first 32 entries";

  // Entry texts beyond 255 characters in all leave separators without text.
  const int32_t wide = NewMenu(0, "Wide");
  for (int i = 0; i < 4; ++i) NewItem(wide, std::string(39, static_cast<char>('a' + i)), i);
  bench_.SetDint(At(0), wide);
  for (uint32_t child = FirstXmlChild(bench_.vmdb(), wide, ""); child != 0;
       child = NextXmlChild(bench_.vmdb(), wide, child, "")) {
    // Written past the blocks, since a STRING of 40 cannot carry 100 characters. Two texts and a
    // separator take 201 of the 255; a third would pass the limit, so entries three and four stay
    // empty and the result has 203 characters.
    SetXmlContent(bench_.vmdb(), child, std::string(100, 'x'));
  }
  Step(wide);
  char state_items[256];
  // The ITEMS STRING would show only 40 characters, so the full text is read from the instance:
  // 256 bytes from offset 404, which end at its size of 660.
  std::memcpy(state_items, instance_.data() + 404, sizeof state_items);
  EXPECT_EQ(std::string(state_items), testing_support::Concat(std::string(100, 'x'), "|", std::string(100, 'x'), "||"));

  // A command beyond the DINT range is clamped.
  const int32_t huge = NewMenu(0, "Huge");
  const int32_t item = NewItem(huge, "h", 0);
  // Set as an attribute because a DINT parameter cannot hold such a number. The leading blank, the
  // plus sign and the trailing x do not keep the digits from being read.
  SetXmlAttribute(bench_.vmdb(), static_cast<uint32_t>(item), "ID", " +99999999999999999999x");
  Step(huge);
  Press(huge, 2);
  EXPECT_EQ(last_command_, INT32_MAX);

  // A saved state with counts out of range shows nothing wrong.
  std::memset(instance_.data(), 0xFF, instance_.size());
  // With every byte at 0xFF, the block must not use the stored counts but begin again at the menu
  // in MENU, with its first entry selected.
  Step(big);
  EXPECT_EQ(Selected(), 1);
  EXPECT_EQ(Title(), "Big");
}

}  // namespace
}  // namespace velmora
