// Reads arbitrary bytes as an uninstall record: every path it accepts is absolute and plain, and
// writing the accepted entries out and reading them again gives the same entries.
#include "setup/rollback.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    uninstall_record r = parse_uninstall_record(std::string_view(reinterpret_cast<const char*>(data), size));
    std::string again;
    if (!r.hardware_id.empty())
        again += "driver, " + r.hardware_id + "\n";
    for (const std::string& p : r.files) {
        if (p.empty() || p[0] != '/' || p.find("/../") != std::string::npos ||
            p.find("/./") != std::string::npos || p.find('\n') != std::string::npos)
            std::abort();
        again += "file, " + p + "\n";
    }
    for (const std::string& p : r.folders)
        again += "folder, " + p + "\n";
    for (const auto& [hive, key] : r.keys)
        again += std::string("regkey, ") + setup_hive_name(hive) + "\\" + key + "\n";
    for (const auto& [hive, key] : r.parent_keys) {
        if (key.empty() || key.front() == '\\' || key.back() == '\\')
            std::abort();
        again += std::string("regkey, ") + setup_hive_name(hive) + "\\" + key + "\\\n";
    }
    uninstall_record r2 = parse_uninstall_record(again);
    if (r2.files != r.files || r2.folders != r.folders || r2.keys != r.keys ||
        r2.parent_keys != r.parent_keys || r2.skipped != 0)
        std::abort();
    return 0;
}
