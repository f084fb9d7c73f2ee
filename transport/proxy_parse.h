// Readers of the proxy settings that proxy discovery consults: Firefox's profiles.ini and prefs.js,
// proxy environment variables with their exclusion list, and the values gsettings prints.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tv {

// Which of a source's two settings gave the proxy: the one for plain HTTP traffic or the one for
// HTTPS traffic. Both name a proxy that is asked with CONNECT.
enum class proxy_kind : uint8_t { http, https };
// Where a proxy was found.
enum class proxy_source : uint8_t { none, firefox, environment, gnome };

const char* proxy_kind_name(proxy_kind k);
const char* proxy_source_name(proxy_source s);

// What discovery reports: a host text and a port; an empty host or port 0 means no proxy.
struct proxy_result {
    std::string host;
    uint16_t port = 0;
    proxy_kind kind = proxy_kind::http;
    proxy_source source = proxy_source::none;
    bool found() const { return !host.empty() && port != 0; }
};

// A proxy host as a setting may give it: 1 to 253 characters of letters, digits, '.', '-' and '_'
// (a name or a dotted IPv4 address). Anything else could not be looked up anyway.
bool proxy_host_valid(std::string_view host);

// The profile whose prefs.js is read: the one an [Install...] section names as its default, else
// the [Profile...] marked Default=1, else the first [Profile...] with a path. relative: the path is
// below the Firefox folder.
struct firefox_profile {
    std::string path;
    bool relative = false;
};
std::optional<firefox_profile> parse_profiles_ini(std::string_view text);

// The proxy settings of a prefs.js; a setting that is missing or unreadable keeps its default.
struct firefox_prefs {
    int type = 0; // 1 = manual proxy configuration
    std::string http;
    int http_port = 0;
    std::string ssl;
    int ssl_port = 0;
};
firefox_prefs parse_prefs_js(std::string_view text);
// Only a manual configuration (type 1) gives a proxy: the SSL proxy when its host is usable and its
// port is 1 to 65535, else the HTTP proxy under the same condition.
std::optional<proxy_result> select_firefox_proxy(const firefox_prefs& p);

// A proxy variable's value: [http://][user[:password]@]host:port[/...]. The credentials are not
// used (the configured proxy user is). On failure why says what is wrong, in a few words that
// never repeat the value (it may hold a password).
bool parse_proxy_url(std::string_view value, std::string& host, uint16_t& port, const char*& why);

// Whether a no_proxy list (entries separated by ',' or blanks) excludes host: "*" excludes every
// host; an entry "name", ".name" or "*.name" excludes name and every name below it. Letter case and
// a final '.' do not matter; a ":port" after an entry is ignored.
bool no_proxy_matches(std::string_view list, std::string_view host);

// A string as gsettings prints it: 'text' or "text" with backslash escapes, then a line end.
bool parse_gvariant_string(std::string_view printed, std::string& out);
// An integer as gsettings prints it ("3128", or "int32 3128"), 0 to 65535.
bool parse_gvariant_port(std::string_view printed, uint16_t& port);

} // namespace tv
