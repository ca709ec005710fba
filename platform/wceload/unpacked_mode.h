#pragma once
// The mode of an unpacked file. A cabinet holds no Unix modes, so the file's
// first bytes decide: a program (an ELF file, or a script starting with "#!")
// is executable, anything else is not. The mode is set whole, whatever the
// process's umask.
#include <sys/types.h>

#include <string>
#include <string_view>

namespace velmora {

constexpr mode_t kProgramMode = 0755;
constexpr mode_t kFileMode = 0644;

// `head`: the file's first bytes (four, or all of a shorter file).
bool IsProgram(std::string_view head);

// Sets the mode of the regular file at `path`, opened as the caller's own
// (see OpenOwnFile): a link, a second name or a FIFO there is refused. False,
// with `message` saying why, when it could not be read or changed.
bool SetUnpackedMode(const std::string& path, std::string* message);

}  // namespace velmora
