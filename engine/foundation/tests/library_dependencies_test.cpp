// The libraries a plug-in finds beside its own file are read from its
// dynamic section, as the loader would look for them under "$ORIGIN".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/library_dependencies.h"
#include "installed_library.h"
#include "os_test_support.h"

namespace velmora {
namespace {

using testing_support::WithRunPath;

bool ReadString(const void* source, uint64_t offset, void* out, size_t count) {
  const auto* bytes = static_cast<const std::string*>(source);
  if (offset > bytes->size() || count > bytes->size() - offset) return false;
  std::memcpy(out, bytes->data() + offset, count);
  return true;
}

std::vector<std::vector<std::string>> Dependencies(const std::string& bytes) {
  return OriginDependencies(LibraryBytes{bytes.size(), &ReadString, &bytes}, "/srv/program/FB");
}

// The built library made the installed kind: two folders under $ORIGIN, in
// both spellings, and an absolute one, which the loader finds by itself.
std::string Installed(const std::string& bytes) { return WithRunPath(bytes, "$ORIGIN/..:/opt/lib:${ORIGIN}/lib"); }

TEST(LibraryDependencies, TheRunPathUnderOriginGivesEveryNeededLibraryItsCandidates) {
  const std::string built = OsReadText(VELMORA_TEST_IO_DRIVER);
  EXPECT_TRUE(Dependencies(built).empty()) << "an absolute run path: the loader finds them itself";

  const std::vector<std::vector<std::string>> found = Dependencies(Installed(built));
  ASSERT_FALSE(found.empty());
  // The C++ library is named ahead of the C library in every build (which
  // others come between depends on the build's link).
  const auto at = [&](const std::string& name) {
    const std::vector<std::string> candidates = {"/srv/program/FB/../" + name, "/srv/program/FB/lib/" + name};
    return std::find(found.begin(), found.end(), candidates) - found.begin();
  };
  const auto cxx = at("libstdc++.so.6");
  const auto c = at("libc.so.6");
  ASSERT_LT(c, static_cast<std::ptrdiff_t>(found.size()));
  EXPECT_LT(cxx, c) << "in the order the library names them";
  EXPECT_LT(at("libKOVSDK.so"), static_cast<std::ptrdiff_t>(found.size()))
      << "the driver calls the controller SDK: every build needs it";
}

}  // namespace
}  // namespace velmora
