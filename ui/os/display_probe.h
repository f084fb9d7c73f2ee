// Whether the display named in the environment answers, before the toolkit tries it (the toolkit
// ends the process when it cannot connect).
#pragma once

#include <functional>
#include <string>

namespace tv {

// The local socket of an X display name (":0", ":1.0", "unix:2"), in the given socket folder;
// empty for a display on another host or a name that is not a display.
std::string x_display_socket(const std::string& display,
                             const std::string& folder = "/tmp/.X11-unix");

// True when something accepts connections on the local socket at path (abstract: the abstract
// socket of that name).
bool local_socket_answers(const std::string& path, bool abstract = false);

// Whether the display that the environment names can be reached: QT_QPA_PLATFORM set counts as
// reachable (the user chose the platform), then a Wayland socket, then the X display's socket; a
// display on another host is assumed to be there.
bool display_reachable(const std::function<const char*(const char*)>& env,
                       const std::string& x_folder = "/tmp/.X11-unix");

} // namespace tv
