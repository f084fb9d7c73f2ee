// Child process for the foundation tests: registry writers, sleepers, descriptor counts.
#include "foundation/config.h"
#include "foundation/fingerprint.h"
#include "foundation/oshelp.h"
#include "foundation/registry.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    std::string verb = argc > 1 ? argv[1] : "";
    if (verb == "reg-write" && argc == 4) {
        // Writes <prefix>0 .. <prefix><count-1> = index under the machine-wide vendor key.
        std::string prefix = argv[2];
        int count = std::atoi(argv[3]);
        for (int i = 0; i < count; ++i)
            if (!tv::RegWriteDword(tv::reg_root::local_machine, tv::vendor_key,
                                   prefix + std::to_string(i), static_cast<uint32_t>(i)))
                return 1;
        return 0;
    }
    if (verb == "sleep" && argc == 3) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(argv[2])));
        return 0;
    }
    if (verb == "exit" && argc == 3)
        return std::atoi(argv[2]);
    if (verb == "fingerprint" && argc == 3) {
        // Writes this machine's fingerprint as hex to the file named.
        tv::bytes id;
        if (!tv::build_machine_id(id))
            return 1;
        std::string hex;
        for (unsigned char c : id) {
            char b[3];
            std::snprintf(b, sizeof b, "%02x", c);
            hex += b;
        }
        return tv::write_file_atomic(argv[2], hex + "\n", 0644) ? 0 : 1;
    }
    if (verb == "proxy-pass" && argc == 3) {
        // The proxy password as the configuration file holds it (for configurations made by
        // test scripts).
        std::string text;
        if (!tv::encipher_proxy_password(argv[2], text))
            return 1;
        std::printf("%s\n", text.c_str());
        return 0;
    }
    if (verb == "fds") {
        // Descriptors beyond 0, 1 and 2 that the child inherited (the listing's own one excluded).
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
            int fd = std::atoi(e.path().filename().c_str());
            n += fd > 2;
        }
        return n > 0 ? n - 1 : 0;
    }
    std::fprintf(stderr, "usage: tv_foundation_tool reg-write PREFIX N | sleep MS | exit N | fds | "
                         "fingerprint FILE | proxy-pass TEXT\n");
    return 64;
}
