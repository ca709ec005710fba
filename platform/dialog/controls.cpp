/*
 * Builds the dialog layer's controls on FLTK widgets. Each Create makes the widget and attaches it
 * to its wrapper with the id and parent; from then on callbacks find the wrapper through the
 * widget and route a command carrying its id and a notification code. List texts, column widths
 * and tab labels are held in the wrapper. The list's browser is rebuilt from them after each
 * change, so the wrapper's copy is the one to modify.
 */
#include "dialog/controls.h"

#include <FL/Fl.H>
#include <FL/Fl_Box.H>
#include <FL/Fl_Browser.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Tabs.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cstring>

namespace velmora::dialog {
namespace {

// The shrinking in FittingSize stops here, whether or not the text fits by then.
constexpr int kSmallestFontPixels = 6;

// The size in which `text` fits into width x height, at most `size`.
int FittingSize(const char* text, Fl_Font font, int size, int width, int height) {
  for (; size > kSmallestFontPixels; --size) {
    // fl_width and fl_height measure the font set last, so each candidate size has to be set
    // before it is tested.
    fl_font(font, size);
    if (fl_width(text) <= width && fl_height() <= height) break;
  }
  return size;
}

// FLTK indents a label 3 pixels from either side and clips it; the
// controller's static text starts at the control's edge and, here, never
// loses a character.
class StaticBox : public Fl_Box {
 public:
  StaticBox(int x, int y, int w, int h) : Fl_Box(x, y, w, h) {}
  // Used both for drawing and for DrawnFontPixels, so the reported size is the one on the screen.
  int DrawnSize() const {
    const char* text = label();
    if (text == nullptr || *text == 0) return labelsize();
    return FittingSize(text, labelfont(), labelsize(), w(), h());
  }
  void draw() override {
    draw_box();
    const char* text = label();
    if (text == nullptr || *text == 0) return;
    fl_font(labelfont(), DrawnSize());
    fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
    fl_push_clip(x(), y(), w(), h());
    fl_draw(text, x(), y(), w(), h(), align() | FL_ALIGN_INSIDE, nullptr, 0);
    fl_pop_clip();
  }
};

// The heading row of a list: one raised cell per column.
class ListHeading : public Fl_Widget {
 public:
  explicit ListHeading(const ListControl* list) : Fl_Widget(0, 0, 10, 10), list_(list) {}
  void draw() override {
    int x = this->x();
    const int right = this->x() + w();
    const auto& headings = list_->headings();
    fl_push_clip(this->x(), y(), w(), h());
    for (size_t i = 0; i < headings.size() && x < right; ++i) {
      // The last column takes whatever is left, whatever its stored width: columns of 60 and 80 in
      // a list 200 wide are drawn 60 and 140 wide.
      const int width = i + 1 == headings.size() ? right - x : list_->ColumnWidth(static_cast<int>(i));
      fl_draw_box(FL_THIN_UP_BOX, x, y(), width, h(), FL_BACKGROUND_COLOR);
      fl_font(labelfont(), labelsize());
      fl_color(FL_FOREGROUND_COLOR);
      fl_draw(headings[i].c_str(), x + 4, y(), width - 8, h(), FL_ALIGN_LEFT | FL_ALIGN_INSIDE | FL_ALIGN_CLIP,
              nullptr, 0);
      x += width;
    }
    // Reached only without headings, since the last one fills the row up to the right edge; the
    // row is then one blank cell.
    if (x < right) fl_draw_box(FL_THIN_UP_BOX, x, y(), right - x, h(), FL_BACKGROUND_COLOR);
    fl_pop_clip();
  }

 private:
  const ListControl* list_;
};

// The list's widget: the heading row on top, the rows below it in a browser
// that scrolls only them.
class ListWidget : public Fl_Group {
 public:
  ListWidget(int x, int y, int w, int h, const ListControl* list) : Fl_Group(x, y, w, h) {
    // The base constructor has made this group the current one, so both widgets become its
    // children, and it deletes them with itself. end() closes the group again so that later
    // widgets do not land in it.
    heading = new ListHeading(list);
    rows = new Fl_Browser(x, y, w, h);
    end();
    box(FL_NO_BOX);
    rows->type(FL_HOLD_BROWSER);
    rows->column_char('\t');
    Place();
  }
  void resize(int x, int y, int w, int h) override {
    // Skips the resizing of Fl_Group, which would stretch the children in proportion; Place
    // instead keeps the heading at its font's height and gives the rows the rest.
    Fl_Widget::resize(x, y, w, h);
    Place();
  }
  int HeadingHeight() const {
    fl_font(labelfont(), labelsize());
    return fl_height() + 6;
  }
  void Place() {
    // In a list lower than one heading the heading is cut to fit, so the rows get height 0 and not
    // a negative one.
    const int heading_height = std::min(HeadingHeight(), h());
    heading->resize(x(), y(), w(), heading_height);
    rows->resize(x(), y() + heading_height, w(), h() - heading_height);
  }

