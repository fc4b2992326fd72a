/*
 * A single process-wide log state guarded by one mutex, created on first use through a
 * function-local static. Logger::write stores each line while recording is on, and echoes it to
 * standard error when echo is on and the level reaches the threshold. A Recorder switches
 * recording on and sets echo when built, and switches recording off and turns echo back on when
 * destroyed. Both steps clear the kept lines.
 */
#include "log/log.hpp"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace mirel::platform::log {

namespace {
struct State {
  std::mutex mu;
  bool recording = false;
  bool echo = true;
  std::vector<Line> lines;
  Level threshold = Level::info;
};
State& state() {
  static State s;
  return s;
}
}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::debug: return "debug";
    case Level::info: return "info";
    case Level::error: return "error";
    case Level::fault: return "fault";
  }
  return "?";
}

void Logger::write(Level level, std::string_view text) const {
  State& s = state();
  std::lock_guard lk(s.mu);
  if (s.recording) s.lines.push_back(Line{category_, level, std::string(text)});
  // Levels compare by declaration order, debug lowest. The threshold limits only the echo;
  // recorded lines keep every level.
  if (s.echo && level >= s.threshold) {
    // %.*s with an explicit length, because a string_view need not end in a null.
    std::fprintf(stderr, "[%s:%s] %.*s\n", category_.c_str(), std::string(level_name(level)).c_str(),
                 static_cast<int>(text.size()), text.data());
  }
}

Recorder::Recorder(bool echo) {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.recording = true;
  s.echo = echo;
  s.lines.clear();
}

// Echo always returns to true here, whatever it was before the Recorder.
Recorder::~Recorder() {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.recording = false;
  s.echo = true;
  s.lines.clear();
}

std::vector<Line> Recorder::lines() const {
  State& s = state();
  std::lock_guard lk(s.mu);
  return s.lines;
}

void Recorder::clear() {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.lines.clear();
}

void set_threshold(Level level) {
  State& s = state();
  std::lock_guard lk(s.mu);
  s.threshold = level;
}

}  // namespace mirel::platform::log
