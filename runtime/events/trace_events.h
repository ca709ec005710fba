#pragma once
// The runtime's trace texts as events: while a server is attached, every
// text of the trace sink also becomes a class-8 event of that server (cut to
// 255 characters); the output that was in place before (standard error by
// default) keeps receiving a copy.
//
// Lock: the sink's lock guards the attached server, so that no text reaches
// a server after DetachTraceEvents returned. It is taken before the server's
// own lock and never while that one is held.
namespace velmora {

struct EventServer;

void AttachTraceEvents(EventServer* server);
// Restores the output that was in place before AttachTraceEvents.
void DetachTraceEvents();

}  // namespace velmora