  ListHeading* heading;
  Fl_Browser* rows;
};

void Clicked(Fl_Widget* widget, void*) {
  // The widget knows nothing of ids; they come from the wrapper, and a widget without one sends
  // nothing.
  if (Window* window = Window::FromWidget(widget)) window->RouteCommand(window->id(), kButtonClicked);
}

class EditWidget : public Fl_Input {
 public:
  EditWidget(int x, int y, int w, int h) : Fl_Input(x, y, w, h) {}
  int handle(int event) override {
    // The input handles the event first, so its own focus state is up to date when the command
    // runs. Its result is returned unchanged, because FLTK uses it to decide whether the event was
    // taken.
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
  // FLTK adds a new widget to the group that is current, so this comes before the constructor here
  // and in the other Create methods.
  NoCurrentGroup();
  StaticBox* box = new StaticBox(rect.left, rect.top, rect.Width(), rect.Height());
  box->box(FL_NO_BOX);
  box->align(((style & kStaticRight) != 0 ? FL_ALIGN_RIGHT : FL_ALIGN_LEFT) | FL_ALIGN_INSIDE | FL_ALIGN_CLIP);
  // Copies the text, since a plain label would keep a pointer into the caller's string.
  box->copy_label(text.c_str());
  Attach(box, id, parent, false);
  return true;
}

int StaticText::DrawnFontPixels() const {
  const StaticBox* box = static_cast<const StaticBox*>(widget());
  return box != nullptr ? box->DrawnSize() : 0;
}

bool Button::Create(const std::string& text, unsigned style, const LayoutRect& rect, Window* parent, int id) {
  NoCurrentGroup();
  // The low four bits are compared as one value, not as separate flags. A group box becomes a
  // plain group with no callback, so it sends no click.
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
  if ((style & kEditMultiLine) != 0) {
    edit->type(FL_MULTILINE_INPUT);
    edit->wrap(1);  // a line longer than the control goes on in the next
  }
  // Reports each change of the text as it happens; by default an input waits until it loses the
  // focus.
  edit->when(FL_WHEN_CHANGED);
  edit->callback(&Changed);
  Attach(edit, id, parent, false);
  return true;
}

void Edit::LimitText(int characters) {
  if (Fl_Input* input = static_cast<Fl_Input*>(widget())) input->maximum_size(characters);
}

void Edit::SelectAll() {
  // The cursor goes to the end and the mark to the start, which selects everything between them.
  if (Fl_Input* input = static_cast<Fl_Input*>(widget())) input->position(input->size(), 0);
}

void Edit::SetReadOnly(bool read_only) {
  if (Fl_Input* input = static_cast<Fl_Input*>(widget())) input->readonly(read_only ? 1 : 0);
}

int Edit::GetLineCount() const {
  const Fl_Input* input = static_cast<const Fl_Input*>(widget());
  if (input == nullptr) return 0;
  // Counts line feeds, not wrapped rows: empty text is one line, and "a" followed by a line feed
  // is two.
  return 1 + static_cast<int>(std::count(input->value(), input->value() + input->size(), '\n'));
}

void Edit::LineScroll(int lines) {
  Fl_Input* input = static_cast<Fl_Input*>(widget());
  if (input == nullptr) return;
  // FLTK scrolls an input to where its cursor stands.
  int at = input->position();
  // Each step moves the cursor just past the next line feed: in three lines of two characters, two
  // steps from 0 go to 3 and then 6. When no line feed is left, the cursor goes to the end of the
  // text. A count of zero or less leaves it where it is.
  for (; lines > 0 && at < input->size(); --lines) {
    const char* next = static_cast<const char*>(std::memchr(input->value() + at, '\n', input->size() - at));
    at = next == nullptr ? input->size() : static_cast<int>(next - input->value()) + 1;
  }
  input->position(at);
}

bool ListControl::Create(unsigned, const LayoutRect& rect, Window* parent, int id) {
  NoCurrentGroup();
  Attach(new ListWidget(rect.left, rect.top, rect.Width(), rect.Height(), this), id, parent, false);
  // Brings in the font and any columns and rows added before the widget existed; until then Refill
  // returns early and the data simply waits in the wrapper.
  FontChanged();
  Refill();
  return true;
}

int ListControl::ColumnWidth(int column) const {
  return column >= 0 && static_cast<size_t>(column) < widths_.size() ? widths_[column] : 0;
}

void ListControl::FontChanged() {
  ListWidget* list = static_cast<ListWidget*>(widget());
  if (list == nullptr) return;
  list->heading->labelfont(list->labelfont());
  list->heading->labelsize(list->labelsize());
  list->rows->textfont(list->labelfont());
  list->rows->textsize(list->labelsize());
  // Last, because the heading's height follows from the font size.
  list->Place();
}

void ListControl::InsertColumn(int index, const std::string& heading, int width) {
  // An index out of range is moved to the nearest end, so a large one appends the column.
  index = std::clamp(index, 0, static_cast<int>(headings_.size()));
  headings_.insert(headings_.begin() + index, heading);
  widths_.insert(widths_.begin() + index, width);
  for (auto& row : rows_) row.resize(headings_.size());
  Refill();
}

int ListControl::InsertItem(const std::string& text) {
  // At least one cell even without columns, because sorting reads the first cell of every row.
  std::vector<std::string> row(std::max<size_t>(headings_.size(), 1));
  row[0] = text;
  // Sorted by the text's bytes, a stable place after equal texts.
  const auto at = std::upper_bound(rows_.begin(), rows_.end(), row,
                                   [](const auto& a, const auto& b) { return a[0] < b[0]; });
  // Taken before the insertion, which invalidates the iterator. Callers need the returned index
  // because sorting decides the row: a second "b" added to a, b, c lands at 2. A later insertion
  // further up shifts it.
  const int index = static_cast<int>(at - rows_.begin());
  rows_.insert(at, std::move(row));
  Refill();
  return index;
}

void ListControl::SetItemText(int row, int column, const std::string& text) {
  if (row < 0 || row >= ItemCount() || column < 0) return;
  // A column past the row's end widens this row alone, with empty cells in between.
  if (static_cast<size_t>(column) >= rows_[row].size()) rows_[row].resize(column + 1);
  rows_[row][column] = text;
  Refill();
}

std::string ListControl::ItemText(int row, int column) const {
  if (row < 0 || row >= ItemCount() || column < 0 || static_cast<size_t>(column) >= rows_[row].size()) return "";
  return rows_[row][column];
}

void ListControl::Refill() {
  ListWidget* widget = static_cast<ListWidget*>(this->widget());
  if (widget == nullptr) return;
  Fl_Browser* list = widget->rows;
  widget->heading->redraw();
  // Column widths end with 0; a -1 width (the rest) is the last column anyway.
  column_stops_.clear();
  // FLTK keeps the pointer to this array instead of copying it, so the stops live in a member and
  // are handed over only after the last push_back, which could still move them. Widths of 60 and
  // -1 become 60, 0, 0.
  for (int w : widths_) column_stops_.push_back(w < 0 ? 0 : w);
  column_stops_.push_back(0);
  list->column_widths(column_stops_.data());
  // The browser starts over, so its selection and scroll position do not survive a refill.
  list->clear();
  for (const auto& row : rows_) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i != 0) line += '\t';
      // The prefix goes on every cell, not once per line, because the browser looks for format
      // codes at the start of each column.
      line += Literal(row[i]);
    }
    list->add(line.c_str());
  }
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
  // Labels and pages are inserted at the same index, so one index serves both lists.
  labels_.insert(labels_.begin() + index, label);
  items_.insert(items_.begin() + index, page);
  if (page != nullptr && page->widget() != nullptr) {
    // FLTK writes a child's label on its tab, so the text has to be set on the page's widget. An
    // item without a page keeps its place in the lists but shows no tab.
    page->widget()->copy_label(label.c_str());
    page->widget()->box(FL_NO_BOX);  // the tab's frame and background show through
  }
}

void TabControl::SetCurSel(int index) {
  if (index < 0 || index >= ItemCount() || items_[index] == nullptr) return;
  // Setting the value from code does not run the callback, so no selection command is sent; a
  // caller that needs the page switched does that itself.
  static_cast<Fl_Tabs*>(widget())->value(items_[index]->widget());
}

int TabControl::GetCurSel() const {
  const Fl_Widget* shown = static_cast<Fl_Tabs*>(widget())->value();
  // FLTK answers with the shown widget, which is looked up here to get its index; -1 means that
  // none of the items matches.
  for (int i = 0; i < ItemCount(); ++i) {
    if (items_[i] != nullptr && items_[i]->widget() == shown) return i;
  }
  return -1;
}

int TabControl::TabHeight() const { return (widget() != nullptr ? widget()->labelsize() : 14) + 10; }

LayoutRect TabControl::AdjustRect(const LayoutRect& r) const {
  // Leaves a border of 2 on each side and the tab row on top. With a label size of 14 the row is
  // 24 high, so (0, 0, 200, 150) becomes (2, 26, 198, 148).
  return {r.left + 2, r.top + 2 + TabHeight(), r.right - 2, r.bottom - 2};
}

}  // namespace velmora::dialog
