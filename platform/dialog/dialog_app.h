#pragma once
// The dialog application: whether a display can be used, and the event loop
// that windows, timers and posted messages share. Everything here but
// DisplayAvailable runs on the user-interface thread, the thread that called
// InitDialogs.
namespace velmora::dialog {

// True when an X server answers on $DISPLAY.
bool DisplayAvailable();
// Opens the display and takes the screen's resolution for the layout.
// False without a display.
bool InitDialogs();
// Waits up to `seconds` for events, timers and posted messages and handles
// them; returns at once when something was handled.
void PumpEvents(double seconds);
// Handles everything pending, without waiting.
void FlushEvents();

}  // namespace velmora::dialog
