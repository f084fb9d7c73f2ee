// The display is probed before the toolkit opens it: a display that does not answer leaves the
// program without windows instead of ending it.
#include "ui/os/display_probe.h"

#include "foundation/fd.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <map>
#include <sys/socket.h>
#include <sys/un.h>

namespace tv {
namespace {

// Covers the step from the display variables to a yes or no on whether a display can be opened.
// The name mapping is tested as a pure function, and reachability against real listening Unix
// sockets in a temporary folder. Both the environment lookup and the X socket folder are passed
// in, so the desktop the tests run on has no influence.
TEST(display_probe, x_display_names_map_to_their_local_socket) {
    // The number between the colon and an optional dot picks the socket, so ":12.3" gives X12. An
    // empty result covers both remote and malformed names.
    struct row {
        const char* display;
        const char* want;
    } rows[] = {
        {":0", "/f/X0"},
        {":1.0", "/f/X1"},
        {"unix:2", "/f/X2"},
        {":12.3", "/f/X12"},
        {"otherhost:0", ""},
        {"10.0.0.1:0", ""},
        {"", ""},
        {":", ""},
        {":abc", ""},
        {"0", ""},
        {":-1", ""},
        {":1234567", ""},
    };
    for (const row& r : rows)
        EXPECT_EQ(x_display_socket(r.display, "/f"), r.want) << r.display;
}

// A listening local socket in a folder of the test's own.
struct listener {
    unique_fd fd;
    explicit listener(const std::string& path) {
        fd = unique_fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        // The path has to fit sun_path, since snprintf would cut a longer one.
        std::snprintf(a.sun_path, sizeof(a.sun_path), "%s", path.c_str());
        EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        // The kernel completes connections to a listening socket without accept(), so no thread is
        // needed. Unaccepted ones stay queued, and the rows that reach one socket must fit the
        // backlog.
        EXPECT_EQ(::listen(fd.get(), 4), 0);
    }
};

TEST(display_probe, only_a_display_whose_socket_answers_is_reachable) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string folder = dir.path().toStdString();
    listener x7(folder + "/X7");
    listener wl(folder + "/wayland-1");
    // A remote display counts as reachable though nothing answers for it here. A dead Wayland
    // socket falls back to DISPLAY, and an absolute WAYLAND_DISPLAY needs no XDG_RUNTIME_DIR.
    struct row {
        std::map<std::string, std::string> env;
        bool want;
    } rows[] = {
        {{{"DISPLAY", ":7"}}, true},
        {{{"DISPLAY", ":7.0"}}, true},
        {{{"DISPLAY", ":8"}}, false}, // nobody listens
        {{{"DISPLAY", "elsewhere:0"}}, true},
        {{{"DISPLAY", "garbage"}}, false},
        {{{"QT_QPA_PLATFORM", "offscreen"}, {"DISPLAY", ":8"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-1"}, {"XDG_RUNTIME_DIR", folder}}, true},
        {{{"WAYLAND_DISPLAY", folder + "/wayland-1"}}, true},
        {{{"WAYLAND_DISPLAY", "wayland-2"}, {"XDG_RUNTIME_DIR", folder}}, false},
        {{{"WAYLAND_DISPLAY", "wayland-2"}, {"XDG_RUNTIME_DIR", folder}, {"DISPLAY", ":7"}}, true},
        {{}, false},
    };
    for (const row& r : rows) {
        const bool got = display_reachable(
            [&](const char* n) -> const char* {
                // Like getenv, this gives null for an unset name; the pointer refers into the
                // row's map.
                auto it = r.env.find(n);
                return it == r.env.end() ? nullptr : it->second.c_str();
            },
            folder);
        std::string what;
        for (const auto& [k, v] : r.env)
            what += k + "=" + v + " ";
        EXPECT_EQ(got, r.want) << what;
    }
}

} // namespace
} // namespace tv
