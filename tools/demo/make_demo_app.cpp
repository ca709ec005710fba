// Writes DIR/j8.cod: a small application that counts up once per 100 ms
// cycle, so that a new user sees the runtime start it and cycle, and reaches
// it from outside.
//
//   make_demo_app DIR [--restart] [--opcua PORT [--opcua-security LIST]]
//
// Always: DINT 1 "Counter" and BOOL 1 "Restart" in the default Modbus map
// (unit 1): the counter in holding registers 0-1, the restart request in
// coil 0, for a Modbus master on the workbench port.
// --restart: the restart block of "FB\Fb_Kov.dll" restarts the runtime on a
// rising "Restart" (the program directory must hold FB\Fb_Kov.dll and
// FB\Fb_Kov_Restart.exe, as an installed one does).
// --opcua PORT: the OPC UA driver "VADA\Vada_UaGate.dll" serves "Counter" (read
// only) and "Restart" (read and write) in the folder "Demo" on PORT, to
// anonymous clients and to the user "op" (password "secret").
// --opcua-security LIST: the security policies the endpoint offers, named as
// the driver's configuration names them and separated by commas: None,
// Basic128Rsa15, Basic256 (which brings Basic256Sha256 along). Without None
// the endpoint is secure only. Default: all three. The configuration names no
// message security modes: a secured policy always offers Sign and
// SignAndEncrypt.
//
// The application is made for a warm start: stopped, it goes on from the
// values it had (see ChangeKeys).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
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

// The endpoint's security-policy bits of the driver's configuration.
struct PolicyName {
  const char* name;
  uint32_t bit;
};
constexpr PolicyName kPolicies[] = {{"None", 1}, {"Basic128Rsa15", 4}, {"Basic256", 32}};
constexpr uint32_t kAllPolicies = 1 | 4 | 32;

struct Options {
  std::string dir;
  bool restart = false;
  uint32_t opcua_port = 0;
  uint32_t opcua_policies = 0;  // 0: not given
};

const PolicyName* FindPolicy(const std::string& name) {
  for (const PolicyName& policy : kPolicies) {
    if (name == policy.name) return &policy;
  }
  return nullptr;
}

// The bits of a comma-separated list of policy names; 0 with the reason in
// `error` for a list that names anything else.
uint32_t ParsePolicies(const std::string& list, std::string* error) {
  uint32_t bits = 0;
  std::istringstream entries(list + ",");
  for (std::string entry; std::getline(entries, entry, ',');) {
    const PolicyName* policy = FindPolicy(entry);
    if (policy == nullptr) {
      *error = "unknown security policy \"" + entry +
               "\": the configuration names None, Basic128Rsa15 and Basic256 (which brings Basic256Sha256)";
      if (entry.find(':') != std::string::npos) {
        *error += ", and no modes: a secured policy offers Sign and SignAndEncrypt";
      }
      return 0;
    }
    bits |= policy->bit;
  }
  return bits;
}

bool ParseOptions(int argc, char** argv, Options* options, std::string* error) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--restart") {
      options->restart = true;
    } else if (arg == "--opcua" && i + 1 < argc) {
      char* end = nullptr;
      const unsigned long port = std::strtoul(argv[++i], &end, 10);
      if (*end != '\0' || port == 0 || port > 65535) return false;
      options->opcua_port = static_cast<uint32_t>(port);
    } else if (arg == "--opcua-security" && i + 1 < argc) {
      options->opcua_policies = ParsePolicies(argv[++i], error);
      if (options->opcua_policies == 0) return false;
    } else if (options->dir.empty() && arg.rfind("--", 0) != 0) {
      options->dir = arg;
    } else {
      return false;
    }
  }
  if (options->opcua_policies != 0 && options->opcua_port == 0) {
    *error = "--opcua-security needs --opcua PORT";
    return false;
  }
  return !options->dir.empty();
}

// A warm start (and an online change) takes code only with a first change key
// that is not 0 and equals, as the second does, the key the saved data was
// built with. The demo keys them to what makes it this application: its name,
// and the layout of its data (with or without the restart block). A demo made
// again with the same layout warm-starts on the data of the last one; one of
// another layout is refused by its second key.
uint32_t KeyOf(const std::string& text) {
  const uint32_t crc = BuilderCrc(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  return crc != 0 ? crc : 1;
}

void ChangeKeys(CodeImageBuilder& b, const std::string& name, const Options& options) {
  const std::string layout = std::string("DINT Counter, DINT step, BOOL Restart, BOOL ready") +
                             (options.restart ? ", KOV_RTRESTART" : "");
  b.SetChangeKeys(KeyOf(name), KeyOf(layout));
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

IoConfigWriter OpcUaConfig(uint32_t port, uint32_t policies) {
  namespace ua = velmora::vada::ua::testing;
  ua::RootPayload root;
  root.texts[0] = "Demo";
  root.users = R"([{"name": "op", "password": "secret"}])";
  IoConfigWriter io;
  io.Driver("Vada_UaGate").Root(1, root.Bytes()).Group(ua::EndpointPayload("", port, policies));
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
  ChangeKeys(b, "Demo", options);
  // Every variable is in the kept range: a warm start gives none its initial value again.
  b.SetSizing(ValueTable::kTime, 1, 0, 0).SetSizing(ValueTable::k32Bit, 4, 2, 2);
  b.SetSizing(ValueTable::k8Bit, 4, 2, 2);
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
  if (options.opcua_port == 0) return b.Build();
  const uint32_t policies = options.opcua_policies != 0 ? options.opcua_policies : kAllPolicies;
  return OpcUaConfig(options.opcua_port, policies).BuildInto(b);
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  std::string error;
  if (!ParseOptions(argc, argv, &options, &error)) {
    if (!error.empty()) std::fprintf(stderr, "%s\n", error.c_str());
    std::fprintf(stderr, "usage: %s DIR [--restart] [--opcua PORT [--opcua-security None,Basic128Rsa15,Basic256]]\n",
                 argv[0]);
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
