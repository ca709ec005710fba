#pragma once
// Unpacks a cabinet file into a folder under the controller root, all or
// nothing: every entry name is checked before anything is written, the
// cabinet is unpacked (checksums checked) into a fresh folder beside the
// target, and only a whole unpacked cabinet is moved file by file into the
// target. Files of the target that the cabinet does not hold stay. Programs
// among the files are made executable (unpacked_mode.h).
#include <string>

namespace velmora {

enum class CabinetResult {
  kInstalled = 0,
  kUnreadable,    // no such file, or it cannot be opened
  kDamaged,       // not a cabinet, truncated, or a checksum that does not match
  kBadEntry,      // an entry name that would leave the target (cabinet_entry.h)
  kUnsafeTarget,  // a folder on the way is a link leading out of the controller root, or not a folder
  kWriteFailed,
};

// `target` is a native folder below ControllerRoot(); it and its parents are
// made when missing. `message` says why a cabinet was refused.
CabinetResult InstallCabinet(const std::string& cabinet, const std::string& target, std::string* message);

}  // namespace velmora
