// Writes DIR/j8.cod: a small application that counts up once per 100 ms
// cycle, so that a new user sees the runtime start it and cycle, and reaches
// it from outside.
//
//   make_demo_app DIR [--restart] [--opcua PORT]
//
// Always: DINT 1 "Counter" and BOOL 1 "Restart" in the default Modbus map
// (unit 1): the counter in holding registers 0-1, the restart request in
// coil 0, for a Modbus master on the workbench port.
// --restart: the restart block of "FB\Fb_Kov.dll" restarts the runtime on a
// rising "Restart" (the program directory must hold FB\Fb_Kov.dll and
// FB\Fb_Kov_Restart.exe, as an installed one does).
// --opcua PORT: the OPC UA driver "VADA\Vada_UaGate.dll" serves "Counter" (read
// only) and "Restart" (read and write) in the folder "Demo" on PORT, to
// anonymous clients and to the user "op" (password "secret"), with the
// policies None, Basic128Rsa15, Basic256 and Basic256Sha256.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "codeimage/code_image_builder.h"
#include "codeimage/io_config_writer.h"
#include "codeimage/modbus_section_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "foundation/type_code.h"
#include "uagate_fixture.h"
#include "vmasm/vm_assembler.h"

namespace {

using namespace velmora::tools;

constexpr uint16_t kCounter = 1, kStep = 2;  // DINT
constexpr uint16_t kRestart = 1, kReady = 2;  // BOOL
constexpr int16_t kRestartClass = 200;

struct Options {
  std::string dir;
  bool restart = false;
  uint32_t opcua_port = 0;
};

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--restart") {
      options->restart = true;
    } else if (arg == "--opcua" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port == 0 || port > 65535) return false;
      options->opcua_port = static_cast<uint32_t>(port);
    } else if (options->dir.empty() && arg.rfind("--", 0) != 0) {
      options->dir = arg;
    } else {
      return false;
    }
  }
  return !options->dir.empty();
}

void AddSymbol(SymbolSectionWriter& symbols, uint16_t type_code, uint16_t index, const char* name) {
  SymbolDesc symbol;
  symbol.type_code = type_code;
  symbol.index = index;
  symbol.name = name;
  symbols.Add(symbol);
}

ModbusMappingDesc Mapped(uint16_t area, uint16_t type_code, uint16_t index) {
  ModbusMappingDesc m;
  m.request = area;
  m.type_code = type_code;
  m.index = index;
  return m;
}

// Unit 1: holding registers 0-1 (area 1) and coils 0-7 (area 2).
ModbusSectionWriter ModbusMap() {
  ModbusSectionWriter modbus;
  modbus.SlaveMap(1, 1, "Demo").Area(1, 1, 3, 0, 2).Area(2, 1, 1, 0, 8);
  modbus.Mapping(Mapped(1, velmora::kTypeDint, kCounter)).Mapping(Mapped(2, velmora::kTypeBool, kRestart));
  return modbus;
}

IoConfigWriter OpcUaConfig(uint32_t port) {
  namespace ua = velmora::vada::ua::testing;
  ua::RootPayload root;
  root.texts[0] = "Demo";
  root.users = R"([{"name": "op", "password": "secret"}])";
  constexpr uint32_t kPolicies = 1 | 4 | 32;  // None, Basic128Rsa15, Basic256 (with Basic256Sha256)
  IoConfigWriter io;
  io.Driver("Vada_UaGate").Root(1, root.Bytes()).Group(ua::EndpointPayload("", port, kPolicies));
  io.SubGroup(ua::FolderPayload("Demo"));
  io.Channel(velmora::kTypeDint, kCounter, 0, ua::VariablePayload("Counter", 0));
  io.Channel(velmora::kTypeBool, kRestart, 0, ua::VariablePayload("Restart", 2));
  return io;
}

std::vector<uint8_t> DemoImage(const Options& options) {
  CodeImageBuilder b;
  SymbolSectionWriter symbols;
  AddSymbol(symbols, velmora::kTypeDint, kCounter, "Counter");
  AddSymbol(symbols, velmora::kTypeBool, kRestart, "Restart");
  b.SetSymbolSection(symbols.SetCapacity(8).Bytes());
  b.SetName("Demo").SetPeriodUs(100000);
  b.SetSizing(ValueTable::kTime, 1, 0, 0).SetSizing(ValueTable::k32Bit, 4, 2, 0);
  b.SetSizing(ValueTable::k8Bit, 4, 2, 0);
  b.AddInitial32(kStep, 1);
  VmAssembler program;
  program.Op("ADD.DINT", {kCounter, kCounter, kStep});
  if (options.restart) {
    b.AddFbClass(kRestartClass, 1, "KOV_RTRESTART");
    b.AddFbInstance(kRestartClass, 1);
    program.Op("CALLFB", {1, std::vector<int64_t>{kRestart, kReady}});
  }
  b.AddProgram(program.Op("END").Bytes());
  b.SetExtensionLevel(25).SetExtensionSection(2, ModbusMap().Section());
  return options.opcua_port == 0 ? b.Build() : OpcUaConfig(options.opcua_port).BuildInto(b);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, &options)) {
    std::fprintf(stderr, "usage: %s DIR [--restart] [--opcua PORT]\n", argv[0]);
    return 2;
  }
  const std::vector<uint8_t> image = DemoImage(options);
  const std::string path = options.dir + "/j8.cod";
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    return 1;
  }
  std::printf("%s (%zu bytes)\n", path.c_str(), image.size());
  return 0;
}
