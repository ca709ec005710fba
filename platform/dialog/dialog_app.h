#pragma once
// The dialog application: the display connection, and the event loop that
// windows, timers and posted messages share. Everything here runs on the
// user-interface thread, the thread that called InitDialogs.
#include <functional>
#include <string>

namespace velmora::dialog {

// Connects to the X server of $DISPLAY once and keeps that connection for the
// life of the program (it is never closed and opened again), then takes the
// screen's resolution for the layout. False without a display; `why` then
// says which display did not answer.
bool InitDialogs(std::string* why = nullptr);
// Runs on the user-interface thread when the connection to the display
// breaks (its server ended, or the connection was cut). Nothing of the layer
// may be used from then on, and there is no going back to the event loop:
// the handler ends the program, and when it returns, the layer ends it with
// exit code 1. Without a handler the layer ends the program at once, with
// exit code 1.
void SetDisplayLostHandler(std::function<void()> handler);

// Waits up to `seconds` for events, timers and posted messages and handles
// them; returns at once when something was handled. Posted messages are also
// handled inside the wait of every modal loop (a message box).
void PumpEvents(double seconds);
// Handles everything pending, without waiting.
void FlushEvents();

}  // namespace velmora::dialog
