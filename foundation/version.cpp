// Parsing, comparing and formatting version numbers; the program's own version.
#include "foundation/version.h"

#include "foundation/os/sys.h"
#include "foundation/text.h"

#include <cstdio>
#include <tuple>

#ifndef TV_VERSION
#error "the build defines TV_VERSION (the project version)"
#endif
#ifndef TV_SPECIAL_BUILD
#define TV_SPECIAL_BUILD ""
#endif

namespace tv {

namespace {

// Scans `parts` numbers joined by sep, as sscanf would with "%u<sep>%u...".
bool scan_parts(std::string_view s, char sep, int parts, uint32_t (&out)[4]) {
    // s is this function's own copy of the view, so a failed attempt leaves the caller's text at
    // its start for the next pattern. out may already hold the leading numbers by then.
    for (int k = 0; k < parts; ++k) {
        if (k > 0) {
            if (s.empty() || s.front() != sep)
                return false;
            s.remove_prefix(1);
        }
        if (!scan_u32(s, out[k]))
            return false;
    }
    return true;
}

auto as_tuple(const version_num& v) { return std::tie(v.major, v.minor, v.build, v.revision); }

} // namespace

bool ver_parse(std::string_view text, version_num& v) {
    struct pattern {
        char sep;
        int parts;
    };
    static constexpr pattern patterns[] = {{'.', 4}, {',', 4}, {'.', 3}, {',', 3}};
    for (const auto& p : patterns) {
        // Zeroed for each pattern, since a failed one may leave numbers behind. For "1.2.3" the
        // four-part attempt stops at the missing separator, then the three-part one succeeds and
        // n[3] stays 0.
        uint32_t n[4] = {0, 0, 0, 0};
        if (scan_parts(text, p.sep, p.parts, n)) {
            v = {n[0], n[1], n[2], n[3]};
            return true;
        }
    }
    return false;
}

bool ver_parse(std::u16string_view text, version_num& v) {
    return ver_parse(wide_to_utf8(text), v);
}

bytes ver_format(const version_num& v) {
    // The longest text is four numbers of ten digits, three dots and the terminator, 44 bytes, so
    // snprintf never truncates and n is the real length.
    char buf[48];
    int n = std::snprintf(buf, sizeof buf, "%u.%u.%u.%u", v.major, v.minor, v.build, v.revision);
    return bytes(buf, static_cast<size_t>(n));
}

bool ver_less(const version_num& a, const version_num& b) { return as_tuple(a) < as_tuple(b); }
bool ver_less_equal(const version_num& a, const version_num& b) {
    return as_tuple(a) <= as_tuple(b);
}
bool ver_equal(const version_num& a, const version_num& b) { return as_tuple(a) == as_tuple(b); }

bytes& put_version(bytes& b, const version_num& v) {
    put_u32(b, v.major);
    put_u32(b, v.minor);
    put_u32(b, v.build);
    return put_u32(b, v.revision);
}

msg_reader& get_version(msg_reader& r, version_num& v) {
    // All four words are read before v changes, so a short buffer leaves it as it was.
    version_num t;
    get_u32(r, t.major);
    get_u32(r, t.minor);
    get_u32(r, t.build);
    get_u32(r, t.revision);
    v = t;
    return r;
}

module_info make_module_info(std::string_view file_version, bool win64, std::string_view special,
                             std::string_view program_path) {
    module_info m;
    if (!file_version.empty() && ver_parse(file_version, m.version)) {
        m.build_tag = win64 ? "tervane-w64-" : "tervane-win-";
        m.build_tag += ver_format(m.version);
        if (!special.empty()) {
            m.build_tag += '-';
            m.build_tag += special;
        }
    }
    // "/opt/app/prog" gives "/opt/app" and a bare "prog" gives ".". For "/prog" the slash is at 0,
    // where substr would give an empty folder, so the root is kept as "/".
    auto slash = program_path.rfind('/');
    m.program_folder = slash == std::string_view::npos ? std::string(".")
                       : slash == 0                    ? std::string("/")
                                                       : std::string(program_path.substr(0, slash));
    return m;
}

module_info get_module_version(bool win64) {
    return make_module_info(TV_VERSION, win64, TV_SPECIAL_BUILD, os::program_path());
}

version_num program_version() {
    version_num v;
    // The result is ignored because a failed parse leaves v at its initial 0.0.0.0.
    ver_parse(std::string_view(TV_VERSION), v);
    return v;
}

} // namespace tv
