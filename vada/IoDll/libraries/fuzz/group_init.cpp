// Hostile configuration for the channel groups: a module node of any of the
// thirty libraries, with channel names and channel parameter texts taken from
// the input, made into a module whose Init binds and reads them all; then
// scans whose requests are built and whose replies (more input) are parsed,
// and exchanges. Every request built must be a whole request ended by CR
// inside its buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "catalogue.h"
#include "codeimage/serial_config_writer.h"
#include "foundation/io_node_access.h"
#include "foundation/type_code.h"
#include "io_built_vmdb.h"

namespace velmora::modules {
namespace {

// Names the groups know, so that short inputs reach the bindings.
const char* const kNames[] = {"AI ",        "AO ",        "DI ",          "DO ",         "DI Counter ", "DI Reset ",
                              "Temp ",      "Clear High ", "Clear Low ",  "Max ",        "Min ",        "Clear Max ",
                              "Clear Min ", "Set CJC ",   "CJC",          "Enable CJC",  "Set CJC",     "LED Host Control",
                              "On Call",    "Reset Watchdog", "Error code", "Connect State", "Scan Time"};
const uint16_t kTypes[] = {kTypeBool, kTypeReal, kTypeUdint, kTypeDint, kTypeInt};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  // Past the end of the input this gives 0, and Line an empty string, so a short input still makes
  // a complete run.
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  // Up to the next newline (or the end), at most `limit` bytes.
  std::string Line(size_t limit) {
    // A line cut off at the limit leaves its remaining bytes for the next read. The newline is
    // skipped only when it is the very next byte.
    std::string line;
    while (at_ < size_ && data_[at_] != '\n' && line.size() < limit) line += static_cast<char>(data_[at_++]);
    if (at_ < size_ && data_[at_] == '\n') ++at_;
    return line;
  }
  bool done() const { return at_ >= size_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

class CommandList final : public ::velmora::modules::CommandList {
 public:
  void Append(ModuleCommandInterface* command) override {
    // Further commands are dropped, which bounds the work of one input. The list holds bare
    // pointers and deletes none.
    if (commands.size() < 4096) commands.push_back(command);
  }
  std::vector<ModuleCommandInterface*> commands;
};

// Run keeps one of these as a static, so the driver is installed on the first input and reused for
// the later ones.
struct Environment {
  Environment() { layout.Install(VELMORA_TEST_IO_DRIVER, kTestDriver); }
  test_plugins::PluginLayout layout;
  IoHooks hooks;
};

void Run(const uint8_t* data, size_t size) {
  static Environment environment;
  Reader in(data, size);
  const catalogue::Library& library = catalogue::kLibraries[in.Byte() % catalogue::kLibraryCount];
  const LibraryDescriptor& descriptor = *library.descriptor;
  const int32_t row = in.Byte() % descriptor.model_count;
  const int32_t flags = in.Byte() & 3;
  const std::string parameters = in.Line(160);

  tools::IoConfigWriter io;
  io.Driver("Vada_TestIo").Root(1).Group(tools::SerialPortPayload("COM7", "9600", "N,8,1", 0, 0));
  io.SubGroup(tools::SerialModulePayload(1, descriptor.names[row], parameters));
  // Next free address in the tables for BOOL, INT and the 32-bit types. Two INT channels take 1
  // and 2 and leave 3, so the 16-bit table is then sized with 4 and 3.
  uint16_t next[3] = {1, 1, 1};
  for (int channel = 0; channel < 24 && !in.done(); ++channel) {
    const uint8_t kind = in.Byte();
    std::string name;
    if (kind & 0x80) {
      // A kind of 0x80 is 128, and 128 % 23 picks entry 13, "Set CJC ". Its trailing blank asks
      // for a number, read as a signed byte, so that 0xFF gives "Set CJC -1" and negative indexes
      // are tried too.
      name = kNames[kind % std::size(kNames)];
      if (name.back() == ' ') name += std::to_string(static_cast<int>(static_cast<int8_t>(in.Byte())));
    } else {
      name = in.Line(20);
    }
    const uint16_t type = kTypes[in.Byte() % std::size(kTypes)];
    const int table = type == kTypeBool ? 0 : (type == kTypeInt ? 1 : 2);
    io.Channel(type, next[table]++, 0, tools::SerialChannelPayload(name, 0x400, in.Line(160)));
  }
  tools::CodeImageBuilder image = IoImage();
  image.SetSizing(tools::ValueTable::k8Bit, static_cast<uint16_t>(next[0] + 1), next[0], 0)
      .SetSizing(tools::ValueTable::k16Bit, static_cast<uint16_t>(next[1] + 1), next[1], 0)
      .SetSizing(tools::ValueTable::k32Bit, static_cast<uint16_t>(next[2] + 1), next[2], 0);
  IoBuilt built(io.BuildInto(image));
  if (built.result != 0) return;
  void* root = IoDriverFindByName(built.vmdb, "Vada_TestIo");
  // The root's first child is the serial port, and the port's first child is the module.
  void* node = IoNodeFirstChild(built.vmdb, IoNodeFirstChild(built.vmdb, root));
  RemoteModule* module = CreateFamilyModule(descriptor);
  if (module == nullptr) return;
  if (module->Init(built.vmdb, node, static_cast<int32_t>(in.Byte()) * 200, flags)) {
    for (int scan = 0; scan < 3; ++scan) {
      module->Exchange();
      // The answer is ignored: commands are built on every scan, due or not.
      module->IsDue();
      CommandList list;
      module->BuildCommands(&list);
      for (ModuleCommandInterface* command : list.commands) {
        char request[128] = {};
        if (command->BuildRequest(request, sizeof request) == kResultOk) {
          // Without a terminator strnlen returns the full buffer size, so an unterminated request
          // aborts as well.
          const size_t length = strnlen(request, sizeof request);
          if (length == 0 || length >= sizeof request || request[length - 1] != '\r') std::abort();
        }
        // At most 127 bytes go into the zeroed 128-byte area, so the reply stays terminated.
        const std::string reply = in.Line(127);
        char area[128] = {};
        std::memcpy(area, reply.data(), reply.size());
        const ModuleResult result = command->ParseReply(area, sizeof area);
        // No more bytes will follow, so an incomplete reply is recorded as a timeout.
        module->GetScanSettings()->last_result.store(result == kResultIncomplete ? kResultTimeout : result);
      }
    }
  }
  // A failed Init also ends here, so the module is released on both paths.
  module->Release();
}

}  // namespace
}  // namespace velmora::modules

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  velmora::modules::Run(data, size);
  return 0;
}
