#pragma once
// Controls that take part in a layout: each is a control of the dialog layer
// and a LayoutItem placing that control. Controls are created with sizes in
// 96-DPI units at (0, 0); the layout converts and places them later. All but
// the edit get "Arial" at 10 points unless made without a font (the
// installer's controls keep the system font).
#include <string>
#include <vector>

#include "dialog/controls.h"
#include "dialog/dialog.h"
#include "layout/layout_item.h"

namespace velmora {

class LayoutStatic : public dialog::StaticText, public LayoutItem {
 public:
  LayoutStatic() : LayoutItem(this) {}
  bool Create(const std::string& text, unsigned style, const LayoutRect& rect, dialog::Window* parent, int id);
};

class LayoutButton : public dialog::Button, public LayoutItem {
 public:
  explicit LayoutButton(bool with_font = true) : LayoutItem(this), with_font_(with_font) {}
  bool Create(const std::string& text, unsigned style, const LayoutRect& rect, dialog::Window* parent, int id);

 private:
  bool with_font_;
};

// Keeps the system font.
class LayoutEdit : public dialog::Edit, public LayoutItem {
 public:
  LayoutEdit() : LayoutItem(this) {}
};

class LayoutList : public dialog::ListControl, public LayoutItem {
 public:
  LayoutList() : LayoutItem(this) {}
  bool Create(unsigned style, const LayoutRect& rect, dialog::Window* parent, int id);
};

// A tab with the pages shown on it; it owns neither the pages nor their
// objects. At most one page is visible.
class LayoutTab : public dialog::TabControl, public LayoutItem {
 public:
  LayoutTab() : LayoutItem(this) {}
  bool Create(unsigned style, const LayoutRect& rect, dialog::Window* parent, int id);
  // No page: nothing, so that tab items and pages stay in step.
  void AddPage(const std::string& label, dialog::Window* page);
  void ShowFirstPage();
  // The tab's selection changed: hide the current page, show the selected.
  void SelectPage();
  // The display area, widened by 2 pixels on the left.
  LayoutRect GetContentRect() override;

  int current_page() const { return current_; }
  const std::vector<dialog::Window*>& pages() const { return pages_; }

 private:
  int current_ = 0;
  std::vector<dialog::Window*> pages_;
};

// The base of the main dialog's pages: a modeless page that is its own
// layout item.
class LayoutPage : public dialog::Page, public LayoutItem {
 public:
  LayoutPage() : LayoutItem(this) {}
  bool Create(int template_id, dialog::Window* parent);
};

}  // namespace velmora
