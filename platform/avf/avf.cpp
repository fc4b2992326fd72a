#include "avf/avf.hpp"

#include <cstring>
#include <mutex>
#include <string>

namespace mirel::platform::avf {

struct ClassObject {
  std::function<long(std::string_view)> status;
};

namespace {

std::mutex g_mutex;
ClassObject g_capture;  // present while `status` is set

}  // namespace

Class objc_getClass(const char* name) {
  if (!name || std::strcmp(name, "AVCaptureDevice") != 0) return nullptr;
  std::lock_guard lock(g_mutex);
  return g_capture.status ? &g_capture : nullptr;
}

long authorization_status_for_media_type(Class cls, std::string_view media_type) {
  if (!cls) return -1;
  std::function<long(std::string_view)> status;
  {
    std::lock_guard lock(g_mutex);
    status = cls->status;
  }
  // The media type travels as its own string object, as the platform's would.
  const std::string type(media_type);
  return status ? status(type) : -1;
}

namespace testing {

void set_capture_device_class(std::function<long(std::string_view)> status) {
  std::lock_guard lock(g_mutex);
  g_capture.status = std::move(status);
}

}  // namespace testing

}  // namespace mirel::platform::avf
