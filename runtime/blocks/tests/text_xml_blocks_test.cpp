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
  explicit HeapBlocks(uint8_t string_length = 40)
      : bench_(HandlerOf("TXBNEW"), {.strings = 8, .string_length = string_length, .heap_bytes = 65536,
                                     .handle_entries = 4}) {}

  // Runs a block on the bench's VMDB with parameter i at index i + 1, or
  // with these words.
  void Run(const char* name, int params) { Run(name, testing::ParamWords(params)); }
  void Run(const char* name, std::vector<uint16_t> words) {
    BlockHandler handler = HandlerOf(name);
    ASSERT_NE(handler, nullptr) << name;
    std::vector<uint16_t> call{static_cast<uint16_t>(words.size())};
    call.insert(call.end(), words.begin(), words.end());
    handler(kBlockExecute, bench_.vmdb(), nullptr, nullptr, call.data() + 1);
  }
  static uint16_t At(int param) { return static_cast<uint16_t>(param + 1); }
  // A new buffer holding the text, by the blocks.
  int32_t NewBuffer(const std::string& text) {
    bench_.SetText(At(0), text);
    Run("TXBNEWSTRING", 2);
    return bench_.Dint(At(1));
  }
  uint32_t TxbStatus() { return bench_.status().text_buffer_error; }
  uint32_t XmlStatus() { return bench_.status().xml_error; }
  std::string Text(int32_t handle) {
    std::string text(70000, '\0');
    TextBufferGetText(bench_.vmdb(), static_cast<uint32_t>(handle), text.data(), 70000);
    return text.c_str();
  }

  tools::BlockBench bench_;
};

TEST_F(HeapBlocks, BuildAndReadTextBuffers) {
  Run("TXBMANAGER", 2);
  EXPECT_EQ(bench_.Bool(At(0)), 1);
  Run("TXBNEW", 1);
  const int32_t a = bench_.Dint(At(0));
  ASSERT_NE(a, 0);
  EXPECT_EQ(HandleHeapBlockSize(AppHeap(bench_.vmdb()), TextBufferTextHandle(bench_.vmdb(), a)) >= 32, true);
  EXPECT_NE(NewBuffer(""), 0);

  // TXBAPPEND: type word, buffer, value, result.
  bench_.SetDint(10, a);
  bench_.SetDint(11, 42);
  Run("TXBAPPEND", {kTypeDint, 10, 11, 12});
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
  bench_.SetDint(At(0), a);
  Run("TXBAPPENDLINE", 3);
  Run("TXBAPPENDEOL", 2);
  EXPECT_EQ(Text(a), "421-xline\r\n\r\n");

  Run("TXBLASTERROR", 1);
  EXPECT_EQ(bench_.Dint(At(0)), 0);

  // TXBGETSTRING cuts to the STRING's maximum length; on no buffer it keeps the STRING.
  const int32_t long_buffer = NewBuffer(std::string(200, 'L'));
  Run("TXBAPPENDTXB", {10, 13, 14});
  bench_.SetDint(13, long_buffer);
  bench_.SetDint(10, long_buffer);
  Run("TXBAPPENDTXB", {10, 10, 14});
  EXPECT_EQ(bench_.Bool(14), 0) << "a buffer onto itself";
  Run("TXBAPPENDTXB", {13, 13, 14});
  EXPECT_EQ(TxbStatus(), kTxbNoBuffer);
  bench_.SetDint(At(0), long_buffer);
  Run("TXBGETSTRING", 2);
  EXPECT_EQ(bench_.Text(At(1)), std::string(40, 'L'));
  bench_.SetDint(At(0), 0);
  Run("TXBGETSTRING", 2);
  EXPECT_EQ(bench_.Text(At(1)), std::string(40, 'L'));

  // TXBGETDATA: a USINT array of 10 gets 9 characters and a NUL.
  bench_.SetDint(At(0), long_buffer);
  Run("TXBGETDATA", {At(0), 20, 10, At(3)});
  EXPECT_EQ(bench_.Bool(At(3)), 1);
  for (uint16_t i = 0; i < 9; ++i) EXPECT_EQ(bench_.Get<uint8_t>(kTypeUsint, 20 + i), 'L');
  EXPECT_EQ(bench_.Get<uint8_t>(kTypeUsint, 29), 0);
  for (uint16_t i = 0; i < 3; ++i) bench_.Set<uint8_t>(kTypeUsint, 20 + i, "a\0b"[i]);
  Run("TXBSETDATA", {At(0), 20, 3, At(3)});
  Run("TXBGETLENGTH", 2);
  EXPECT_EQ(bench_.Dint(At(1)), 1);

  Run("TXBCLEAR", 2);
  Run("TXBGETLENGTH", 2);
  EXPECT_EQ(bench_.Dint(At(1)), 0);
  Run("TXBFREE", 2);
  EXPECT_EQ(bench_.Bool(At(1)), 1);
  Run("TXBFREE", 2);
  EXPECT_EQ(bench_.Bool(At(1)), 0);
  bench_.SetDint(10, a);
  Run("TXBANSITOUTF8", {10, 14});
  EXPECT_EQ(TxbStatus(), kTxbNoConversion);
}

class ShortStrings : public HeapBlocks {
 protected:
  ShortStrings() : HeapBlocks(10) {}
};

