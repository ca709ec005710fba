/*
 * Gives the dialog controls the layout's common Arial font and lets a tab control switch between
 * page windows. Each Create makes the base control first and sets the font only once the window
 * exists. LayoutTab expects AddPage for the pages, then ShowFirstPage, then SelectPage whenever
 * the selection has changed.
 */
#include "layout/controls/layout_controls.h"

namespace velmora {

using dialog::kArialFontPoints;

bool LayoutStatic::Create(const std::string& text, unsigned style, const LayoutRect& rect, dialog::Window* parent,
                          int id) {
  if (!StaticText::Create(text, style, rect, parent, id)) return false;
  SetFont(kArialFontPoints);
  return true;
}

bool LayoutButton::Create(const std::string& text, unsigned style, const LayoutRect& rect, dialog::Window* parent,
                          int id) {
  if (!Button::Create(text, style, rect, parent, id)) return false;
  if (with_font_) SetFont(kArialFontPoints);
  return true;
}

bool LayoutList::Create(unsigned style, const LayoutRect& rect, dialog::Window* parent, int id) {
  if (!ListControl::Create(style, rect, parent, id)) return false;
  SetFont(kArialFontPoints);
  return true;
}

bool LayoutTab::Create(unsigned style, const LayoutRect& rect, dialog::Window* parent, int id) {
  if (!TabControl::Create(style, rect, parent, id)) return false;
  SetFont(kArialFontPoints);
  return true;
}

void LayoutTab::AddPage(const std::string& label, dialog::Window* page) {
  if (page == nullptr) return;
  // The tab's index is the page's position in pages_, which lets GetCurSel serve as an index into
  // it.
  InsertItem(static_cast<int>(pages_.size()), label, page);
  pages_.push_back(page);
}

void LayoutTab::ShowFirstPage() {
  current_ = 0;
  if (pages_.empty()) return;
  SetCurSel(0);
  pages_[0]->Show(true);
}

void LayoutTab::SelectPage() {
  // The old page is hidden before current_ is overwritten. Both range checks cover an empty tab
  // and a selection that matches no page.
  if (current_ >= 0 && current_ < static_cast<int>(pages_.size())) pages_[current_]->Show(false);
  current_ = GetCurSel();
  if (current_ >= 0 && current_ < static_cast<int>(pages_.size())) pages_[current_]->Show(true);
}

LayoutRect LayoutTab::GetContentRect() {
  LayoutRect area = AdjustRect(ClientRect());
  area.left -= 2;
  return area;
}

bool LayoutPage::Create(int template_id, dialog::Window* parent) {
  const bool created = Page::Create(template_id, parent);
  // The page's font applies to the page window alone; its controls set their own.
  if (exists()) SetFont(kArialFontPoints);
  return created;
}

}  // namespace velmora
