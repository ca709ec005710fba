#include "dialog/controls.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Tabs.H>

#include <algorithm>
#include <cstring>

namespace velmora::dialog {
namespace {

void Clicked(Fl_Widget* widget, void*) {
  if (Window* window = Window::FromWidget(widget)) window->RouteCommand(window->id(), kButtonClicked);
}

class EditWidget : public Fl_Input {
 public:
  EditWidget(int x, int y, int w, int h) : Fl_Input(x, y, w, h) {}
  int handle(int event) override {
    const int result = Fl_Input::handle(event);
    if (event == FL_FOCUS || event == FL_UNFOCUS) {
      if (Window* window = Window::FromWidget(this)) {
        window->RouteCommand(window->id(), event == FL_FOCUS ? kEditSetFocus : kEditKillFocus);
      }
    }
    return result;
  }
};

void Changed(Fl_Widget* widget, void*) {
  if (Window* window = Window::FromWidget(widget)) window->RouteCommand(window->id(), kEditChange);
}

class TabsWidget : public Fl_Tabs {
 public:
  TabsWidget(int x, int y, int w, int h) : Fl_Tabs(x, y, w, h) {}
};

void TabChanged(Fl_Widget* widget, void*) {
  if (Window* window = Window::FromWidget(widget)) window->RouteCommand(window->id(), kTabSelectionChange);
}

// Every line of the list is taken literally, whatever characters it holds.
std::string Literal(const std::string& text) { return "@." + text; }

}  // namespace

bool StaticText::Create(const std::string& text, unsigned style, const LayoutRect& rect, Window* parent, int id) {
  NoCurrentGroup();
  Fl_Box* box = new Fl_Box(rect.left, rect.top, rect.Width(), rect.Height());
  box->box(FL_NO_BOX);
  box->align(((style & kStaticRight) != 0 ? FL_ALIGN_RIGHT : FL_ALIGN_LEFT) | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
  box->copy_label(text.c_str());
  Attach(box, id, parent, false);
  return true;
}

bool Button::Create(const std::string& text, unsigned style, const LayoutRect& rect, Window* parent, int id) {
  NoCurrentGroup();
  if ((style & 0xF) == kGroupBox) {
    Fl_Group* group = new Fl_Group(rect.left, rect.top, rect.Width(), rect.Height());
    group->box(FL_ENGRAVED_FRAME);
    group->align(FL_ALIGN_TOP_LEFT | FL_ALIGN_INSIDE);
    group->copy_label(text.c_str());
    Attach(group, id, parent, true);
    return true;
  }
  Fl_Button* button = new Fl_Button(rect.left, rect.top, rect.Width(), rect.Height());
  button->copy_label(text.c_str());
  button->callback(&Clicked);
  Attach(button, id, parent, false);
  return true;
}

bool Edit::Create(unsigned style, const LayoutRect& rect, Window* parent, int id) {
  NoCurrentGroup();
  EditWidget* edit = new EditWidget(rect.left, rect.top, rect.Width(), rect.Height());
  edit->box((style & kEditBorder) != 0 ? FL_DOWN_BOX : FL_FLAT_BOX);
  if ((style & kEditMultiLine) != 0) edit->type(FL_MULTILINE_INPUT);
  edit->when(FL_WHEN_CHANGED);
  edit->callback(&Changed);
  Attach(edit, id, parent, false);
  return true;
}

void Edit::LimitText(int characters) {
  if (Fl_Input* input = static_cast<Fl_Input*>(widget())) input->maximum_size(characters);
}

void Edit::SelectAll() {
  if (Fl_Input* input = static_cast<Fl_Input*>(widget())) input->position(input->size(), 0);
}

void Edit::SetReadOnly(bool read_only) {
  if (Fl_Input* input = static_cast<Fl_Input*>(widget())) input->readonly(read_only ? 1 : 0);
}

int Edit::GetLineCount() const {
  const Fl_Input* input = static_cast<const Fl_Input*>(widget());
  if (input == nullptr) return 0;
  return 1 + static_cast<int>(std::count(input->value(), input->value() + input->size(), '\n'));
}

void Edit::LineScroll(int lines) {
  Fl_Input* input = static_cast<Fl_Input*>(widget());
  if (input == nullptr) return;
  // FLTK scrolls an input to where its cursor stands.
  int at = input->position();
  for (; lines > 0 && at < input->size(); --lines) {
    const char* next = static_cast<const char*>(std::memchr(input->value() + at, '\n', input->size() - at));
    at = next == nullptr ? input->size() : static_cast<int>(next - input->value()) + 1;
  }
  input->position(at);
}

bool ListControl::Create(unsigned, const LayoutRect& rect, Window* parent, int id) {
  NoCurrentGroup();
  Fl_Browser* list = new Fl_Browser(rect.left, rect.top, rect.Width(), rect.Height());
  list->type(FL_HOLD_BROWSER);
  list->column_char('\t');
  Attach(list, id, parent, false);
  Refill();
  return true;
}

void ListControl::InsertColumn(int index, const std::string& heading, int width) {
  index = std::clamp(index, 0, static_cast<int>(headings_.size()));
  headings_.insert(headings_.begin() + index, heading);
  widths_.insert(widths_.begin() + index, width);
  for (auto& row : rows_) row.resize(headings_.size());
  Refill();
}

int ListControl::InsertItem(const std::string& text) {
  std::vector<std::string> row(std::max<size_t>(headings_.size(), 1));
  row[0] = text;
  // Sorted by the text's bytes, a stable place after equal texts.
  const auto at = std::upper_bound(rows_.begin(), rows_.end(), row,
                                   [](const auto& a, const auto& b) { return a[0] < b[0]; });
  const int index = static_cast<int>(at - rows_.begin());
  rows_.insert(at, std::move(row));
  Refill();
  return index;
}

void ListControl::SetItemText(int row, int column, const std::string& text) {
  if (row < 0 || row >= ItemCount() || column < 0) return;
  if (static_cast<size_t>(column) >= rows_[row].size()) rows_[row].resize(column + 1);
  rows_[row][column] = text;
  Refill();
}

std::string ListControl::ItemText(int row, int column) const {
  if (row < 0 || row >= ItemCount() || column < 0 || static_cast<size_t>(column) >= rows_[row].size()) return "";
  return rows_[row][column];
}

void ListControl::Refill() {
  Fl_Browser* list = static_cast<Fl_Browser*>(widget());
  if (list == nullptr) return;
  // Column widths end with 0; a -1 width (the rest) is the last column anyway.
  column_stops_.clear();
  for (int w : widths_) column_stops_.push_back(w < 0 ? 0 : w);
  column_stops_.push_back(0);
  list->column_widths(column_stops_.data());
  list->clear();
  auto line = [](const std::vector<std::string>& cells, const char* format) {
    std::string text;
    for (size_t i = 0; i < cells.size(); ++i) {
      if (i != 0) text += '\t';
      text += format;
      text += Literal(cells[i]);
    }
    return text;
  };
  list->add(line(headings_, "@b").c_str());
  for (const auto& row : rows_) list->add(line(row, "").c_str());
}

bool TabControl::Create(unsigned, const LayoutRect& rect, Window* parent, int id) {
  NoCurrentGroup();
  TabsWidget* tabs = new TabsWidget(rect.left, rect.top, rect.Width(), rect.Height());
  tabs->when(FL_WHEN_CHANGED);
  tabs->callback(&TabChanged);
  Attach(tabs, id, parent, true);
  return true;
}

void TabControl::InsertItem(int index, const std::string& label, Window* page) {
  index = std::clamp(index, 0, ItemCount());
  labels_.insert(labels_.begin() + index, label);
  items_.insert(items_.begin() + index, page);
  if (page != nullptr && page->widget() != nullptr) page->widget()->copy_label(label.c_str());
}

void TabControl::SetCurSel(int index) {
  if (index < 0 || index >= ItemCount() || items_[index] == nullptr) return;
  static_cast<Fl_Tabs*>(widget())->value(items_[index]->widget());
}

int TabControl::GetCurSel() const {
  const Fl_Widget* shown = static_cast<Fl_Tabs*>(widget())->value();
  for (int i = 0; i < ItemCount(); ++i) {
    if (items_[i] != nullptr && items_[i]->widget() == shown) return i;
  }
  return -1;
}

int TabControl::TabHeight() const { return (widget() != nullptr ? widget()->labelsize() : 14) + 10; }

LayoutRect TabControl::AdjustRect(const LayoutRect& r) const {
  return {r.left + 2, r.top + 2 + TabHeight(), r.right - 2, r.bottom - 2};
}

}  // namespace velmora::dialog
