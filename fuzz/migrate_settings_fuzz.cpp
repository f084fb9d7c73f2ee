// Feeds arbitrary old registry values (of the right type and of the wrong one) to the conversion of
// an earlier release's settings. It must take only what decodes whole, keep its own key pair only
// as readable key records, and write settings that read back as the same settings.
#include "foundation/config.h"
#include "foundation/config_registry.h"
#include "foundation/key_record.h"
#include "foundation/log.h"
#include "fuzz/records.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string_view>

namespace {

using namespace tv;

// The old values, by name: every one the conversion reads, in no particular order.
constexpr const char* names[] = {
    "Identity",     "Identity.Converted", "SrvAddr",      "SrvPort2",       "Key",
    "Nick",         "Bits",               "AutoConnect",  "RetryDiscovery", "ConfirmExit",
    "ShowOfflines", "BlockByDefault",     "GuidePage",    "AutoAwaySec",    "RateTx",
    "VerAvail",     "UpdatingTo",         "LabelType",    "LabelFormat",    "CustomStatus",
    "ShowChat",     "ImEnable",           "FixPort",      "NicQueueSize",   "Status",
    "CustomMenuItem", "CustomMenuCommand", "BindTo",      "WindowState",    "Networks",
    "Nodes",        "Peers",              "Peers2",       "RoutedTunneling"};
constexpr size_t name_count = sizeof names / sizeof names[0];

// A registry store in memory: one key of old values and one of network marks. A value is read as
// whatever type is asked for, so each name also meets the wrong type.
struct fuzz_registry final : reg_access {
    std::map<std::string, bytes> values;
    std::vector<std::pair<std::string, uint32_t>> notices;

    const bytes* find(reg_root root, std::string_view name) {
        auto it = values.find(std::string(name));
        return root == reg_root::current_user && it != values.end() ? &it->second : nullptr;
    }
    bool read_dword(reg_root root, std::string_view, std::string_view name, uint32_t& v) override {
        const bytes* b = find(root, name);
        if (b == nullptr || b->size() != 4)
            return false;
        v = load_be32(b->data());
        return true;
    }
    bool read_string(reg_root root, std::string_view, std::string_view name,
                     std::string& s) override {
        const bytes* b = find(root, name);
        if (b == nullptr)
            return false;
        s = *b;
        return true;
    }
    bool read_binary(reg_root root, std::string_view, std::string_view name, bytes& v) override {
        const bytes* b = find(root, name);
        if (b == nullptr)
            return false;
        v = *b;
        return true;
    }
    bool write_dword(reg_root, std::string_view, std::string_view, uint32_t) override {
        return true;
    }
    bool write_string(reg_root, std::string_view, std::string_view, std::string_view) override {
        return true;
    }
    bool remove_value(reg_root, std::string_view, std::string_view) override { return true; }
    bool remove_key(reg_root, std::string_view) override { return true; }
    bool list_dwords(reg_root root, std::string_view path,
                     std::vector<std::pair<std::string, uint32_t>>& out) override {
        if (root != reg_root::current_user || !path.ends_with("\\Notices"))
            return false;
        out = notices;
        return true;
    }
    bool load_hive(std::string_view, std::string_view) override { return false; }
};

// A private home for the process: the converted files land under it; removed when it ends.
struct fuzz_home {
    std::string path;
    fuzz_home() {
        // Memory-backed where there is such a folder: each input saves files.
        std::error_code ec;
        const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", ec)
                                               ? std::filesystem::path("/dev/shm")
                                               : std::filesystem::temp_directory_path();
        std::string t = (base / "migrate-fuzz-XXXXXX").string();
        if (::mkdtemp(t.data()) == nullptr)
            std::abort();
        path = t;
        ::setenv("HOME", path.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (path + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (path + "/.local/share").c_str(), 1);
    }
    ~fuzz_home() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// Values the main file's form cannot carry: the reader drops blanks around a value, takes an empty
// value as none (the default stays), and reads the two characters "\n" or "\r" as the line end
// they stand for (the form escapes nothing else). A conversion with a text of that kind is not
// checked against its reading.
bool beyond_the_form(const fuzz_registry& reg, const std::string& text) {
    static const config* defaults = [] {
        auto* d = new config; // kept for the process
        d->register_keys();
        return d;
    }();
    for (const auto& [name, v] : reg.values)
        if (v.find("\\n") != std::string::npos || v.find("\\r") != std::string::npos)
            return true;
    for (size_t at = 0; at < text.size();) {
        const size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line(text.data() + at, end - at);
        at = end + 1;
        if (line.empty() || line[0] == '#')
            continue;
        const size_t key = std::min(line.find(' '), line.size());
        const size_t start = std::max<size_t>(key, 20) + 1; // written as "%-20s "
        if (start >= line.size()) {
            const auto d = defaults->key_values(line.substr(0, key));
            if (!d.empty() && !d[0].empty())
                return true;
            continue;
        }
        const std::string_view v = line.substr(start);
        if (v.front() == ' ' || v.front() == '\t' || v.back() == ' ' || v.back() == '\t' ||
            v.back() == '\r')
            return true;
    }
    return false;
}

} // namespace

// Input: records of [selector u8][length u8][body]: selector below 128 sets the old value it names
// (modulo the list) to the body; 128 and above adds a network mark (the body's name, the selector
// as its mark).
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static fuzz_home home;
    static bool once = [] {
        log_set_file("");
        return true;
    }();
    (void)once;
    fuzz_registry reg;
    reg.values["Identity"] = bytes("\x05\x00\x00\x01", 4);
    fuzz::for_each_record(data, size, [&](uint8_t sel, const std::string& body) {
        if (sel < 128)
            reg.values[names[sel % name_count]] = body;
        else
            reg.notices.emplace_back(body, sel);
    });
    config c;
    c.registry = &reg;
    c.register_keys();
    c.config_folder = home.path + "/.config/Tervane";
    bool old_identity = false;
    c.migrate_old_settings(true, old_identity);

    count_form_scope form(true);
    if (c.own_public_key.empty() != c.own_private_key.empty() ||
        (!c.own_public_key.empty() && (!check_public_key_record(c.own_public_key) ||
                                       !check_private_key_record(c.own_private_key))))
        __builtin_trap();
    for (const auto& [addr, p] : c.peer_infos)
        if (p.label_type > 3)
            __builtin_trap();
    // What the main file gets reads back as the same settings: a converted text cannot add or end
    // a setting. (The server's address and the custom menu are not kept in it.)
    const std::string written = c.settings_text();
    if (written.find("\nLogFile") != std::string::npos)
        __builtin_trap(); // never converted: it would send the process's log elsewhere
    if (beyond_the_form(reg, written))
        return 0;
    config b;
    b.register_keys();
    if (!b.read_key_text("fuzz", written) || b.settings_text() != written ||
        b.nickname != c.nickname || b.custom_status != c.custom_status ||
        b.default_peer_info.label_format != c.default_peer_info.label_format)
        __builtin_trap();
    return 0;
}
