/*
 * Ties each Window object to one FLTK widget and translates between client coordinates and FLTK's.
 * One map leads from widget to Window, so parents and children are found through FLTK's own widget
 * tree. The other leads from serial to Window, so a queued message never holds a pointer to its
 * target. Post fills the queue under a lock, and DeliverPostedMessages empties it and calls
 * OnMessage. Apart from Post, the code works on the maps and on FLTK without a lock, so it belongs
 * on the user-interface thread.
 */
#include "dialog/window.h"

#include <FL/Fl.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input_.H>
#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

#include <atomic>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace velmora::dialog {
namespace {

// Widgets of live windows, and live windows by serial (user-interface thread).
std::unordered_map<const Fl_Widget*, Window*> windows_by_widget;
std::unordered_map<uint64_t, Window*> windows_by_serial;
// Serials are not reused, so a message for a destroyed window cannot reach a new one at the same
// address.
std::atomic<uint64_t> next_serial{1};

struct Posted {
  uint64_t serial;
  uint32_t message;
  uint64_t wparam;
  int64_t lparam;
};
std::mutex posted_lock;  // guards `posted` only; no other lock is taken under it
std::deque<Posted> posted;

// FLTK's first free font slot, named so that fontconfig picks the face.
constexpr Fl_Font kArialFace = FL_FREE_FONT;

// Adding half of 96 rounds to the nearest pixel: 14 at 120 DPI is (1680 + 48) / 96 = 18.
int ScaledToScreen(int pixels_at_96) { return (pixels_at_96 * CurrentScreenDpi().y + 48) / 96; }

}  // namespace

// FLTK holds the address of a Timer as callback data, so each lives in its own allocation and
// stays put when timers_ grows.
struct Window::Timer {
  Window* owner;
  int id;
  double period;
  static void Tick(void* data) {
    Timer* timer = static_cast<Timer*>(data);
    // Re-armed before the handler runs, because OnTimer may kill the timers and free this one;
    // nothing touches it afterwards.
    Fl::repeat_timeout(timer->period, &Tick, data);
    timer->owner->OnTimer(timer->id);
  }
};

void NoCurrentGroup() { Fl_Group::current(nullptr); }

int SystemFontPixels() { return ScaledToScreen(kSystemFontPixelsAt96); }

Window::Window() : serial_(next_serial++) { windows_by_serial[serial_] = this; }

// The serial goes only here and not in Destroy, which Attach also calls for a window that lives
// on.
Window::~Window() {
  Destroy();
  windows_by_serial.erase(serial_);
}

Window* Window::FromWidget(const Fl_Widget* widget) {
  const auto it = windows_by_widget.find(widget);
  return it == windows_by_widget.end() ? nullptr : it->second;
}

// Attaching again deletes the former widget and ends its timers, since Destroy runs first.
void Window::Attach(Fl_Widget* widget, int id, Window* parent, bool container) {
  Destroy();
  widget_ = widget;
  id_ = id;
  container_ = container;
  windows_by_widget[widget] = this;
  if (widget->as_window() == nullptr) {
    widget->labelsize(SystemFontPixels());
    if (Fl_Input_* input = dynamic_cast<Fl_Input_*>(widget)) input->textsize(SystemFontPixels());
  }
  if (Fl_Group* group = widget->as_group()) {
    // An FLTK group makes itself current when constructed; without end() it would adopt widgets
    // created later.
    group->end();
    group->resizable(nullptr);  // children keep their sizes when it moves
  }
  if (parent != nullptr) SetParent(parent);
}

void Window::Destroy() {
  // Comes before the widget check, as a window without a widget can have timers too.
  KillTimers();
  if (widget_ == nullptr) return;
  windows_by_widget.erase(widget_);
  // Child windows belong to their own owners: hand them back before the
  // group would delete them.
  if (Fl_Group* group = container_ ? widget_->as_group() : nullptr) {
    while (group->children() > 0) group->remove(group->children() - 1);
  }
  if (Fl_Group* parent = widget_->parent()) parent->remove(widget_);
  if (Fl::focus() == widget_) Fl::focus(nullptr);
  delete widget_;
  widget_ = nullptr;
}

