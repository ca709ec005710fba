#pragma once
// Test support for the port scanner: a line in memory whose modules answer
// through a responder the test sets, whose wait step advances the frozen
// clock by 1 ms, and scripted modules whose commands send fixed texts and
// accept any reply that starts with '!'.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "common/driver_trace.h"
#include "foundation/os_clock.h"
#include "port_io.h"
#include "remote_module.h"

namespace velmora::serialio::testing {

// The driver's traces so far; poll threads add to them while tests read.
struct TraceStore {
  std::mutex mutex;
  std::vector<std::string> texts;
};
inline TraceStore& TraceTexts() {
  static TraceStore store;
  return store;
}
inline std::vector<std::string> Traces() {
  std::lock_guard<std::mutex> lock(TraceTexts().mutex);
  return TraceTexts().texts;
}
inline void ClearTraces() {
  std::lock_guard<std::mutex> lock(TraceTexts().mutex);
  TraceTexts().texts.clear();
}

// Collects the driver's traces for the test's lifetime.
class TraceCapture {
 public:
  TraceCapture() {
    ClearTraces();
    SetTracePrintFunction(&Capture);
  }
  ~TraceCapture() { SetTracePrintFunction(nullptr); }

 private:
  static void Capture(const char* text, ...) {
    std::lock_guard<std::mutex> lock(TraceTexts().mutex);
    TraceTexts().texts.emplace_back(text);
  }
};

class MemoryLine final : public PortIo {
 public:
  // Called with each request (CR removed) as its CR is written; returns the
  // pieces of the answer, each arriving with one read.
  std::function<std::vector<std::string>(const std::string&)> responder;
  std::vector<std::string> requests;  // as written, without CR
  std::deque<std::string> input;      // pieces not yet read
  uint32_t write_room = 1000;         // bytes taken per write call
  uint32_t pauses = 0;
  bool open = false;

  bool Open(const char*) override { return open = true; }
  void Close() override { open = false; }
  uint32_t Write(const char* bytes, uint32_t count) override {
    const uint32_t taken = count < write_room ? count : write_room;
    for (uint32_t i = 0; i < taken; ++i) {
      if (bytes[i] != '\r') {
        partial_ += bytes[i];
        continue;
      }
      requests.push_back(partial_);
      if (responder) {
        for (const std::string& piece : responder(partial_)) input.push_back(piece);
      }
      partial_.clear();
    }
    return taken;
  }
  uint32_t Read(char* buffer, uint32_t count) override {
    if (input.empty()) return 0;
    std::string& piece = input.front();
    const uint32_t n = piece.size() < count ? static_cast<uint32_t>(piece.size()) : count;
    std::memcpy(buffer, piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) input.pop_front();
    return n;
  }
  void Pause() override {
    ++pauses;
    ClockStepTick(1);
  }

 private:
  std::string partial_;
};

inline std::vector<std::string>& ScanLog() {
  static std::vector<std::string> log;
  return log;
}

class TextCommand final : public modules::ModuleCommandInterface {
 public:
  explicit TextCommand(std::string text) : text_(std::move(text)) {}
  modules::ModuleResult BuildRequest(char* buffer, uint32_t size) override {
    if (text_.size() + 2 > size) return modules::kResultBufferFull;
    std::memcpy(buffer, text_.data(), text_.size());
    buffer[text_.size()] = '\r';
    return modules::kResultOk;
  }
  modules::ModuleResult ParseReply(const char* reply, uint32_t size) override {
    const size_t n = strnlen(reply, size);
    if (n == 0 || reply[n - 1] != '\r') return modules::kResultIncomplete;
    last_reply = std::string(reply, n - 1);
    return reply[0] == '!' ? modules::kResultOk : modules::kResultCommandError;
  }
  std::string last_reply;

 private:
  std::string text_;
};

// A module that is due while `due` says so and whose scan sends its commands.
class ScriptedModule final : public modules::RemoteModule {
 public:
  ScriptedModule(std::string name, int32_t scan_class, std::vector<std::string> commands = {}, int32_t retries = 0,
                 int32_t timeout_ms = 20)
      : name_(std::move(name)) {
    settings_.scan_class.store(scan_class);
    settings_.retries.store(retries);
    settings_.timeout_ms.store(timeout_ms);
    for (std::string& text : commands) commands_.emplace_back(std::move(text));
  }
  bool due = true;
  int exchanges = 0;
  std::vector<TextCommand>& commands() { return commands_; }

  bool Init(Vmdb*, void*, int32_t, int32_t) override { return true; }
  void Release() override { ScanLog().push_back("release " + name_); }
  modules::ScanSettings* GetScanSettings() override { return &settings_; }
  bool IsDue() override { return due; }
  void BuildCommands(modules::CommandList* list) override {
    ScanLog().push_back(name_);
    for (TextCommand& command : commands_) list->Append(&command);
  }
  void Exchange() override { ++exchanges; }

 private:
  std::string name_;
  modules::ScanSettings settings_;
  std::vector<TextCommand> commands_;
};

}  // namespace velmora::serialio::testing
