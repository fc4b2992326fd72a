// Stand-in for the media-capture authorization query of the platform's
// media framework: the class object of the capture-device class is looked up
// by name, and the class is asked for the authorization status of one media
// type. This system has no such class, so the lookup finds nothing unless a
// test registers a fake one.
#pragma once

#include <functional>
#include <string_view>

namespace mirel::platform::avf {

struct ClassObject;
using Class = const ClassObject*;

// The class named `name`, or null when the process has no such class.
Class objc_getClass(const char* name);

// Sends authorizationStatusForMediaType: to `cls` with a string made from the
// UTF-8 bytes of `media_type` (made and released around the call). The
// platform's values: 0 not determined, 1 restricted, 2 denied, 3 authorized.
long authorization_status_for_media_type(Class cls, std::string_view media_type);

namespace testing {

// Registers a class "AVCaptureDevice" whose status query answers with
// `status` (none: removes it again).
void set_capture_device_class(std::function<long(std::string_view media_type)> status);

}  // namespace testing

}  // namespace mirel::platform::avf