// FLTK counts a widget's position from the enclosing window, not from a plain group. A window's
// client area therefore starts at 0, 0, and a group's at its own x and y.
void Window::ClientOrigin(int* x, int* y) const {
  if (widget_ == nullptr || widget_->as_window() != nullptr) {
    *x = *y = 0;
  } else {
    *x = widget_->x();
    *y = widget_->y();
  }
}

void Window::Move(const LayoutRect& rect) {
  if (widget_ == nullptr) return;
  int ox = 0, oy = 0;
  if (Window* parent = GetParent(); parent != nullptr && widget_->as_window() == nullptr) {
    parent->ClientOrigin(&ox, &oy);
  }
  // In a plain group at 20, 30, a rect with left 5 and top 10 puts the widget at 25, 40.
  widget_->resize(ox + rect.left, oy + rect.top, rect.Width(), rect.Height());
  widget_->redraw();
  // The parent repaints the area the widget has left.
  if (widget_->parent() != nullptr) widget_->parent()->redraw();
}

LayoutRect Window::ScreenRect() const {
  if (widget_ == nullptr) return {};
  int x = widget_->x(), y = widget_->y();
  if (widget_->as_window() == nullptr) {
    if (const Fl_Window* top = widget_->window()) {
      x += top->x();
      y += top->y();
    }
  }
  return {x, y, x + widget_->w(), y + widget_->h()};
}

LayoutRect Window::ClientRect() const {
  if (widget_ == nullptr) return {};
  return {0, 0, widget_->w(), widget_->h()};
}

void Window::SetParent(LayoutWindow* parent) {
  if (widget_ == nullptr) return;
  // The cast is unchecked: the parent passed in must be a Window.
  Window* host = static_cast<Window*>(parent);
  Fl_Group* group = host != nullptr && host->widget_ != nullptr ? host->widget_->as_group() : nullptr;
  if (group == nullptr) return;
  // Keep the position relative to the new parent's client area.
  int old_x = 0, old_y = 0, new_x = 0, new_y = 0;
  // The old origin has to be read before add() changes the parent. A widget at x 25 in a group at
  // x 20, moved to a group at x 100, lands at 25 - 20 + 100 = 105.
  if (Window* old = GetParent()) old->ClientOrigin(&old_x, &old_y);
  host->ClientOrigin(&new_x, &new_y);
  widget_->position(widget_->x() - old_x + new_x, widget_->y() - old_y + new_y);
  group->add(widget_);
}

// Searches direct children only and returns the first match; widgets that have no Window are
// passed over.
LayoutWindow* Window::ChildById(int id) const {
  const Fl_Group* group = widget_ != nullptr ? widget_->as_group() : nullptr;
  if (group == nullptr) return nullptr;
  for (int i = 0; i < group->children(); ++i) {
    Window* child = FromWidget(group->child(i));
    if (child != nullptr && child->id_ == id) return child;
  }
  return nullptr;
}

Window* Window::GetParent() const {
  return widget_ != nullptr ? FromWidget(widget_->parent()) : nullptr;
}

void Window::SetText(const std::string& text) {
  if (widget_ == nullptr) return;
  if (Fl_Input_* input = dynamic_cast<Fl_Input_*>(widget_)) {
    // The explicit length keeps text with embedded zero bytes whole; GetText reads by size for the
    // same reason.
    input->value(text.c_str(), static_cast<int>(text.size()));
    return;
  }
  if (Fl_Window* window = widget_->as_window()) {
    window->copy_label(text.c_str());
    return;
  }
  widget_->copy_label(text.c_str());
  widget_->redraw_label();
}

std::string Window::GetText() const {
  if (widget_ == nullptr) return "";
  if (const Fl_Input_* input = dynamic_cast<const Fl_Input_*>(widget_)) {
    return std::string(input->value(), static_cast<size_t>(input->size()));
  }
  return widget_->label() != nullptr ? widget_->label() : "";
}

