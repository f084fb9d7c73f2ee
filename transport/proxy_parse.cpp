// Readers of Firefox's profile files, proxy variables and gsettings values.
#include "transport/proxy_parse.h"
#include "foundation/text.h"

#include <climits>
#include <vector>

namespace tv {

namespace {

// Turns text that other programs wrote (an ini file, a preferences file, a proxy variable, printed
// settings values) into hosts, ports and choices, without reading files or the environment itself.
// Nothing is kept between calls. Firefox takes two separate reads: parse_profiles_ini picks the
// profile path, then parse_prefs_js collects raw values from that profile's text, and
// select_firefox_proxy checks them. The other readers stand alone. A reader that returns false
// leaves its host, port or string output unwritten.
bool is_blank(char c) { return is_space_byte(c); }

std::string_view trim(std::string_view s) { return trim_space(s); }

// Maps ASCII capitals only, so the result does not depend on the locale and bytes above 127 pass
// unchanged.
char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string lowered(std::string_view s) {
    std::string r(s);
    for (char& c : r)
        c = lower(c);
    return r;
}

// Calls fn for every line of text without its line end ("\n" or "\r\n"). Whole lines: a long line
// is never cut into pieces that could read as lines of their own.
template <typename Fn> void for_each_line(std::string_view text, Fn fn) {
    // A last line without a line end is still delivered, and a final "\n" adds no empty line:
    // "a\r\nb" gives "a", then "b".
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        fn(line);
        // Must leave here: npos + 1 wraps to 0, so the last line would be delivered forever.
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// A decimal number as "%d" reads it: blanks, an optional sign, at least one digit; the rest of the
// text is ignored. A number outside int is refused rather than wrapped.
bool scan_int(std::string_view s, int& out) {
    size_t i = 0;
    while (i < s.size() && is_blank(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    long long v = 0;
    size_t digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++digits) {
        v = v * 10 + (s[i] - '0');
        // Tested after each digit, so v cannot overflow however long the digits run. One past
        // INT_MAX is let through because 2147483648 is valid after a minus sign; the range test
        // after the sign refuses it otherwise.
        if (v > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (digits == 0)
        return false;
    if (negative)
        v = -v;
    if (v > INT_MAX || v < INT_MIN)
        return false;
    // Written only on success, so the caller's earlier value survives an unreadable number;
    // parse_prefs_js relies on this.
    out = static_cast<int>(v);
    return true;
}

// Digits only, 1 to 65535.
bool scan_port(std::string_view s, uint16_t& port) {
    // Five digits keep v at 99999 or less. Leading zeros count towards the length: "03128" is
    // 3128, "003128" is refused.
    if (s.empty() || s.size() > 5)
        return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + unsigned(c - '0');
    }
    if (v == 0 || v > 65535)
        return false;
    port = static_cast<uint16_t>(v);
    return true;
}

bool port_in_range(int p) { return p >= 1 && p <= 65535; }

} // namespace

const char* proxy_kind_name(proxy_kind k) { return k == proxy_kind::https ? "https" : "http"; }

const char* proxy_source_name(proxy_source s) {
    switch (s) {
    case proxy_source::firefox:
        return "firefox";
    case proxy_source::environment:
        return "environment";
    case proxy_source::gnome:
        return "gnome";
    case proxy_source::none:
        break;
    }
    return "none";
}

// Also serves as the test for a host that was never set, since an empty text fails. ':' is not in
// the set, so an IPv6 address fails too.
bool proxy_host_valid(std::string_view host) {
    if (host.empty() || host.size() > 253)
        return false;
    for (char c : host) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  c == '.' || c == '-' || c == '_';
        if (!ok)
            return false;
    }
    return true;
}

// Collects all sections first and chooses afterwards, because an [Install...] section may stand
// before or after the profile it names. Three searches of falling priority then run over the
// sections in file order.
std::optional<firefox_profile> parse_profiles_ini(std::string_view text) {
    struct section {
        bool profile = false;
        bool install = false;
        bool has_path = false;
        bool relative = false;
        bool is_default = false;
        std::string path;
        std::string install_default;
    };
    std::vector<section> sections;
    for_each_line(text, [&](std::string_view raw) {
        std::string_view line = trim(raw);
        if (!line.empty() && line.front() == '[') {
            section s;
            s.profile = line.substr(1).starts_with("Profile");
            s.install = line.substr(1).starts_with("Install");
            // A section of neither kind is kept as well; otherwise its keys would be credited to
            // the section before it.
            sections.push_back(std::move(s));
            return;
        }
        // Keys before the first header belong to no section, and sections.back() needs a section
        // to exist.
        if (sections.empty())
            return;
        // Splits at the first '=', so a path that contains '=' stays whole.
        size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return;
        std::string_view key = trim(line.substr(0, eq));
        std::string_view value = trim(line.substr(eq + 1));
        section& s = sections.back();
        if (s.profile) {
            // The first Path line counts even when its value is empty, which makes the profile
            // unusable. For IsRelative and Default the last line counts.
            if (key == "Path" && !s.has_path) {
                s.has_path = true;
                s.path = value;
            } else if (key == "IsRelative") {
                s.relative = value == "1";
            } else if (key == "Default") {
                s.is_default = value == "1";
            }
        } else if (s.install && key == "Default" && s.install_default.empty()) {
            s.install_default = value;
        }
    });
    auto usable = [](const section& s) { return s.profile && s.has_path && !s.path.empty(); };
    auto result = [](const section& s) { return firefox_profile{s.path, s.relative}; };
    // The profile the browser itself starts with is the one whose settings the user sees.
    for (const section& inst : sections) {
        if (!inst.install || inst.install_default.empty())
            continue;
        // The paths are compared as exact text. A default that matches no usable profile is passed
        // over, and the search goes on with the next install section and then with Default=1.
        for (const section& s : sections) {
            if (usable(s) && s.path == inst.install_default)
                return result(s);
        }
    }
    for (const section& s : sections) {
        if (usable(s) && s.is_default)
            return result(s);
    }
    for (const section& s : sections) {
        if (usable(s))
            return result(s);
    }
    return std::nullopt;
}

// Searches line by line instead of parsing JavaScript: the quoted key tells which setting it is
// and the value is what follows the first comma. A later readable line for the same key replaces
// the earlier value.
firefox_prefs parse_prefs_js(std::string_view text) {
    firefox_prefs p;
    // Must stay in the order of keys, since the index of the key found is compared with these
    // names.
    enum field { type, http, http_port, ssl, ssl_port };
    // Tested in this order; each key is written with its quotes, so "network.proxy.http" does not
    // match the line of "network.proxy.http_port".
    static constexpr std::string_view keys[] = {
        "\"network.proxy.type\"", "\"network.proxy.http\"", "\"network.proxy.http_port\"",
        "\"network.proxy.ssl\"", "\"network.proxy.ssl_port\""};
    for_each_line(text, [&](std::string_view line) {
        int which = -1;
        for (int k = 0; k < 5 && which < 0; ++k) {
            if (line.find(keys[k]) != std::string_view::npos)
                which = k;
        }
        if (which < 0)
            return;
        size_t comma = line.find(',');
        if (comma == std::string_view::npos)
            return;
        std::string_view value = line.substr(comma + 1);
        if (which == http || which == ssl) {
            size_t q1 = value.find('"');
            if (q1 == std::string_view::npos)
                return;
            size_t q2 = value.find('"', q1 + 1);
            if (q2 == std::string_view::npos)
                return;
            (which == http ? p.http : p.ssl) = value.substr(q1 + 1, q2 - q1 - 1);
            return;
        }
        int* target = which == type ? &p.type : which == http_port ? &p.http_port : &p.ssl_port;
        // scan_int skips the blank after the comma and stops at the bracket, so " 3128);" gives
        // 3128. A failure needs no handling because the target is then unchanged.
        scan_int(value, *target);
    });
    return p;
}

std::optional<proxy_result> select_firefox_proxy(const firefox_prefs& p) {
    if (p.type != 1)
        return std::nullopt;
    // The range test has to precede the cast to uint16_t: 65616 would otherwise become port 80.
    if (proxy_host_valid(p.ssl) && port_in_range(p.ssl_port))
        return proxy_result{p.ssl, uint16_t(p.ssl_port), proxy_kind::https, proxy_source::firefox};
    if (proxy_host_valid(p.http) && port_in_range(p.http_port))
        return proxy_result{p.http, uint16_t(p.http_port), proxy_kind::http, proxy_source::firefox};
    return std::nullopt;
}

bool parse_proxy_url(std::string_view value, std::string& host, uint16_t& port, const char*& why) {
    std::string_view v = trim(value);
    if (v.empty()) {
        why = "empty";
        return false;
    }
    size_t scheme_end = v.find("://");
    if (scheme_end != std::string_view::npos) {
        // Only a plain HTTP proxy can be asked for a tunnel; https:// or socks*:// need another
        // protocol towards the proxy itself.
        if (lowered(v.substr(0, scheme_end)) != "http") {
            why = "not an http:// proxy";
            return false;
        }
        v.remove_prefix(scheme_end + 3);
    }
    std::string_view authority = v.substr(0, v.find_first_of("/?#"));
    // The user part must go before the search for ':', or the colon in "u:p@" would pass for the
    // port's. Taking the last '@' keeps an '@' inside the password out of the host.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    if (!authority.empty() && authority.front() == '[') {
        why = "IPv6 proxy address not usable";
        return false;
    }
    // Everything after the first colon must be a port, so "a:1:2" and "a:" both fail in scan_port.
    size_t colon = authority.find(':');
    if (colon == std::string_view::npos) {
        why = "no port";
        return false;
    }
    std::string_view h = authority.substr(0, colon);
    if (!proxy_host_valid(h)) {
        why = "bad host";
        return false;
    }
    uint16_t p = 0;
    if (!scan_port(authority.substr(colon + 1), p)) {
        why = "port not 1 to 65535";
        return false;
    }
    host = h;
    port = p;
    why = "";
    return true;
}

// Brings the host and each entry to one form, lower case without outer dots, then compares them.
// "*.corp.lan:8080" becomes "corp.lan:8080" and then "corp.lan".
bool no_proxy_matches(std::string_view list, std::string_view host) {
    std::string h = lowered(host);
    while (!h.empty() && h.back() == '.')
        h.pop_back();
    size_t i = 0;
    while (i < list.size()) {
        size_t end = list.find_first_of(", \t\r\n", i);
        if (end == std::string_view::npos)
            end = list.size();
        std::string e = lowered(list.substr(i, end - i));
        // Moves on before any continue, so a skipped entry cannot stall the loop. After the last
        // entry i is one past the list, which ends the loop.
        i = end + 1;
        if (e == "*")
            return true;
        if (e.starts_with("*."))
            e.erase(0, 2);
        while (!e.empty() && e.front() == '.')
            e.erase(0, 1);
        size_t colon = e.find(':');
        if (colon != std::string::npos && e.find(':', colon + 1) == std::string::npos)
            e.erase(colon); // "name:port"; a text with several ':' is an IPv6 address
        while (!e.empty() && e.back() == '.')
            e.pop_back();
        // A comma followed by a blank yields an empty entry, which excludes nothing. An empty host
        // is matched by "*" alone.
        if (e.empty() || h.empty())
            continue;
        if (h == e)
            return true;
        if (h.size() > e.size() && h.ends_with(e) && h[h.size() - e.size() - 1] == '.')
            return true;
    }
    return false;
}

bool parse_gvariant_string(std::string_view printed, std::string& out) {
    std::string_view s = trim(printed);
    // At least two characters, so that a lone quote does not count as both the opening and the
    // closing one.
    if (s.size() < 2 || (s.front() != '\'' && s.front() != '"') || s.back() != s.front())
        return false;
    const char quote = s.front();
    s = s.substr(1, s.size() - 2);
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == quote)
            return false; // an unescaped quote inside: not one string
        if (c == '\\') {
            // A backslash at the very end had escaped the closing quote, so the text was never
            // closed.
            if (++i == s.size())
                return false;
            c = s[i];
            if (c == 'n')
                c = '\n';
            else if (c == 't')
                c = '\t';
            else if (c == 'r')
                c = '\r';
        }
        r.push_back(c);
    }
    out = std::move(r);
    return true;
}

bool parse_gvariant_port(std::string_view printed, uint16_t& port) {
    std::string_view s = trim(printed);
    if (s.starts_with("int32 "))
        s.remove_prefix(6);
    // 0 is accepted here because scan_port refuses it, yet it is a legitimate printed value that
    // means no proxy.
    if (s == "0") {
        port = 0;
        return true;
    }
    return scan_port(s, port);
}

} // namespace tv