// A STRING of maximum length 10 takes CR LF lines of up to 8 characters whole.
TEST_F(ShortStrings, LinesIntoAString) {
  const auto a = static_cast<int32_t>(NewTextBuffer(bench_.vmdb(), 0, "12345678\r\n123456789\r\nend"));
  bench_.SetDint(At(0), a);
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
  Run("TXBREWIND", 2);
  Run("TXBGETLINE", 3);
  EXPECT_EQ(bench_.Text(At(1)), "12345678");
}

TEST_F(HeapBlocks, FilesThroughTheBlocks) {
  OsScratchDir dir;
  OsWriteText(dir / "in.txt", "file text\r\n");
  bench_.SetText(At(0), dir / "in.txt");
  Run("TXBREADFILE", 2);
  const int32_t a = bench_.Dint(At(1));
  ASSERT_NE(a, 0);
  EXPECT_EQ(Text(a), "file text\r\n");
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
  ASSERT_EQ(TcpListen(0, 1, &listener), 0);
  Socket client = kNoSocket;
  uint8_t pending = 0;
  ASSERT_EQ(TcpConnect("127.0.0.1", SocketLocalPort(listener), &client, &pending, HostLookup::kNumericOnly), 0);
  Socket peer = kNoSocket;
  for (int i = 0; i < 500 && peer == kNoSocket; ++i) {
    peer = TcpAccept(listener);
    if (peer == kNoSocket) poll(nullptr, 0, 2);
  }
  ASSERT_NE(peer, kNoSocket);
  for (int i = 0; i < 500 && pending != 0; ++i) {
    uint8_t error = 0;
    if (TcpConnectPoll(client, &error) == 0) pending = 0;
    else poll(nullptr, 0, 2);
  }

  const int32_t a = NewBuffer("hello peer");
  bench_.SetDint(At(1), a);
  bench_.SetDint(At(2), -7);
  for (Socket unknown : {kNoSocket, client}) {
    bench_.SetDint(At(0), unknown);
    Run("TXBSENDTCP", 3);
    EXPECT_EQ(bench_.Dint(At(2)), -7) << "nothing written";
  }
  TakeHandleEntry(FindFreeHandleEntry(bench_.vmdb()), static_cast<uint32_t>(client), kHandleSocket);
  Run("TXBSENDTCP", 3);
  EXPECT_EQ(bench_.Dint(At(2)), 10);
  char got[32] = {};
  uint8_t broken = 0;
  uint16_t n = 0;
  for (int i = 0; i < 500 && n < 10; ++i) {
    n += TcpReceive(peer, static_cast<uint16_t>(sizeof got - 1 - n), got + n, &broken);
    if (n < 10) poll(nullptr, 0, 2);
  }
  EXPECT_STREQ(got, "hello peer");

  bench_.SetDint(At(2), 100);
  Run("TXBRCVTCP", 3);
  EXPECT_EQ(Text(a), "") << "nothing waiting: emptied";
  EXPECT_EQ(bench_.Dint(At(2)), 100);
  const std::string answer(3000, 'A');
  size_t sent = 0;
  while (sent < answer.size()) sent += TcpSend(peer, static_cast<uint16_t>(answer.size() - sent), answer.data() + sent, &broken);
  std::string received;
  for (int i = 0; i < 500 && received.size() < answer.size(); ++i) {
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
  Run("XMLADDCHILD", 3);
  Run("XMLMANAGER", 3);
  EXPECT_EQ(bench_.Bool(At(0)), 1);
  EXPECT_EQ(bench_.Dint(At(1)), 3);
  EXPECT_EQ(bench_.Dint(At(2)), 3);

  bench_.SetDint(At(0), item);
  bench_.SetText(At(1), "ITEM");
  Run("XMLCHECKTAGNAME", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 1);
  const int32_t buffer = NewBuffer("");
  bench_.SetDint(At(0), buffer);
  bench_.SetText(At(1), "ITEM");
  Run("XMLCHECKTAGNAME", 3);
  EXPECT_EQ(bench_.Bool(At(2)), 0);
  EXPECT_EQ(XmlStatus(), kXmlNoNode);

  // Contents and attributes of any type, as text.
  bench_.SetDint(10, item);
  bench_.SetDint(11, 123);
  Run("XMLSETTAGCONT", {kTypeDint, 10, 11, 12});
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
  EXPECT_EQ(Text(buffer), "<?xml version=\"1.0\" standalone=\"yes\"?><Doc><Item Id=\"2.5\">cccccccccccccccccccc</Item><Item/></Doc>");
  bench_.SetDint(At(0), buffer);
  Run("XMLPARSEDOCTXB", 2);
  const int32_t copy = bench_.Dint(At(1));
  EXPECT_NE(copy, 0);
  bench_.SetDint(At(0), copy);
  Run("XMLGETTAGCONTT", 2);
  EXPECT_EQ(Text(bench_.Dint(At(1))), "") << "a root with children only";
  Run("XMLFREEDOC", 2);
  EXPECT_EQ(bench_.Bool(At(1)), 1);
  Run("XMLLASTERROR", 1);
  EXPECT_EQ(bench_.Dint(At(0)), 0);

  OsScratchDir dir;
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
