// The main program runs an application that, on a fixed and on a growable
// heap, builds a document with the XML blocks and writes it to a file
// (checked by xmllint and read back by libxml2), parses a file libxml2 wrote
// and sets variables by the paths it names, then sends a text buffer over
// TCP to a Python peer and collects its answer. The variables are read as a
// workbench reads memory.
//
// Built where libxml2 is, as the XML comparisons are.
#ifdef VELMORA_HAVE_LIBXML2
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <libxml/parser.h>
#include <libxml/tree.h>

#include "running_application.h"
#include "codeimage/code_image_builder.h"
#include "codeimage/path_sample_image.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/type_code.h"
#include "foundation/vmdb.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/child_process.h"

namespace velmora {
namespace {

using tools::PathSample;
using tools::ValueTable;

const char kGreeting[] = "hello from the controller";
const char kAnswer[] = "ANSWER:HELLO FROM THE CONTROLLER";
const char kContent[] = "a < b & \"c\"";

// BOOL: 1 written, 2 freed, 3-4 attributes set, 5 content set, 6-8 parsed
//   nodes read, 9 parsed document freed, 10 the step test, 11 connected,
//   12 XML heap, 13 socket closed, 14 received all, 15 TXB heap, 16 the
//   results of the text-buffer blocks.
// DINT: 1 step, 2 root, 3 pump, 4 parsed document, 5-7 its Set nodes, 8-10
//   the set results, 11 socket, 12 send buffer, 13 receive buffer, 14 the
//   collected answer, 15 bytes sent, 16 bytes received, 17 the peer's port,
//   18 the answer's length, 19-22 constants 0-3, 23-24 XML nodes left, 25
//   text buffers left, 26 the pump's id (7), REAL 27 its rate (12.5), 28
//   Setpoint (a symbol).
// STRING: 1 "Plant", 2 "Pump", 3 "id", 4 "rate", 5 the content, 6 the file
//   written, 7 the file parsed, 8 "Set", 9 "path", 10 a path read, 11 a value
//   read, 12 the greeting, 13 "127.0.0.1", 14 the answer.
// Raw area: Rec (the path sample's RECIPE) at PathSample::kRec.
enum Dint : uint16_t {
  kStep = 1, kRoot, kPump, kDoc, kSet1, kSet2, kSet3, kResult1, kResult2, kResult3, kSocket, kSendBuffer,
  kReceiveBuffer, kCollected, kSent, kReceived, kPort, kAnswerLength, kZero, kOne, kTwo, kThree, kNodesLeft,
  kNodesLeft2, kBuffersLeft, kPumpId, kPumpRate, kSetpoint, kDintCount
};
constexpr uint16_t kAnswerString = 14;

std::vector<uint8_t> TextXmlApplication(int32_t heap, uint16_t port, const std::string& written,
                                        const std::string& parsed) {
  uint32_t m = 0, rec = 0, pair = 0, long_ = 0, ab = 0;
  const tools::TypeTextPool pool = PathSample::Pool(&m, &rec, &pair, &long_, &ab);
  tools::SymbolSectionWriter symbols;
  symbols.Add(PathSample::Var(kTypeDint, kSetpoint, "Setpoint")).Add(PathSample::Complex("Rec", PathSample::kRec, rec));

  tools::CodeImageBuilder b;
  b.SetSymbolSection(symbols.Bytes());
  b.SetName("TextXml").SetPeriodUs(10000).SetChangeKeys(0x41, 0x42);
  b.SetExtensionLevel(20).SetRawArea(PathSample::kRawAreaSize, PathSample::kRawAreaSize).SetTypeTexts(pool.Bytes());
  b.AddRawInitial(PathSample::kRecName, {80, 0, 0});
  b.SetHeapSize(heap);
  b.SetSizing(ValueTable::k8Bit, 17, 16, 0).SetSizing(ValueTable::k32Bit, kDintCount, kDintCount - 1, 0);
  b.SetSizing(ValueTable::kString, 15, 14, 0).SetSizing(ValueTable::kTime, 2, 1, 0);
  b.AddInitial32(kPort, port).AddInitial32(kAnswerLength, static_cast<uint32_t>(std::strlen(kAnswer) + 2));
  for (uint16_t k = 0; k < 4; ++k) b.AddInitial32(static_cast<uint16_t>(kZero + k), k);
  b.AddInitial32(kPumpId, 7);
  const float rate = 12.5f;
  uint32_t rate_bits = 0;
  std::memcpy(&rate_bits, &rate, 4);
  b.AddInitial32(kPumpRate, rate_bits);
  const std::vector<std::string> texts = {"Plant", "Pump", "id", "rate", kContent, written, parsed, "Set", "path",
                                          "", "", kGreeting, "127.0.0.1", ""};
  for (uint16_t k = 0; k < texts.size(); ++k) {
    b.AddStringSize(k == 5 || k == 6 ? 255 : 80);
    if (!texts[k].empty()) b.AddInitialString(static_cast<uint16_t>(k + 1), texts[k]);
  }

  // One class and one instance per block, in this order: instance k + 1.
  const std::vector<std::string> blocks = {
      "XMLNEWDOC",     "XMLADDCHILD",   "XMLSETTAGATTRIB", "XMLSETTAGCONT", "XMLWRITEDOCFILE", "XMLFREEDOC",
      "XMLPARSEDOCFILE", "XMLFIRSTCHILD", "XMLNEXTCHILD",  "XMLGETTAGATTRIB", "XMLGETTAGCONT", "XMLSETSYBVALUE",
      "XMLMANAGER",    "TXBNEWSTRING",  "TXBAPPENDEOL",   "TXBSENDTCP",    "TXBNEW",          "TXBRCVTCP",
      "TXBAPPENDTXB",  "TXBGETSTRING",  "TXBFREE",        "TXBMANAGER"};
  std::map<std::string, int64_t> instance;
  for (size_t k = 0; k < blocks.size(); ++k) {
    const auto code = static_cast<int16_t>(200 + k);
    b.AddFbClass(code, 1, blocks[k]);
    b.AddFbInstance(static_cast<uint16_t>(code), static_cast<uint32_t>(k + 1));
    instance[blocks[k]] = static_cast<int64_t>(k + 1);
  }

  tools::VmAssembler p;
  auto call = [&](const char* block, std::vector<int64_t> words) { p.Op("CALLFB", {instance.at(block), words}); };
  auto step = [&](uint16_t constant, const char* next) {
    p.Op("EQ.DINT", {10, kStep, constant});
    p.Op("JF", {10, tools::Lbl{next}});
  };

  // Step 0, the first cycle: write a document, parse one, connect.
  step(kZero, "connected");
  call("XMLNEWDOC", {1, kRoot});
  call("XMLADDCHILD", {kRoot, 2, kPump});
  call("XMLSETTAGATTRIB", {kTypeDint, kPump, 3, kPumpId, 3});
  call("XMLSETTAGATTRIB", {kTypeReal, kPump, 4, kPumpRate, 4});
  call("XMLSETTAGCONT", {kTypeString, kPump, 5, 5});
  call("XMLWRITEDOCFILE", {kRoot, 6, 1});
  call("XMLFREEDOC", {kRoot, 2});
  call("XMLPARSEDOCFILE", {7, kDoc});
  call("XMLFIRSTCHILD", {kDoc, 8, kSet1});
  call("XMLNEXTCHILD", {kDoc, kSet1, 8, kSet2});
  call("XMLNEXTCHILD", {kDoc, kSet2, 8, kSet3});
  const Dint sets[] = {kSet1, kSet2, kSet3};
  const Dint results[] = {kResult1, kResult2, kResult3};
  for (int k = 0; k < 3; ++k) {
    call("XMLGETTAGATTRIB", {kTypeString, sets[k], 9, 10, 6 + k});
    call("XMLGETTAGCONT", {kTypeString, sets[k], 11, 6 + k});
    call("XMLSETSYBVALUE", {10, 11, 11, results[k]});
  }
  call("XMLFREEDOC", {kDoc, 9});
  call("XMLMANAGER", {12, kNodesLeft, kNodesLeft2});
  p.Op("CALLSTD", {153, std::vector<int64_t>{kSocket, 13, kPort}});
  p.Op("MOV.DINT", {kStep, kOne});
  p.Op("JMP", {tools::Lbl{"end"}});

  // Step 1: once connected, send the greeting and a line end.
  p.Label("connected");
  step(kOne, "answered");
  p.Op("CALLSTD", {154, std::vector<int64_t>{11, kSocket}});
  p.Op("JF", {11, tools::Lbl{"end"}});
  call("TXBNEWSTRING", {12, kSendBuffer});
  call("TXBAPPENDEOL", {kSendBuffer, 16});
  call("TXBSENDTCP", {kSocket, kSendBuffer, kSent});
  call("TXBNEW", {kReceiveBuffer});
  call("TXBNEW", {kCollected});
  p.Op("MOV.DINT", {kStep, kTwo});
  p.Op("JMP", {tools::Lbl{"end"}});

  // Step 2: collect what arrives until the whole answer is in; then close
  // the socket and free the buffers.
  p.Label("answered");
  step(kTwo, "end");
  call("TXBRCVTCP", {kSocket, kReceiveBuffer, kReceived});
  call("TXBAPPENDTXB", {kCollected, kReceiveBuffer, 16});
  call("TXBGETSTRING", {kCollected, kAnswerString});
  p.Op("GE.DINT", {14, kReceived, kAnswerLength});
  p.Op("JF", {14, tools::Lbl{"end"}});
  p.Op("CALLSTD", {150, std::vector<int64_t>{13, kSocket}});
  for (Dint buffer : {kSendBuffer, kReceiveBuffer, kCollected}) call("TXBFREE", {buffer, 16});
  call("TXBMANAGER", {15, kBuffersLeft});
  p.Op("MOV.DINT", {kStep, kThree});
  p.Label("end");
  b.AddProgram(p.Op("END").Bytes());
  return b.Build();
}

// The peer: listens on a port the OS hands out, prints it, reads one line,
// prints it, answers it in capitals and says when the controller closed.
const char kPeer[] = R"(
import socket
server = socket.socket()
server.bind(("127.0.0.1", 0))
server.listen(1)
server.settimeout(30)
print(server.getsockname()[1], flush=True)
conn, _ = server.accept()
conn.settimeout(30)
line = b""
while not line.endswith(b"\r\n"):
    chunk = conn.recv(4096)
    if not chunk:
        break
    line += chunk
print(line.decode().strip(), flush=True)
conn.sendall(b"ANSWER:" + line.strip().upper() + b"\r\n")
try:
    rest = conn.recv(4096)
except ConnectionResetError:
    rest = b""
print("closed" if rest == b"" else "more", flush=True)
)";

class TextXmlEndToEnd : public testing::RunningApplication, public ::testing::WithParamInterface<int32_t> {
 protected:
  // A StringValue: maximum, length, characters.
  std::string StringAt(uint8_t area, uint32_t offset) {
    const auto head = Read(area, offset, 2);
    if (!head || (*head)[1] == 0) return {};
    const auto chars = Read(area, offset + 2, (*head)[1]);
    return chars ? std::string(chars->begin(), chars->end()) : std::string();
  }
  // STRING i through its slot, which holds its address in the VMDB.
  std::string String(uint16_t index) {
    return StringAt(kWholeVmdb, At<uint32_t>(kTableStringPointers, index * 4u));
  }
  static constexpr uint8_t kWholeVmdb = 255;
};

// The settings file as libxml2 writes it.
void WriteSettings(const std::string& path) {
  xmlDocPtr doc = xmlNewDoc(BAD_CAST "1.0");
  xmlNodePtr root = xmlNewNode(nullptr, BAD_CAST "Settings");
  xmlDocSetRootElement(doc, root);
  const std::pair<const char*, const char*> sets[] = {
      {"Setpoint", "1234"}, {"Rec.Name", "from libxml2 <&>"}, {"Rec.Steps[2].Temp", "21.5"}};
  for (const auto& [path_text, value] : sets) {
    xmlNodePtr set = xmlNewTextChild(root, nullptr, BAD_CAST "Set", BAD_CAST value);
    xmlNewProp(set, BAD_CAST "path", BAD_CAST path_text);
  }
  xmlSaveFile(path.c_str(), doc);
  xmlFreeDoc(doc);
}

// The written document, as libxml2 reads it: root name, the pump's
// attributes and content.
std::string DescribeWritten(const std::string& path) {
  xmlDocPtr doc = xmlReadFile(path.c_str(), nullptr, XML_PARSE_NONET);
  if (doc == nullptr) return "unreadable";
  std::string text;
  const xmlNode* root = xmlDocGetRootElement(doc);
  text = reinterpret_cast<const char*>(root->name);
  for (const xmlNode* n = root->children; n != nullptr; n = n->next) {
    if (n->type != XML_ELEMENT_NODE) continue;
    text += std::string("/") + reinterpret_cast<const char*>(n->name);
    for (const char* name : {"id", "rate"}) {
      xmlChar* value = xmlGetProp(n, BAD_CAST name);
      text += std::string(" ") + name + "=" + (value != nullptr ? reinterpret_cast<const char*>(value) : "-");
      xmlFree(value);
    }
    xmlChar* content = xmlNodeGetContent(n);
    text += std::string(" [") + reinterpret_cast<const char*>(content) + "]";
    xmlFree(content);
  }
  xmlFreeDoc(doc);
  return text;
}

TEST_P(TextXmlEndToEnd, DocumentsFilesAndTcpOnTheRunningRuntime) {
  const std::string written = (runtime_.dir() / "plant.xml").string();
  const std::string parsed = (runtime_.dir() / "settings.xml").string();
  WriteSettings(parsed);
  const auto script = runtime_.dir() / "peer.py";
  std::ofstream(script) << kPeer;
  wbclient::ChildProcess peer({"/usr/bin/python3", script.string()});
  const std::string port = peer.ReadLine();
  ASSERT_FALSE(port.empty()) << "the Python peer did not start";
  Launch(TextXmlApplication(GetParam(), static_cast<uint16_t>(std::stoi(port)), written, parsed));
  if (HasFatalFailure()) return;

  ASSERT_TRUE(Eventually([&] { return Dint(kStep) == 3; }))
      << "step " << Dint(kStep) << "\n" << runtime_.Log();

  // The document written.
  EXPECT_TRUE(Bool(1) && Bool(2) && Bool(3) && Bool(4) && Bool(5));
  EXPECT_EQ(std::system(("xmllint --noout " + written).c_str()), 0);
  EXPECT_EQ(DescribeWritten(written), std::string("Plant/Pump id=7 rate=12.5 [") + kContent + "]");

  // The document parsed and the variables set by path.
  EXPECT_TRUE(Bool(6) && Bool(7) && Bool(8) && Bool(9));
  EXPECT_EQ(Dint(kResult1), 1);
  EXPECT_EQ(Dint(kResult2), 1);
  EXPECT_EQ(Dint(kResult3), 1);
  EXPECT_EQ(Dint(kSetpoint), 1234);
  EXPECT_EQ(StringAt(kTableRawArea, PathSample::kRecName), "from libxml2 <&>");
  EXPECT_EQ(At<float>(kTableRawArea, PathSample::kRecSteps + 2 * PathSample::kStepSize), 21.5f);
  EXPECT_TRUE(Bool(12)) << "the application has a heap";
  EXPECT_EQ(Dint(kNodesLeft), 0) << "every node freed";

  // The TCP round trip.
  EXPECT_EQ(Dint(kSent), static_cast<int32_t>(std::strlen(kGreeting) + 2));
  EXPECT_EQ(String(kAnswerString), std::string(kAnswer) + "\r\n");
  EXPECT_EQ(Dint(kReceived), static_cast<int32_t>(std::strlen(kAnswer) + 2));
  EXPECT_TRUE(Bool(13)) << "the controller closed its socket";
  EXPECT_EQ(Dint(kBuffersLeft), 0) << "every text buffer freed";
  EXPECT_EQ(peer.ReadLine(), kGreeting);
  EXPECT_EQ(peer.ReadLine(), "closed");
}

INSTANTIATE_TEST_SUITE_P(Heaps, TextXmlEndToEnd, ::testing::Values(65536, -1),
                         [](const ::testing::TestParamInfo<int32_t>& info) {
                           return info.param > 0 ? std::string("Fixed") : std::string("Growable");
                         });

}  // namespace
}  // namespace velmora

#endif  // VELMORA_HAVE_LIBXML2
