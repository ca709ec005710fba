#pragma once
// Dialogs: a top-level modal dialog, and modeless pages that live inside
// another window. Enter is the OK of the page that holds the focus, else of
// the dialog; Escape and the window's close box are the dialog's cancel.
#include <string>

#include "dialog/window.h"

namespace velmora::dialog {

constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

class Dialog : public Window {
 public:
  // Makes the top-level window; OnInitDialog runs before it is shown.
  bool Create(const std::string& title, int width, int height);
  // Shows the dialog and handles events until EndDialog; the result given.
  int RunModal();
  void EndDialog(int result);
  bool ended() const { return ended_; }
  // Centres the window on the screen.
  void CenterWindow();
  // The icon the window manager shows: width × height RGB pixels.
  void SetIcon(const unsigned char* rgb, int width, int height);

  virtual bool OnInitDialog() { return true; }
  // Enter: ends the dialog with kIdOk unless overridden.
  void OnOK() override { EndDialog(kIdOk); }
  // Escape and the close box: ends it with kIdCancel unless overridden.
  virtual void OnCancel() { EndDialog(kIdCancel); }
  bool TakesEnter() const override { return true; }

 private:
  bool ended_ = false;
  int result_ = 0;
};

// A modeless child dialog of the empty page template: hidden, with no
// controls until its OnInitDialog makes them.
class Page : public Window {
 public:
  static constexpr int kTemplateWidth = 234;  // the template's 156 × 129 units
  static constexpr int kTemplateHeight = 210;
  bool Create(int template_id, Window* parent);
  virtual bool OnInitDialog() { return true; }
  bool TakesEnter() const override { return true; }
};

}  // namespace velmora::dialog
