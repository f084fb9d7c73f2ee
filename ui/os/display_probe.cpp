// Probing the display's socket.
#include "ui/os/display_probe.h"

#include "foundation/fd.h"

#include <cstddef>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace tv {

// Splits at the last colon and drops the screen after the dot: ":1.0" has an empty host and the
// number "1", which gives "/tmp/.X11-unix/X1" with the default folder.
std::string x_display_socket(const std::string& display, const std::string& folder) {
    const auto colon = display.rfind(':');
    if (colon == std::string::npos)
        return {};
    const std::string host = display.substr(0, colon);
    if (!host.empty() && host != "unix")
        return {};
    std::string number = display.substr(colon + 1);
    if (const auto dot = number.find('.'); dot != std::string::npos)
        number.resize(dot);
    // Digits alone, six at most, may go into the path, so nothing in the display name can add a
    // slash or lead out of the folder.
    if (number.empty() || number.size() > 6 ||
        number.find_first_not_of("0123456789") != std::string::npos)
        return {};
    return folder + "/X" + number;
}

bool local_socket_answers(const std::string& path, bool abstract) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const size_t skip = abstract ? 1 : 0; // an abstract name starts with a NUL
    // The strict bound leaves at least one zero byte behind the name, which ends a file path
    // inside sun_path.
    if (path.empty() || path.size() + skip >= sizeof(addr.sun_path))
        return false;
    std::memcpy(addr.sun_path + skip, path.c_str(), path.size());
    // An abstract name is exactly as long as this length says, so counting the whole zeroed array
    // would name a different socket.
    const socklen_t len = socklen_t(offsetof(sockaddr_un, sun_path) + skip + path.size());
    unique_fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!s)
        return false;
    return ::connect(s.get(), reinterpret_cast<sockaddr*>(&addr), len) == 0;
}

// The checks run in the order the environment is trusted: a Wayland socket that does not answer is
// no final no, since DISPLAY is still tried after it.
bool display_reachable(const std::function<const char*(const char*)>& env,
                       const std::string& x_folder) {
    // An unset variable and an empty one come out the same, so the checks below need just empty().
    auto value = [&](const char* name) {
        const char* v = env(name);
        return std::string(v != nullptr ? v : "");
    };
    if (!value("QT_QPA_PLATFORM").empty())
        return true;
    const std::string wayland = value("WAYLAND_DISPLAY");
    if (!wayland.empty()) {
        const std::string path =
            wayland[0] == '/' ? wayland : value("XDG_RUNTIME_DIR") + "/" + wayland;
        if (local_socket_answers(path))
            return true;
    }
    const std::string display = value("DISPLAY");
    if (display.empty())
        return false;
    const std::string sock = x_display_socket(display, x_folder);
    // "box:0" has no local socket but has a colon, so it counts as reachable; "box" alone gives
    // false.
    if (sock.empty())
        return display.find(':') != std::string::npos; // another host: let the toolkit try
    // X servers listen on the socket file and on the abstract name of the same path.
    return local_socket_answers(sock) || local_socket_answers(sock, true);
}

} // namespace tv
