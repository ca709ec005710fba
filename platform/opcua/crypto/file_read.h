#pragma once
// Reading the files the security library is given (keys, certificates, the
// trust list's entries), which anyone who can write files on the controller
// may have replaced: only a regular file is read (files/fresh_file.h,
// OpenFileToRead), so that a FIFO or a device at the name is refused without
// being opened and no read waits on it.
#include <cstddef>
#include <string>

namespace velmora::opcua::crypto {

// The whole regular file at `path` into `contents`; false with errno telling
// why: as OpenFileToRead leaves it (see OwnFileRefusal), EFBIG for a file
// larger than `max_size`, or the read's own error.
bool readRegularFile(const std::string& path, size_t max_size, std::string& contents);

}  // namespace velmora::opcua::crypto
