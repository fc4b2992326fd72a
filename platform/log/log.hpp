// The system log as the driver uses it: a subsystem/category pair, a level
// and one line of text. Lines go to standard error and, while a Recorder is
// alive, are also kept so tests can read them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace mirel::platform::log {

enum class Level { debug, info, error, fault };

struct Line {
  std::string category;
  Level level;
  std::string text;
};

class Logger {
 public:
  explicit Logger(std::string category) : category_(std::move(category)) {}
  void write(Level level, std::string_view text) const;
  void debug(std::string_view t) const { write(Level::debug, t); }
  void info(std::string_view t) const { write(Level::info, t); }
  void error(std::string_view t) const { write(Level::error, t); }
  void fault(std::string_view t) const { write(Level::fault, t); }
  const std::string& category() const { return category_; }

 private:
  std::string category_;
};

// Keeps every line written while it lives (one recorder at a time); lines
// are not echoed to standard error unless `echo` is set.
class Recorder {
 public:
  explicit Recorder(bool echo = false);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  std::vector<Line> lines() const;
  void clear();
};

// Lowest level written to standard error (default info).
void set_threshold(Level level);
std::string_view level_name(Level level);

}  // namespace mirel::platform::log
