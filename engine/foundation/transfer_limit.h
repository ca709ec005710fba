#pragma once
// The largest file a peer may store on the controller: a code download
// ("j8.cod", "j8.upd") or a file written through the workbench's file
// service. Without it a peer could fill the disk the retained values and the
// saved VMDB need. The default holds any real application; the runtime may
// set another before it serves.
#include <cstdint>

namespace velmora {

constexpr uint64_t kDefaultTransferLimit = uint64_t{64} << 20;

uint64_t TransferSizeLimit();
void SetTransferSizeLimit(uint64_t bytes);

}  // namespace velmora
