/*
 * Connects the runtime's virtual service interface to the free functions that do the work. The
 * methods mostly hand their arguments on unchanged, and a few drop a parameter the free function
 * does not take. Extended requests get more: HandleExtendedRequest supplies the check value, and
 * ExecuteExtendedRequest derives from the frame header how many bytes the request may use before
 * it is executed. The class code here adds no state or locking of its own.
 */
#include "workbench/workbench_services.h"

#include "workbench/comm_server.h"
#include "workbench/download_request.h"
#include "foundation/byte_order.h"
#include "workbench/extended_request.h"
#include "workbench/signal_recorder.h"

namespace velmora {

void WorkbenchServices::CommServerOpen(CommServer* server, const CommServerConfig& config, void*) {
  // The third interface parameter is not used, so a callback given here is never called through
  // this path.
  velmora::CommServerOpen(server, config);
}
// The velmora:: qualifier matters in these wrappers: a bare name would find the member first, and
// here the method would call itself without end.
void WorkbenchServices::CommServerClose(CommServer* server) { velmora::CommServerClose(server); }
bool WorkbenchServices::CommServerListening(const CommServer* server) { return velmora::CommServerListening(server); }
const char* WorkbenchServices::CommServerListenFailure(const CommServer* server) {
  return velmora::CommServerListenFailure(server);
}

uint16_t WorkbenchServices::CommServerDiscoveryPort(const CommServer* server) {
  return velmora::CommServerDiscoveryPort(server);
}
void WorkbenchServices::CommServerPoll(CommServer* server, const ReadyWait* ready) {
  velmora::CommServerPoll(server, ready);
}
void WorkbenchServices::CommServerWatch(const CommServer* server, ReadyWait* wait) {
  velmora::CommServerWatch(server, wait);
}
// The fake runtime reads the result as the request's kind, with 0 for none waiting, and uses the
// slot written here for the answer and the release.
int WorkbenchServices::CommServerNextRequest(CommServer* server, int* slot) {
  return velmora::CommServerNextRequest(server, slot);
}
void WorkbenchServices::CommServerReleaseRequest(CommServer* server, int slot) {
  velmora::CommServerReleaseRequest(server, slot);
}

void WorkbenchServices::CommServerHoldRequest(CommServer* server, int slot) {
  velmora::CommServerHoldRequest(server, slot);
}

bool WorkbenchServices::CommServerRequestHeld(const CommServer* server, int slot) {
  return velmora::CommServerRequestHeld(server, slot);
}
void WorkbenchServices::CommServerSendStatus(CommServer* server, int slot, uint16_t status) {
  velmora::CommServerSendStatus(server, slot, status);
}
// The fake runtime takes only a result of 1 as a parsed request and reads the output after that
// check.
int WorkbenchServices::ParseDownloadRequest(CommServer* server, int slot, DownloadRequest* out) {
  return velmora::ParseDownloadRequest(server, slot, out);
}
int WorkbenchServices::ParseStartRequest(CommServer* server, int slot, StartRequest* out) {
  return velmora::ParseStartRequest(server, slot, out);
}
uint8_t* WorkbenchServices::CommServerExtendedRequest(CommServer* server, int slot) {
  return velmora::CommServerExtendedRequest(server, slot);
}
uint8_t* WorkbenchServices::CommServerExtendedReply(CommServer* server, int slot) {
  return velmora::CommServerExtendedReply(server, slot);
}
void WorkbenchServices::CommServerSendDataReply(CommServer* server, int slot, uint32_t n) {
  velmora::CommServerSendDataReply(server, slot, n);
}
const uint8_t* WorkbenchServices::CommServerRequestFrame(CommServer* server, int slot) {
  return velmora::CommServerRequestFrame(server, slot);
}
uint8_t* WorkbenchServices::CommServerSendBuffer(CommServer* server, int slot) {
  return velmora::CommServerSendBuffer(server, slot);
}
void WorkbenchServices::CommServerSend(CommServer* server, int slot, uint32_t n) {
  velmora::CommServerSend(server, slot, n);
}

uint32_t WorkbenchServices::HandleExtendedRequest(Vmdb* vmdb, const uint8_t* request, uint8_t* reply) {
  // This is the same execution as below with the event server port as the fixed check value.
  return ExecuteExtendedRequest(vmdb, request, reply, kEventServerPort);
}

// The request lies at byte 5 of a slot's receive buffer, behind the frame
// header whose length counts the kind byte and the request: that bounds what
// the request may claim. The buffer is cleared behind each frame, so even a
// header that says nothing useful never lets a request see stale bytes.
uint32_t WorkbenchServices::ExecuteExtendedRequest(Vmdb* vmdb, const uint8_t* request, uint8_t* reply,
                                                   uint32_t check_value) {
  // The pointer must lie 5 bytes into a frame buffer, since the header is read backwards from it.
  // A request in a buffer of its own has to go to ExecuteExtendedRequestSized with its size, as
  // the test fixture does.
  const uint8_t* frame = request - 5;
  const uint32_t length = LoadBe16(frame + 2);
  // The lower limit keeps length - 1 from wrapping round to a huge unsigned value when the header
  // says 0.
  const bool framed = frame[0] == 'J' && frame[1] == '8' && length >= 1 && length <= kMaxEngineFrameLength;
  // The kind byte is taken off the length: header bytes 00 0B give 11, so the request may use 10
  // bytes. Without a valid header the fixed capacity is the bound.
  return ExecuteExtendedRequestSized(vmdb, request, framed ? length - 1 : kExtendedReplyCapacity, reply, check_value);
}

int WorkbenchServices::ConfigureSignalRecorder(Vmdb* vmdb, uint16_t, const uint8_t* config_words) {
  // The 16-bit parameter in the middle is ignored, so its value has no effect on the
  // configuration.
  return velmora::ConfigureSignalRecorder(vmdb, config_words);
}
void WorkbenchServices::TriggerSignalRecorder(Vmdb* vmdb, uint16_t, int16_t flag) {
  // Any nonzero flag counts as true, negative values included.
  velmora::TriggerSignalRecorder(vmdb, flag != 0);
}
void WorkbenchServices::SampleSignalRecorder(Vmdb* vmdb) { velmora::SampleSignalRecorder(vmdb); }

}  // namespace velmora
