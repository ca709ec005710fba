// Writes DIR/j8.cod: an application that serves telegrams on TCP and echoes
// UDP datagrams, for the end-to-end test of the socket, file and byte-image
// functions against the running runtime.
//
// A request telegram is a big-endian INT id, a big-endian DINT value and a
// counted text; the answer is the id, the value times two (big-endian) and the
// text zero-ended. Every text received is logged as a line of "telegram.log".
// One TCP connection at a time; when the peer closes it, the next is accepted.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/symbol_section_writer.h"
#include "vmasm/vm_assembler.h"

namespace {

using velmora::tools::CodeImageBuilder;
using velmora::tools::Lbl;
using velmora::tools::ValueTable;
using velmora::tools::VmAssembler;
using Words = std::vector<int64_t>;

// Type codes.
constexpr int64_t kInt = 11, kDint = 2;

// 32-bit variables.
constexpr int64_t kListener = 1, kConnection = 2, kUdp = 3, kLog = 4, kGot = 5, kOffset = 6, kSent = 7,
                  kTcpPort = 8, kUdpPort = 9, kBacklog = 10, kValue = 11, kDatagram = 15, kWanted = 16,
                  kDoubled = 18, kTwo = 19, kZero = 14, kTelegramMax = 13;
// 8-bit: BOOLs, then the USINT arrays.
constexpr int64_t kTrue = 1, kFalse = 2, kFlag = 3, kCounted = 5, kStarted = 6, kPositive = 7;
constexpr int64_t kRx = 20, kTx = 100, kAddress = 200, kData = 300;
constexpr int64_t kTelegramBytes = 64, kDataBytes = 512;
// 16-bit: the telegram's id. STRINGs: the text, the log's name.
constexpr int64_t kId = 1, kText = 1, kLogName = 2;

std::vector<uint8_t> Program() {
  VmAssembler a;
  a.Op("JT", {kStarted, Lbl{"ready"}});
  a.Op("CALLSTD", {148, Words{kListener, kTcpPort, kBacklog}});
  a.Op("CALLSTD", {183, Words{kUdp, kUdpPort}});
  a.Op("CALLSTD", {174, Words{kLog, kLogName}});
  a.Op("SET", {kStarted});
  a.Label("ready");
  a.Op("CALLSTD", {155, Words{kFlag, kConnection}});
  a.Op("JT", {kFlag, Lbl{"serve"}});
  a.Op("CALLSTD", {149, Words{kConnection, kListener}});
  a.Op("CALLSTD", {155, Words{kFlag, kConnection}});
  a.Op("JF", {kFlag, Lbl{"udp"}});
  a.Label("serve");
  a.Op("CALLSTD", {215, Words{kGot, kConnection, kTelegramMax, kRx, kTelegramBytes}});
  a.Op("GT.DINT", {kPositive, kGot, kZero});
  a.Op("JF", {kPositive, Lbl{"udp"}});
  // Take the telegram apart.
  a.Op("MOV.DINT", {kOffset, kZero});
  a.Op("CALLSTD", {105, Words{kOffset, kInt, kRx, kTelegramBytes, kId, kOffset, kTrue}});
  a.Op("CALLSTD", {105, Words{kOffset, kDint, kRx, kTelegramBytes, kValue, kOffset, kTrue}});
  a.Op("CALLSTD", {159, Words{kOffset, kRx, kTelegramBytes, kText, kOffset, kZero, kFalse, kCounted}});
  // Build the answer.
  a.Op("MUL.DINT", {kDoubled, kValue, kTwo});
  a.Op("MOV.DINT", {kOffset, kZero});
  a.Op("CALLSTD", {104, Words{kOffset, kInt, kTx, kTelegramBytes, kId, kOffset, kTrue}});
  a.Op("CALLSTD", {104, Words{kOffset, kDint, kTx, kTelegramBytes, kDoubled, kOffset, kTrue}});
  a.Op("CALLSTD", {160, Words{kOffset, kTx, kTelegramBytes, kText, kOffset, kZero, kTrue, kFalse}});
  a.Op("CALLSTD", {214, Words{kSent, kConnection, kOffset, kTx, kTelegramBytes}});
  a.Op("CALLSTD", {75, Words{kFlag, kLog, kText}});
  // Echo one datagram a cycle.
  a.Label("udp");
  a.Op("CALLSTD", {15, Words{kDatagram, kUdp, kWanted, kAddress, 16, kData, kDataBytes}});
  a.Op("GT.DINT", {kPositive, kDatagram, kZero});
  a.Op("JF", {kPositive, Lbl{"done"}});
  a.Op("CALLSTD", {14, Words{kFlag, kUdp, kDatagram, kAddress, 16, kData, kDataBytes}});
  a.Label("done");
  a.Op("END");
  if (!a.error().empty()) std::fprintf(stderr, "assembler: %s\n", a.error().c_str());
  return a.Bytes();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s DIR TCP-PORT UDP-PORT\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> program = Program();
  if (program.empty()) return 1;
  CodeImageBuilder b;
  b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("Telegram");
  b.SetSizing(ValueTable::k8Bit, 820, 820, 0).SetSizing(ValueTable::k16Bit, 4, 2, 0);
  b.SetSizing(ValueTable::k32Bit, 24, 20, 0).SetSizing(ValueTable::k64Bit, 1, 0, 0);
  b.SetSizing(ValueTable::kTime, 1, 0, 0).SetSizing(ValueTable::kString, 3, 2, 0);
  b.AddStringSize(40).AddStringSize(40);
  b.AddInitial8(kTrue, 1).AddInitial8(kCounted, 1);
  b.AddInitial32(kConnection, static_cast<uint32_t>(-1));
  b.AddInitial32(kTcpPort, static_cast<uint32_t>(std::atoi(argv[2])));
  b.AddInitial32(kUdpPort, static_cast<uint32_t>(std::atoi(argv[3])));
  b.AddInitial32(kBacklog, 4).AddInitial32(kTelegramMax, kTelegramBytes).AddInitial32(kWanted, kDataBytes);
  b.AddInitial32(kTwo, 2);
  b.AddInitialString(kLogName, "telegram.log");
  b.AddProgram(program);
  const std::vector<uint8_t> image = b.Build();
  const std::string path = std::string(argv[1]) + "/j8.cod";
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  return 0;
}
