// Requests per second of Modbus reads through MBSLAVETCP (one request per
// execution, a 1 ms cycle) beside the workbench port's Modbus service on the
// same map, both asked by the libmodbus master of tools/ one request after
// another (ten holding registers each). Prints one line per case and the
// block's share of the workbench port's rate.
// A plain program: bench_modbus_slave_blocks [seconds per case, default 3].
#include <sys/socket.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "codeimage/code_image_builder.h"
#include "codeimage/modbus_section_writer.h"
#include "codeimage/symbol_section_writer.h"
#include "vmasm/vm_assembler.h"
#include "workbench_client/runtime_process.h"
#include "workbench_client/workbench_client.h"

namespace {

using velmora::tools::ValueTable;

// 8-bit 1 TRUE, 2 open; DINT 1 the block's port.
std::vector<uint8_t> Application(uint16_t port) {
  velmora::tools::ModbusSectionWriter m;
  m.SlaveMap(1, 5, "Plant").Area(10, 1, 3, 0, 200);
  velmora::tools::CodeImageBuilder b;
  b.SetSymbolSection(velmora::tools::SymbolSectionWriter().SetCapacity(4).Bytes());
  b.SetName("MbBench").SetChangeKeys(0x51, 0x52).SetPeriodUs(1000);
  b.SetSizing(ValueTable::k8Bit, 4, 3, 0).SetSizing(ValueTable::k32Bit, 4, 3, 0).SetSizing(ValueTable::kTime, 1, 0, 0);
  b.AddInitial8(1, 1).AddInitial32(1, port);
  b.AddFbClass(53, 1, "MBSLAVETCP").AddFbInstance(53, 1, 1);
  velmora::tools::VmAssembler main;
  main.Op("CALLFB", {1, std::vector<int64_t>{1, 1, 2}});
  b.AddProgram(main.Op("END").Bytes());
  b.AddProgramList("@@C", {1});
  return m.BuildInto(b.SetExtensionLevel(25));
}

// Reads per second the libmodbus master reaches on a port within `seconds`.
double ReadsPerSecond(const std::filesystem::path& probe, uint16_t port, int seconds) {
  const std::string command = probe.string() + " " + std::to_string(port) + " 5 loop 1 10 " +
                              std::to_string(seconds * 1000);
  std::string output;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
    pclose(pipe);
  }
  if (output.rfind("ok ", 0) != 0) {
    std::fprintf(stderr, "bench_modbus_slave_blocks: %s: %s", command.c_str(), output.c_str());
    return 0;
  }
  return std::atof(output.c_str() + 3) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  const std::filesystem::path build =
      std::filesystem::weakly_canonical(std::filesystem::absolute(argv[0])).parent_path().parent_path();
  const std::filesystem::path probe = build / "tools" / "modbus_probe" / "modbus_probe";
  wbclient::RuntimeProcess runtime((build / "program" / "Velmora").string());
  const uint16_t port = wbclient::FreePort(SOCK_STREAM);
  runtime.WriteFile("j8.cod", Application(port));
  if (!runtime.Start()) {
    std::fprintf(stderr, "bench_modbus_slave_blocks: the program did not start\n%s", runtime.Log().c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the first cycles open the block's port
  const double block = ReadsPerSecond(probe, port, seconds);
  const double workbench = ReadsPerSecond(probe, runtime.workbench_port(), seconds);
  std::printf("%-40s %8.0f reads/s\n", "MBSLAVETCP, one request an execution", block);
  std::printf("%-40s %8.0f reads/s\n", "workbench port's Modbus service", workbench);
  std::printf("%-40s %8.2f\n", "block / workbench port", workbench > 0 ? block / workbench : 0.0);
  return block > 0 && workbench > 0 ? 0 : 1;
}
