#pragma once
// Decoders of the download (kinds 2, 3, 4) and start (kinds 5 to 8) requests.
// They only read the slot's frame; the records point into it and live until
// the request is released.
#include "services/network_services.h"

namespace velmora {

struct CommServer;

// 1 with the record filled when the slot holds a complete download request
// that carries at least its block type and length; else 0, record untouched.
// data_size is what the frame holds behind the name: a length field above it
// is a request that lies.
int ParseDownloadRequest(CommServer* server, int slot, DownloadRequest* out);
// 1 with the record filled for a complete kind 5 to 8 that carries its mode
// and paused bytes; else 0.
int ParseStartRequest(CommServer* server, int slot, StartRequest* out);

}  // namespace velmora
