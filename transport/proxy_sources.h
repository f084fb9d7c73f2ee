// What proxy discovery reads: the home folder with Firefox's profiles, the proxy variables of the
// environment, and GNOME's proxy settings through the gsettings program. Tests replace each.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace tv {

// The answer of one gsettings call: its standard output when it ran and exited with 0; missing
// when the program is not installed; failed for anything else (an error exit, a signal, no answer
// in time, too much output).
struct command_answer {
    enum status_t { ok, missing, failed } status = failed;
    std::string out;
};
// Runs gsettings with the given arguments (argv without the program name).
using gsettings_fn = std::function<command_answer(const std::vector<std::string>& args)>;

// One discovery's view of the machine, taken on loop 0 when the discovery starts and then owned by
// its thread.
struct proxy_sources {
    std::string home;                       // profiles under home/.mozilla/firefox; empty: none
    std::map<std::string, std::string> env; // the proxy variables (proxy_env_names) that are set
    gsettings_fn gsettings;                 // null: GNOME's settings are not consulted
};

// The environment variables discovery reads, lower-case forms first.
inline constexpr const char* proxy_env_names[] = {"https_proxy", "HTTPS_PROXY", "http_proxy",
                                                  "HTTP_PROXY",  "no_proxy",    "NO_PROXY"};

// This process's $HOME and proxy variables, and the installed gsettings.
proxy_sources system_proxy_sources();

// Calls the gsettings program (found in PATH) with extra_env added to its environment; each call
// may take gsettings_limit_ms and print at most gsettings_max_output bytes.
constexpr unsigned gsettings_limit_ms = 3000;
constexpr size_t gsettings_max_output = 64 * 1024;
gsettings_fn system_gsettings(std::vector<std::string> extra_env = {});

// Reads a whole regular file of at most max_bytes.
enum class file_read { ok, missing, not_a_file, too_large, failed };
file_read read_settings_file(const std::string& path, size_t max_bytes, std::string& out);
const char* file_read_text(file_read r);

} // namespace tv
