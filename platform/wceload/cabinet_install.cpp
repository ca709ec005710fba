/*
 * Installs a cabinet in stages, where each stage must pass before the next begins: open and load,
 * check the names, check the folders, unpack into a scratch folder, set modes, check the folders
 * again, rename into place. The list of checked relative paths links the stages, since the same
 * strings name the files in the scratch folder and in the target. A failure returns the result for
 * its stage with a message, and the owning types release GLib objects and remove the scratch
 * folder on the way out.
 */
#include "wceload/cabinet_install.h"

#include <libgcab.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "files/fresh_file.h"
#include "folders/controller_folders.h"
#include "wceload/cabinet_entry.h"
#include "wceload/unpacked_mode.h"

namespace velmora {
namespace {

namespace fs = std::filesystem;

// Gives back one reference, so a GPointer may hold only an object whose reference this code owns;
// folders and entries borrowed from the cabinet stay plain pointers.
template <typename T>
struct GObjectUnref {
  void operator()(T* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <typename T>
using GPointer = std::unique_ptr<T, GObjectUnref<T>>;

struct ErrorFree {
  void operator()(GError* error) const {
    if (error != nullptr) g_error_free(error);
  }
};

// The removal of the unpacking folder, whatever happens.
struct ScratchFolder {
  fs::path path;
  // Uses the error_code form so that a failed removal does not throw out of a destructor.
  ~ScratchFolder() {
    std::error_code ignored;
    if (!path.empty()) fs::remove_all(path, ignored);
  }
};

// Compares whole path parts, so with root "/a/b" the path "/a/b/c" is inside but "/a/bc" is not.
// Both paths must already be resolved, as the comparison is on text alone.
bool Inside(const fs::path& path, const fs::path& root) {
  const std::string p = path.string(), r = root.string();
  return p == r || (p.size() > r.size() && p.compare(0, r.size(), r) == 0 && p[r.size()] == '/');
}

// Every existing folder from the target down to the entry's own folder must
// resolve inside the controller root, and the entry must not land on a folder.
bool SafeDestination(const fs::path& target, const std::string& entry, const fs::path& root, std::string* message) {
  std::error_code error;
  fs::path at = target;
  const fs::path relative(entry);
  // For "VADA/IoDll/Card.dll" the steps are the target, target/VADA and target/VADA/IoDll; a bare
  // file name leaves just the target.
  std::vector<fs::path> steps{at};
  for (const fs::path& part : relative.parent_path()) steps.push_back(steps.back() / part);
  for (const fs::path& step : steps) {
    // symlink_status does not follow links, so a dangling link counts as existing and is then
    // refused when canonical fails on it.
    if (!fs::exists(fs::symlink_status(step, error))) break;  // made later, inside what was checked
    const fs::path resolved = fs::canonical(step, error);
    if (error || !Inside(resolved, root) || !fs::is_directory(resolved)) {
      *message = step.string() + " is not a folder inside " + root.string();
      return false;
    }
  }
  const fs::path file = target / relative;
  // A link to a folder passes here, because the later rename replaces the link itself and does not
  // follow it.
  if (fs::is_directory(fs::symlink_status(file, error))) {
    *message = file.string() + " is a folder";
    return false;
  }
  return true;
}

}  // namespace

CabinetResult InstallCabinet(const std::string& cabinet, const std::string& target, std::string* message) {
  message->clear();
  // Only a regular file is read, opened as any outside file is: GIO would
  // wait on a FIFO at the name. GIO then reads that very file through the
  // descriptor's own name, whatever the cabinet's name leads to by now.
  const int held = OpenFileToRead(cabinet);
  if (held < 0) {
    // Saved at once, before another call can change errno.
    const int failure = errno;
    const char* refusal = OwnFileRefusal(failure);
    *message = cabinet + ": " + (refusal != nullptr ? refusal : std::strerror(failure));
    return CabinetResult::kUnreadable;
  }
  GPointer<GFile> file(g_file_new_for_path(("/proc/self/fd/" + std::to_string(held)).c_str()));
  GError* raw_error = nullptr;
  GPointer<GFileInputStream> stream(g_file_read(file.get(), nullptr, &raw_error));
  // The stream has its own open file by now, so the held descriptor is no longer needed.
  close(held);
  std::unique_ptr<GError, ErrorFree> error(raw_error);
  if (stream == nullptr) {
    *message = cabinet + ": " + (error ? error->message : "cannot be read");
    return CabinetResult::kUnreadable;
  }
  GPointer<GCabCabinet> cab(gcab_cabinet_new());
  // GLib expects the error pointer to be null before a call that may set it.
  raw_error = nullptr;
  if (!gcab_cabinet_load(cab.get(), G_INPUT_STREAM(stream.get()), nullptr, &raw_error)) {
    error.reset(raw_error);
    *message = cabinet + ": " + (error ? error->message : "not a cabinet");
    return CabinetResult::kDamaged;
  }

  // Every name is checked before anything is written.
  std::vector<std::string> entries;
  GPtrArray* folders = gcab_cabinet_get_folders(cab.get());
  for (guint f = 0; f < folders->len; ++f) {
    auto* folder = static_cast<GCabFolder*>(g_ptr_array_index(folders, f));
    GSList* files = gcab_folder_get_files(folder);
    for (GSList* item = files; item != nullptr; item = item->next) {
      auto* entry = static_cast<GCabFile*>(item->data);
      std::string path;
      const char* name = gcab_file_get_name(entry);
      if (name == nullptr || !CabinetEntryPath(name, &path)) {
        *message = std::string("entry name refused: ") + (name != nullptr ? name : "(none)");
        // Frees the list cells but not the entries, which belong to the folder.
        g_slist_free(files);
        return CabinetResult::kBadEntry;
      }
      // Makes gcab unpack under the checked path, so "FB\Function.dll" is later found at
      // "FB/Function.dll" in the scratch folder.
      gcab_file_set_extract_name(entry, path.c_str());
      entries.push_back(path);
    }
    g_slist_free(files);
  }

  std::error_code fs_error;
  // Resolved because SafeDestination compares it with resolved folders; a root reached through a
  // link would otherwise match none of them.
  const fs::path root = fs::canonical(ControllerRoot(), fs_error);
  if (fs_error) {
    *message = "controller root " + ControllerRoot() + ": " + fs_error.message();
    return CabinetResult::kWriteFailed;
  }
  const fs::path destination = fs::path(target).lexically_normal();
  fs::create_directories(destination.parent_path(), fs_error);
  for (const std::string& entry : entries) {
    if (!SafeDestination(destination, entry, root, message)) return CabinetResult::kUnsafeTarget;
  }

  // Unpacked beside the target, so that moving a file in is a rename.
  std::string hidden(1, '.');
  hidden += destination.filename().string();
  hidden += ".unpack-XXXXXX";
  std::string pattern = (destination.parent_path() / hidden).string();
  // mkdtemp fills in the X's in place, so from here on pattern is the real folder's name.
  if (mkdtemp(pattern.data()) == nullptr) {
    *message = "cannot make a folder beside " + destination.string();
    return CabinetResult::kWriteFailed;
  }
  ScratchFolder scratch{pattern};
  GPointer<GFile> scratch_file(g_file_new_for_path(scratch.path.c_str()));
  raw_error = nullptr;
  if (!gcab_cabinet_extract(cab.get(), scratch_file.get(), nullptr, nullptr, nullptr, nullptr, &raw_error)) {
    error.reset(raw_error);
    *message = cabinet + ": " + (error ? error->message : "cannot be unpacked");
    return CabinetResult::kDamaged;
  }
  for (const std::string& entry : entries) {
    if (!fs::is_regular_file(fs::symlink_status(scratch.path / entry, fs_error))) {
      *message = cabinet + ": entry " + entry + " was not unpacked";
      return CabinetResult::kDamaged;
    }
    // Set before the move, so a file appears in the target with its final mode.
    if (!SetUnpackedMode((scratch.path / entry).string(), message)) return CabinetResult::kWriteFailed;
  }

  // Checked again: the folders may have changed while the cabinet unpacked.
  for (const std::string& entry : entries) {
    if (!SafeDestination(destination, entry, root, message)) return CabinetResult::kUnsafeTarget;
  }
  for (const std::string& entry : entries) {
    const fs::path to = destination / entry;
    fs::create_directories(to.parent_path(), fs_error);
    // Replaces an existing file of that name. A folder that could not be made just above shows up
    // here as a failed rename, whose error overwrites the earlier one.
    fs::rename(scratch.path / entry, to, fs_error);
    if (fs_error) {
      *message = to.string() + ": " + fs_error.message();
      return CabinetResult::kWriteFailed;
    }
  }
  return CabinetResult::kInstalled;
}

}  // namespace velmora
