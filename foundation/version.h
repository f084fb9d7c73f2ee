// Version numbers of four u32 parts, and the program's own version and build tag.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

// major.minor.build.revision; a new value is 0.0.0.0.
struct version_num {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t revision = 0;
};

// "a.b.c.d", "a,b,c,d", "a.b.c" or "a,b,c" (tried in that order; a three-part version has revision
// 0). Blanks before a number are skipped; what follows the last number is not examined. Each number
// must fit in 32 bits. On failure v is unchanged.
bool ver_parse(std::string_view text, version_num& v);
bool ver_parse(std::u16string_view text, version_num& v);
bytes ver_format(const version_num& v);

bool ver_less(const version_num& a, const version_num& b);
bool ver_less_equal(const version_num& a, const version_num& b);
bool ver_equal(const version_num& a, const version_num& b);

// Four big-endian u32 in the order major, minor, build, revision.
bytes& put_version(bytes& b, const version_num& v);
msg_reader& get_version(msg_reader& r, version_num& v);

// What the program learns about itself at start-up.
struct module_info {
    version_num version;
    bytes build_tag;            // "tervane-win-1.2.3.4" (or "tervane-w64-..."), "-special" appended
    std::string program_folder; // the folder of the running program, no trailing slash
};

// Builds the start-up information from a file-version text, the 64-bit installation mark, the
// special-build text and the program's path. An empty or unparsable version leaves version 0.0.0.0
// and no build tag; the folder is always filled.
module_info make_module_info(std::string_view file_version, bool win64, std::string_view special,
                             std::string_view program_path);
// The same for the running program, with the version and special build this binary was built with.
// win64 is the installation's "Win64" mark, which the caller reads from the machine store.
module_info get_module_version(bool win64);

// The version this binary was built with.
version_num program_version();

} // namespace tv
