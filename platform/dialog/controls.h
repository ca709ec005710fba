#pragma once
// The controls of the dialog layer. Each Create makes the control as a child
// of `parent` at `rect` (client coordinates of the parent) and reports
// whether it exists.
#include <string>
#include <vector>

#include "dialog/window.h"

namespace velmora::dialog {

// Styles.
constexpr unsigned kStaticLeft = 0x0;
constexpr unsigned kStaticRight = 0x2;
constexpr unsigned kPushButton = 0x0;
constexpr unsigned kGroupBox = 0x7;
constexpr unsigned kEditBorder = 0x1;
constexpr unsigned kEditAutoScroll = 0x80;
constexpr unsigned kEditMultiLine = 0x4;
constexpr unsigned kEditAutoVScroll = 0x40;
constexpr unsigned kEditVScroll = 0x200000;  // a multi-line edit scrolls itself

// Static text shows its whole text: the text is drawn from the control's
// edges, and a text wider (or taller) than the control is drawn in a smaller
// size of its font until it fits.
class StaticText : public Window {
 public:
  bool Create(const std::string& text, unsigned style, const LayoutRect& rect, Window* parent, int id);
  // The size the text is drawn in now, in pixels.
  int DrawnFontPixels() const;
};

// A push button, or a group box that hosts other controls.
class Button : public Window {
 public:
  bool Create(const std::string& text, unsigned style, const LayoutRect& rect, Window* parent, int id);
};

// A one-line edit, or one of several lines with kEditMultiLine, whose lines
// wrap at the control's width. It reports gaining and losing the focus and
// changes.
class Edit : public Window {
 public:
  bool Create(unsigned style, const LayoutRect& rect, Window* parent, int id);
  void LimitText(int characters);
  void SelectAll();
  void SetReadOnly(bool read_only);
  int GetLineCount() const;
  // Moves the view down by `lines` lines, at most to the text's end.
  void LineScroll(int lines);
};

// A list in report view: a heading row that stays in place over rows that
// scroll, the rows sorted by their first column's text as they are inserted.
class ListControl : public Window {
 public:
  bool Create(unsigned style, const LayoutRect& rect, Window* parent, int id);
  // width -1: the rest of the list's width.
  void InsertColumn(int index, const std::string& heading, int width);
  // Inserts a row at its sorted place; returns its index.
  int InsertItem(const std::string& text);
  void SetItemText(int row, int column, const std::string& text);
  int ItemCount() const { return static_cast<int>(rows_.size()); }
  std::string ItemText(int row, int column) const;
  const std::vector<std::string>& headings() const { return headings_; }
  int ColumnWidth(int column) const;

 protected:
  void FontChanged() override;

 private:
  void Refill();
  std::vector<std::string> headings_;
  std::vector<int> widths_;
  std::vector<int> column_stops_;  // what FLTK reads, ending in 0
  std::vector<std::vector<std::string>> rows_;
};

// A tab control: a row of labelled tabs over a framed display area, one item
// per page window added to it. The pages draw no background of their own, so
// the frame shows whole around the page placed on it.
class TabControl : public Window {
 public:
  bool Create(unsigned style, const LayoutRect& rect, Window* parent, int id);
  void InsertItem(int index, const std::string& label, Window* page);
  int ItemCount() const { return static_cast<int>(labels_.size()); }
  const std::string& ItemLabel(int index) const { return labels_[index]; }
  void SetCurSel(int index);
  int GetCurSel() const;
  // The display area for a window rectangle: inside the frame, below the tabs.
  LayoutRect AdjustRect(const LayoutRect& window_rect) const;
  int TabHeight() const;

 private:
  std::vector<std::string> labels_;
  std::vector<Window*> items_;
};

}  // namespace velmora::dialog
