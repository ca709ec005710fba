#pragma once
// What the module libraries read of the configuration records: a module's
// ModuleConfig (level 3) and a channel's ChannelConfig name (level 4). The
// records lie in the running code image: they are read within the record and
// never written.
#include <cstdint>
#include <string_view>

namespace velmora {
struct Vmdb;
}

namespace velmora::modules {

constexpr uint32_t kConfigTextSize = 16;

struct ModuleConfigView {
  uint16_t address = 0;              // the configured address; its low 8 bits are sent
  char model[kConfigTextSize + 1] = {};  // the display name, NUL-terminated
  const char* parameters = nullptr;  // the parameter text, not necessarily NUL-terminated
  uint32_t parameters_size = 0;      // bytes from `parameters` to the record's end
};

// False when the node has no level-3 payload holding the fixed fields.
bool ReadModuleConfig(Vmdb* engine, const void* node, ModuleConfigView* out);

// The channel's name field, NUL-terminated in `name`; empty when the node is
// not a channel.
std::string_view ChannelName(Vmdb* engine, const void* node, char (&name)[kConfigTextSize + 1]);

// The channel's parameter text (from byte 36 of its ChannelConfig, up to its
// NUL or the record's end), at most `size` - 1 characters, NUL-terminated in
// `text`; empty when there is none.
void ChannelParameterText(Vmdb* engine, const void* node, char* text, uint32_t size);

// Whether the name fits an indexed pattern such as "AI %d" (the blank takes
// any run of blanks, none included) with an index below `count`, compared
// unsigned so that negative numbers fail; the index goes to `index`.
bool MatchIndexedName(std::string_view name, const char* pattern, uint32_t count, uint32_t* index);

}  // namespace velmora::modules
