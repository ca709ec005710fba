/*
 * Lets the operator name the retain file and import, export or clear the retain memory. The stored
 * name is the one that counts: the edit is a draft until Set stores it, and a repeating timer
 * reloads the edit when the name changed flag is raised. Button clicks reach OnCommand, which
 * picks the handler by id. Import, export and clear first pass a shared check of the runtime
 * state, and results and refusals appear in message boxes.
 */
#include "retain_page.h"

#include "dialog/message_box.h"
#include "supervisor/retain_store.h"
#include "supervisor/runtime_config.h"
#include "supervisor/runtime_main.h"

namespace velmora {

using namespace dialog;

namespace {

constexpr int kRefreshTimer = 2000;
// Three static texts share this id, so it cannot tell them apart in a lookup.
constexpr int kStaticId = 2118;
constexpr int kSetButton = 2403;
constexpr int kImportButton = 2404;
constexpr int kExportButton = 2405;
constexpr int kClearButton = 2406;

}  // namespace

bool RetainPage::OnInitDialog() {
  SetMargins(10, 10, 10, 10).SetSpacing(10).SetAlignment(0x44).SetDirection(kLayoutVertical);
  name_row_.SetSpacing(5).SetAlignment(0x40);
  AddChild(name_row_);
  name_label_.Create("Target File Name:", kStaticRight, {0, 0, 100, 17}, this, kStaticId);
  name_row_.AddChild(name_label_);
  name_edit_.Create(kEditBorder | kEditAutoScroll, {0, 0, 125, 22}, this, 2305);
  name_edit_.LimitText(32);
  name_row_.AddChild(name_edit_);
  extension_.Create(".ret", kStaticLeft, {0, 0, 25, 17}, this, kStaticId);
  name_row_.AddChild(extension_);
  set_.Create("Set", kPushButton, {0, 0, 75, 25}, this, kSetButton);
  name_row_.AddChild(set_);

  button_row_.SetSpacing(5);
  AddChild(button_row_);
  // An empty text as wide as the label above; with the same spacing in both rows, Import starts
  // under the name edit.
  spacer_.Create("", kStaticRight, {0, 0, 100, 20}, this, kStaticId);
  button_row_.AddChild(spacer_);
  import_.Create("Import", kPushButton, {0, 0, 75, 25}, this, kImportButton);
  button_row_.AddChild(import_);
  export_.Create("Export", kPushButton, {0, 0, 75, 25}, this, kExportButton);
  button_row_.AddChild(export_);
  clear_.Create("Clear", kPushButton, {0, 0, 75, 25}, this, kClearButton);
  button_row_.AddChild(clear_);
  SetTimer(kRefreshTimer, 1000);
  return true;
}

void RetainPage::OnTimer(int) { Refresh(); }

bool RetainPage::OnCommand(int id, int code) {
  if (code != kButtonClicked) return false;
  switch (id) {
    case kSetButton:
      OnSet();
      return true;
    case kImportButton:
      OnImportOrExport(true);
      return true;
    case kExportButton:
      OnImportOrExport(false);
      return true;
    case kClearButton:
      OnClear();
      return true;
    default:
      return false;
  }
}

void RetainPage::ShowStoredName() {
  // Zero filling keeps the buffer a valid empty string even if nothing is written to it.
  char name[kRetainBaseNameSize] = {};
  GetRetainFileBaseName(name, sizeof name);
  name_edit_.SetText(name);
}

void RetainPage::Refresh() {
  // Without a raised flag the edit is left alone, so a tick does not overwrite a name being typed.
  if (GetRetainNameChangedFlag() == 0) return;
  ShowStoredName();
  SetRetainNameChangedFlag(0);
}

void RetainPage::OnSet() {
  // One place of the buffer size is kept for the terminating null. The check below sees the same
  // shortened text that is stored.
  const std::string name = name_edit_.GetText().substr(0, kRetainBaseNameSize - 1);
  // The name becomes a file in the program directory and nowhere else.
  if (!IsSafeRetainBaseName(name.c_str())) {
    MessageBox(this, "Invalid file name.", "Retain Error", kMbOk | kMbIconStop);
    return;
  }
  SetRetainFileBaseName(name.c_str());
}

bool RetainPage::RefusedWhileRunning() {
  const int state = GetRuntimeState();
  // States 1, 3 and 5 refuse the operation. The user has been told by the time true is returned,
  // so callers simply leave.
  if (state != 1 && state != 3 && state != 5) return false;
  MessageBox(this, "Please stop runtime.", "Retain Error", kMbOk | kMbIconStop);
  return true;
}

void RetainPage::OnImportOrExport(bool import) {
  // Any unsaved change in the edit is dropped: the stored name is the one used.
  ShowStoredName();
  // This comes after the edit is restored, so the unsaved name is dropped even when the operation
  // is refused.
  if (RefusedWhileRunning()) return;
  char message[256] = {};
  const int done = import ? ImportRetainFile(message, sizeof message) : ExportRetainFile(message, sizeof message);
  // Nonzero means success; the message buffer is shown only for zero.
  if (done != 0) {
    MessageBox(this, import ? "Import success." : "Export success.", import ? "Retain Import" : "Retain Export",
               kMbOk | kMbIconInformation);
  } else {
    MessageBox(this, message, "Retain Error", kMbOk | kMbIconStop);
  }
}

void RetainPage::OnClear() {
  // Checked before the question, so nobody confirms a clearing that would then be refused.
  if (RefusedWhileRunning()) return;
  if (MessageBox(this, "This operation cannot be recovered. Continue?", "Retain Warning",
                 kMbYesNo | kMbIconExclamation) != kIdYes) {
    return;
  }
  ClearRetainMemory();
}

}  // namespace velmora
