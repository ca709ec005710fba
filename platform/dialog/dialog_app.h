#pragma once
// The dialog application: the display connection, and the event loop that
// windows, timers and posted messages share. Everything here runs on the
// user-interface thread, the thread that called InitDialogs.
#include <string>

namespace velmora::dialog {

// Connects to the X server of $DISPLAY once and keeps that connection for the
// life of the program (it is never closed and opened again), then takes the
// screen's resolution for the layout. False without a display; `why` then
// says which display did not answer.
bool InitDialogs(std::string* why = nullptr);
// Waits up to `seconds` for events, timers and posted messages and handles
// them; returns at once when something was handled.
void PumpEvents(double seconds);
// Handles everything pending, without waiting.
void FlushEvents();

}  // namespace velmora::dialog
