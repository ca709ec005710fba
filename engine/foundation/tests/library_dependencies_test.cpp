// The libraries a plug-in finds beside its own file are read from its
// dynamic section, as the loader would look for them under "$ORIGIN".
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "foundation/library_dependencies.h"
#include "os_test_support.h"

namespace velmora {
namespace {

bool ReadString(const void* source, uint64_t offset, void* out, size_t count) {
  const auto* bytes = static_cast<const std::string*>(source);
  if (offset > bytes->size() || count > bytes->size() - offset) return false;
  std::memcpy(out, bytes->data() + offset, count);
  return true;
}

std::vector<std::vector<std::string>> Dependencies(const std::string& bytes) {
  return OriginDependencies(LibraryBytes{bytes.size(), &ReadString, &bytes}, "/srv/program/FB");
}

// The built library's run path (absolute, as the build tree has it) made
// the installed kind: two folders under $ORIGIN, in both spellings, and an
// absolute one, which the loader finds by itself.
std::string Installed(std::string bytes) {
  const size_t inside = bytes.find("platform/kovsdk");
  EXPECT_NE(inside, std::string::npos) << "the build's run path";
  const size_t start = bytes.rfind('\0', inside) + 1;
  const size_t end = bytes.find('\0', inside);
  std::string run_path = "$ORIGIN/..:/opt/lib:${ORIGIN}/lib";
  EXPECT_LE(run_path.size(), end - start);
  run_path.resize(end - start, ':');
  bytes.replace(start, run_path.size(), run_path);
  return bytes;
}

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
}

}  // namespace
}  // namespace velmora