void Window::Enable(bool enable) {
  if (widget_ == nullptr) return;
  if (enable) {
    widget_->activate();
  } else {
    widget_->deactivate();
  }
}

// Reads the widget's own flag: a control inside a disabled parent still counts as enabled.
bool Window::IsEnabled() const { return widget_ != nullptr && widget_->active(); }

void Window::Show(bool show) {
  if (widget_ == nullptr) return;
  if (show) {
    widget_->show();
  } else {
    widget_->hide();
  }
}

// The widget's own flag as well, so a control on a hidden parent can still report true.
bool Window::IsVisible() const { return widget_ != nullptr && widget_->visible(); }

void Window::SetFocus() {
  if (widget_ != nullptr) widget_->take_focus();
}

bool Window::HasFocus() const { return widget_ != nullptr && Fl::focus() == widget_; }

void Window::SetFont(int points) {
  if (widget_ == nullptr) return;
  // A point is 1/72 inch, and 36 rounds: 10 points at 96 DPI is (960 + 36) / 72 = 13.
  const int pixels = (points * CurrentScreenDpi().y + 36) / 72;
  // The leading space is FLTK's mark for the plain style, neither bold nor italic.
  Fl::set_font(kArialFace, " Arial");
  widget_->labelfont(kArialFace);
  widget_->labelsize(pixels);
  if (Fl_Input_* input = dynamic_cast<Fl_Input_*>(widget_)) {
    input->textfont(kArialFace);
    input->textsize(pixels);
  }
  FontChanged();
  widget_->redraw();
}

int Window::FontPixels() const { return widget_ != nullptr ? widget_->labelsize() : 0; }

void Window::SetTimer(int timer_id, int period_ms) {
  for (auto& timer : timers_) {
    if (timer->id == timer_id) {
      // The pending timeout goes first; otherwise the same Timer would be queued twice and tick
      // twice per period.
      Fl::remove_timeout(&Timer::Tick, timer.get());
      timer->period = period_ms / 1000.0;
      Fl::add_timeout(timer->period, &Timer::Tick, timer.get());
      return;
    }
  }
  timers_.push_back(std::make_unique<Timer>(Timer{this, timer_id, period_ms / 1000.0}));
  Fl::add_timeout(timers_.back()->period, &Timer::Tick, timers_.back().get());
}

// The timeouts must be removed before clear() frees the Timers they point to.
void Window::KillTimers() {
  for (auto& timer : timers_) Fl::remove_timeout(&Timer::Tick, timer.get());
  timers_.clear();
}

// The serial is read from the target here, so the window must stay alive until this call returns.
void Window::Post(Window* target, uint32_t message, uint64_t wparam, int64_t lparam) {
  if (target == nullptr) return;
  {
    std::lock_guard<std::mutex> lock(posted_lock);
    posted.push_back({target->serial_, message, wparam, lparam});
  }
  // Only wakes the user-interface thread's wait; OnMessage is not called from here.
  Fl::awake();
}

// The lock is held just to take one message, so a handler may call Post. What it posts is
// delivered in this same call, which returns once the queue is empty.
void Window::DeliverPostedMessages() {
  for (;;) {
    Posted next;
    {
      std::lock_guard<std::mutex> lock(posted_lock);
      if (posted.empty()) return;
      next = posted.front();
      posted.pop_front();
    }
    // Looked up at delivery, so a window destroyed by an earlier message of this run is skipped
    // too.
    const auto it = windows_by_serial.find(next.serial);
    if (it != windows_by_serial.end()) it->second->OnMessage(next.message, next.wparam, next.lparam);
  }
}

void Window::RouteCommand(int id, int code) {
  for (Window* window = this; window != nullptr; window = window->GetParent()) {
    // After false the parent is asked for through this window, so a handler that deletes its
    // window must return true.
    if (window->OnCommand(id, code)) return;
  }
}

bool Window::OnCommand(int, int) { return false; }
void Window::OnTimer(int) {}
intptr_t Window::OnMessage(uint32_t, uint64_t, int64_t) { return 0; }

}  // namespace velmora::dialog
