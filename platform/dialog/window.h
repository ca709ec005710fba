#pragma once
// A window of the dialog layer: one FLTK widget with a control id. It is the
// layer's LayoutWindow, so the layout library can place it; positions are
// given in the client coordinates of the parent window, as on the
// controller, and translated to FLTK's window coordinates here.
//
// Commands: a control reports a notification (its id and a code) to its own
// OnCommand first, then to each parent window's in turn, up to the dialog.
// Timers and posted messages arrive on the user-interface thread; Post may be
// called from any thread.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "layout/layout_window.h"

class Fl_Widget;
class Fl_Group;

namespace velmora::dialog {

// Notification codes of the controls.
constexpr int kButtonClicked = 0;
constexpr int kEditSetFocus = 0x100;
constexpr int kEditKillFocus = 0x200;
constexpr int kEditChange = 0x300;
constexpr int kTabSelectionChange = -551;

// "Arial" at 10 points: the face fontconfig gives for "Arial" (a face of
// Arial's widths where one is installed).
constexpr int kArialFontPoints = 10;
// The system font every control starts with: FLTK's normal size on a 96-DPI
// screen, in pixels, scaled to the screen like everything else.
constexpr int kSystemFontPixelsAt96 = 14;
int SystemFontPixels();

class Window : public LayoutWindow {
 public:
  Window();
  ~Window() override;
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  bool exists() const { return widget_ != nullptr; }
  Fl_Widget* widget() const { return widget_; }
  int id() const { return id_; }
  static Window* FromWidget(const Fl_Widget* widget);

  // LayoutWindow.
  void Move(const LayoutRect& rect) override;
  LayoutRect ScreenRect() const override;
  LayoutRect ClientRect() const override;
  void SetParent(LayoutWindow* parent) override;
  LayoutWindow* ChildById(int id) const override;

  // Small window operations.
  Window* GetParent() const;
  void SetText(const std::string& text);
  std::string GetText() const;
  void Enable(bool enable);
  bool IsEnabled() const;
  void Show(bool show);
  bool IsVisible() const;
  void SetFocus();
  bool HasFocus() const;
  // "Arial" of the given size in points, for the screen (labels and texts).
  void SetFont(int points);
  int FontPixels() const;
  void SetTimer(int timer_id, int period_ms);
  void KillTimers();

  // Posts a message to the window's queue; any thread. A window destroyed
  // before delivery drops it.
  static void Post(Window* target, uint32_t message, uint64_t wparam, int64_t lparam);
  static void DeliverPostedMessages();

  // Offers a notification of control `id` to this window and then up the
  // parent chain.
  void RouteCommand(int id, int code);

  virtual bool OnCommand(int id, int code);
  virtual void OnTimer(int timer_id);
  virtual intptr_t OnMessage(uint32_t message, uint64_t wparam, int64_t lparam);
  // Whether this window ends the routing of Enter (a dialog or a page).
  virtual bool TakesEnter() const { return false; }
  virtual void OnOK() {}

 protected:
  // Adopts a widget the subclass made; `container` when the widget hosts
  // child windows, which it then must not delete itself.
  void Attach(Fl_Widget* widget, int id, Window* parent, bool container);
  void Notify(int code) { RouteCommand(id_, code); }
  // The font of the widget changed: a control made of several widgets hands
  // it on to them.
  virtual void FontChanged() {}
  // The client area's origin in the coordinates of the top-level window.
  void ClientOrigin(int* x, int* y) const;

 private:
  struct Timer;
  void Destroy();

  Fl_Widget* widget_ = nullptr;
  int id_ = 0;
  bool container_ = false;
  uint64_t serial_;
  std::vector<std::unique_ptr<Timer>> timers_;
};

// Creates widgets outside any FLTK group that happens to be current.
void NoCurrentGroup();

}  // namespace velmora::dialog
