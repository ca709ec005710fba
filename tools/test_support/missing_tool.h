#pragma once
// Test support: the one way a test steps aside when an outside tool it needs
// (node-opcua, pymodbus, mbpoll, socat, Xvfb, ...) is missing, or when the
// system it runs on cannot set up the state it needs.
//
// On a developer's machine the test is skipped and says what is missing. In
// CI (CI=true in the environment) scripts/deps.sh has installed every tool,
// so a missing one can only be a broken install step: the test fails, rather
// than passing unseen with nothing tested.
//
//   if (!OnPath("gcab")) SKIP_FOR_MISSING_TOOL() << "no gcab";
//   if (test::ToolPresent(OnPath("cabextract"), "cabextract")) { ... }
//
// Like GTEST_SKIP, it returns from the current void function (the test body,
// SetUp or a void helper).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace velmora::test {

inline bool MissingToolsFail() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::strcmp(ci, "true") == 0;
}

inline ::testing::TestPartResult::Type MissingToolOutcome() {
  return MissingToolsFail() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

// For a check a test makes only when a tool is there: whether it is, and a
// failure of the test in CI when it is not.
inline bool ToolPresent(bool present, const char* tool) {
  if (!present && MissingToolsFail()) ADD_FAILURE() << tool << " is missing (scripts/deps.sh installs it)";
  return present;
}

}  // namespace velmora::test

#define SKIP_FOR_MISSING_TOOL() \
  return GTEST_MESSAGE_("A tool this test needs is missing (scripts/deps.sh installs it)", \
                        ::velmora::test::MissingToolOutcome())

// For a test whose set-up depends on how the system behaves (a connect left
// pending, say): skipped on a developer's machine, a failure in CI, where a
// test that shows nothing must not pass unseen.
#define SKIP_WHERE_THE_SYSTEM_CANNOT_SHOW_IT() \
  return GTEST_MESSAGE_("This system cannot set up what the test needs", ::velmora::test::MissingToolOutcome())
