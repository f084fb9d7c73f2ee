// mkpayload: builds the setup's payload archive from a manifest of members.
//   mkpayload -o OUT [-image FILE] [-tail FILE] MANIFEST
// Appending the archive to the setup program is the same as giving the program as the image.
#include "foundation/oshelp.h"
#include "setup/payload_builder.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

int usage() {
    std::fprintf(stderr, "usage: mkpayload -o OUT [-image FILE] [-tail FILE] MANIFEST\n"
                         "  MANIFEST lines: <name> <stored|deflate> <path>\n");
    return 2;
}

std::string absolute(const std::string& p) {
    return p.empty() ? p : std::filesystem::absolute(p).lexically_normal().string();
}

} // namespace

int main(int argc, char** argv) {
    std::string out, image, tail, manifest;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if ((a == "-o" || a == "-image" || a == "-tail") && i + 1 < argc) {
            std::string v = argv[++i];
            (a == "-o" ? out : a == "-image" ? image : tail) = v;
        } else if (manifest.empty() && !a.empty() && a[0] != '-') {
            manifest = a;
        } else {
            return usage();
        }
    }
    if (out.empty() || manifest.empty())
        return usage();
    std::string text;
    if (!tv::read_file(manifest, text, 1 << 20)) {
        std::fprintf(stderr, "mkpayload: cannot read the manifest %s\n", manifest.c_str());
        return 1;
    }
    std::vector<tv::payload_input> members;
    std::string error;
    const std::string base = std::filesystem::absolute(manifest).parent_path().string();
    if (!tv::read_payload_manifest(text, base, members, error) ||
        !tv::build_payload(absolute(out), absolute(image), members, absolute(tail), error)) {
        std::fprintf(stderr, "mkpayload: %s: %s\n", out.c_str(), error.c_str());
        return 1;
    }
    return 0;
}
