/*
 * Exercises the window registry through its real files and sockets, inside one process. Each test
 * gets a private temporary folder, which the environment variable makes the registry use, and
 * opens endpoints there. Handlers run on the endpoints' threads, so the fixture gathers messages
 * under a mutex, and a test waits for the expected count before it looks at them.
 */
#include "window_registry/window_registry.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "concat.h"

namespace velmora {
namespace {

class WindowRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp creates the folder with mode 0700, which the registry demands; a folder open to
    // others would make every Open fail.
    char pattern[] = "/tmp/wreg-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    folder_ = pattern;
    setenv("VELMORA_WINDOW_REGISTRY", folder_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMORA_WINDOW_REGISTRY");
    std::filesystem::remove_all(folder_);
  }

  // Messages the endpoint's thread hands over.
  WindowEndpoint::Handler Collect() {
    // The lambda holds the fixture's address. The endpoints are locals of the test body, so their
    // destructors join the threads before the fixture goes.
    return [this](const WindowMessage& m) {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(m);
      changed_.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping, so messages that arrived earlier count too. After
    // ten seconds without enough of them the result is false.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return received_.size() >= count; });
  }

  std::string folder_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<WindowMessage> received_;
};

TEST_F(WindowRegistryTest, APostedMessageReachesTheWindowOfTheProcessByTitle) {
  WindowEndpoint other, runtime;
  ASSERT_TRUE(other.Open("Tray helper", Collect()));
  ASSERT_TRUE(runtime.Open("Velmora 2.2.0", Collect()));

  const auto windows = EnumerateWindows();
  ASSERT_EQ(windows.size(), 2u);
  // The older socket comes first. Should both carry the same time stamp, the lower sequence number
  // of the same process still puts this one ahead.
  EXPECT_EQ(windows[0].title, "Tray helper");
  EXPECT_EQ(windows[1].pid, getpid());

  const auto found = FindProcessWindow(getpid(), "Velmora");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->title, "Velmora 2.2.0");
  EXPECT_FALSE(FindProcessWindow(getpid() + 100000, "Velmora").has_value());

  ASSERT_TRUE(PostWindowMessage(*found, {kWmTrayNotify, 0, kMouseLeftDoubleClick}));
  // The negative lparam checks that the sign survives the unsigned wire form.
  ASSERT_TRUE(PostWindowMessage(*found, {kWmTerminateRuntime, 7, -1}));
  ASSERT_TRUE(WaitFor(2));
  EXPECT_EQ(received_[0].message, kWmTrayNotify);
  EXPECT_EQ(received_[0].lparam, 515);
  EXPECT_EQ(received_[1].message, kWmTerminateRuntime);
  EXPECT_EQ(received_[1].wparam, 7u);
  EXPECT_EQ(received_[1].lparam, -1);
}

TEST_F(WindowRegistryTest, TitlesAreMatchedInTheirFirst31CharactersAndCanChange) {
  WindowEndpoint window;
  // 25 dashes and 7 letters make 32 characters, so the first 31 end in "Velmor" and the search
  // fails by one letter.
  ASSERT_TRUE(window.Open(testing_support::Concat(std::string(25, '-'), "Velmora"), Collect()));
  EXPECT_FALSE(FindProcessWindow(getpid(), "Velmora").has_value()) << "the name ends past character 31";
  window.SetTitle("Velmora ");
  EXPECT_TRUE(FindProcessWindow(getpid(), "Velmora").has_value());
  window.Close();
  EXPECT_TRUE(EnumerateWindows().empty()) << "a closed window is gone";
}

TEST_F(WindowRegistryTest, AFolderOthersCanEnterIsRefused) {
  ASSERT_EQ(chmod(folder_.c_str(), 0755), 0);
  WindowEndpoint window;
  EXPECT_FALSE(window.Open("Velmora", Collect()));
  EXPECT_TRUE(WindowRegistryFolder().empty());
  const std::string link = folder_ + "-link";
  // The mode is put right again, so the link is the only reason left for a refusal.
  ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
  ASSERT_EQ(symlink(folder_.c_str(), link.c_str()), 0);
  setenv("VELMORA_WINDOW_REGISTRY", link.c_str(), 1);
  EXPECT_TRUE(WindowRegistryFolder().empty()) << "a link may lead anywhere";
  // TearDown removes only folder_, not this name beside it.
  unlink(link.c_str());
}

// A title that is not a regular file, such as a FIFO, is not waited on: the
// registration is skipped and the others are listed.
TEST_F(WindowRegistryTest, ATitleThatIsNoRegularFileIsSkippedWithoutWaiting) {
  WindowEndpoint window;
  ASSERT_TRUE(window.Open("Velmora", Collect()));
  // The name has the right form and a live pid, so the scan gets as far as reading the title.
  const std::string base = folder_ + "/" + std::to_string(getpid()) + "-999999";
  ASSERT_EQ(mkfifo((base + ".title").c_str(), 0600), 0);
  // With something present at the socket's name, a missing socket cannot be why the entry is
  // skipped.
  std::ofstream(base + ".sock").put('x');
  const auto windows = EnumerateWindows();
  ASSERT_EQ(windows.size(), 1u);
  EXPECT_EQ(windows[0].title, "Velmora");
}

TEST_F(WindowRegistryTest, DatagramsOfAnotherShapeAreDropped) {
  WindowEndpoint window;
  ASSERT_TRUE(window.Open("Velmora", Collect()));
  const auto found = FindProcessWindow(getpid(), "Velmora");
  ASSERT_TRUE(found.has_value());
  // A short datagram straight to the socket, then a real message.
  const int s = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, found->address.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(sendto(s, "x", 1, 0, reinterpret_cast<sockaddr*>(&address), sizeof address), 1);
  close(s);
  ASSERT_TRUE(PostWindowMessage(*found, {kWmShowIdleIcon, 0, 0}));
  // The socket delivers in order: once the real message is here, the short one has already been
  // dealt with.
  ASSERT_TRUE(WaitFor(1));
  EXPECT_EQ(received_.size(), 1u);
  EXPECT_EQ(received_[0].message, kWmShowIdleIcon);
}

}  // namespace
}  // namespace velmora
