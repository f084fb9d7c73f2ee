// The setup's registry operations.
#include "setup/setup_registry.h"

#include "foundation/registry.h"
#include "setup/setup_log.h"

namespace tv {

// Maps the setup's three hives onto two roots of the registry store and forwards reads, writes and
// key operations to it. Each operation passes its hive through both setup_hive_root and
// setup_hive_path, and the two belong together: HKCR shares the machine root with HKLM, and only
// the path prefix keeps their keys apart. Creating and deleting ask SetupRegKeyExists first, so
// that both succeed when there is nothing to do.
const char* setup_hive_name(setup_hive h) {
    switch (h) {
    case setup_hive::hklm:
        return "HKLM";
    case setup_hive::hkcu:
        return "HKCU";
    case setup_hive::hkcr:
        return "HKCR";
    }
    return "";
}

reg_root setup_hive_root(setup_hive h) {
    return h == setup_hive::hkcu ? reg_root::current_user : reg_root::local_machine;
}

std::string setup_hive_path(setup_hive h, std::string_view key) {
    // The key ".tervane" of HKCR becomes "Software\Classes\.tervane"; keys of the other two hives
    // are used as given.
    if (h == setup_hive::hkcr)
        return "Software\\Classes\\" + std::string(key);
    return std::string(key);
}

bool SetupRegWriteStr(setup_hive h, std::string_view key, std::string_view name,
                      std::string_view utf8) {
    return RegWriteStr(setup_hive_root(h), setup_hive_path(h, key), name, utf8);
}

bool SetupRegWriteWstr(setup_hive h, std::string_view key, std::string_view name,
                       std::u16string_view text) {
    return RegWriteWstr(setup_hive_root(h), setup_hive_path(h, key), name, text);
}

bool SetupRegWriteDword(setup_hive h, std::string_view key, std::string_view name, uint32_t v) {
    return RegWriteDword(setup_hive_root(h), setup_hive_path(h, key), name, v);
}

bool SetupRegReadStr(setup_hive h, std::string_view key, std::string_view name,
                     std::string& out) {
    return RegReadStr(setup_hive_root(h), setup_hive_path(h, key), name, out);
}

bool SetupRegReadWstr(setup_hive h, std::string_view key, std::string_view name,
                      std::u16string& out) {
    return RegReadWstr(setup_hive_root(h), setup_hive_path(h, key), name, out);
}

bool SetupRegReadDword(setup_hive h, std::string_view key, std::string_view name, uint32_t& out) {
    return RegReadDword(setup_hive_root(h), setup_hive_path(h, key), name, out);
}

bool SetupRegValueExists(setup_hive h, std::string_view key, std::string_view name) {
    std::vector<reg_value> values;
    // A key that cannot be listed gives the same answer as a key without the value.
    if (!RegEnumValues(setup_hive_root(h), setup_hive_path(h, key), values))
        return false;
    // Value names match without regard to case, for ASCII letters only and independent of the
    // locale; other bytes have to be equal.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    for (const reg_value& v : values) {
        if (v.name.size() != name.size())
            continue;
        size_t i = 0;
        while (i < name.size() && lower(v.name[i]) == lower(name[i]))
            ++i;
        // The index reaches the end only when every character matched. An empty name, which stands
        // for a key's default value, matches a listed empty name at once.
        if (i == name.size())
            return true;
    }
    return false;
}

bool SetupRegKeyExists(setup_hive h, std::string_view key) {
    return RegKeyExists(setup_hive_root(h), setup_hive_path(h, key));
}

bool SetupRegCreateKey(setup_hive h, std::string_view key) {
    // An existing key returns without a log line, so "Created" in the log means that this call
    // made the key.
    if (SetupRegKeyExists(h, key))
        return true;
    if (!RegCreateKey(setup_hive_root(h), setup_hive_path(h, key)))
        return false;
    setup_log("Created %s key\n", std::string(key).c_str());
    return true;
}

bool SetupRegDeleteTree(setup_hive h, std::string_view key) {
    if (!SetupRegKeyExists(h, key))
        return true;
    return RegRemoveTree(setup_hive_root(h), setup_hive_path(h, key));
}

} // namespace tv
