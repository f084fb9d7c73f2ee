// The configuration's registry access over the hive-file store.
#include "foundation/config_registry.h"

namespace tv {

// Passes the configuration's registry calls on to the hive-file functions, mostly with arguments
// and result unchanged, and keeps no state of its own here. Listing does more: it filters a key's
// values by type and decodes their raw bytes into numbers.
bool hive_registry::read_dword(reg_root root, std::string_view path, std::string_view name, uint32_t& v) {
    return RegReadDword(root, path, name, v);
}

bool hive_registry::read_string(reg_root root, std::string_view path, std::string_view name, std::string& utf8) {
    return RegReadStr(root, path, name, utf8);
}

bool hive_registry::read_binary(reg_root root, std::string_view path, std::string_view name, bytes& v) {
    return RegReadBinary(root, path, name, v);
}

bool hive_registry::write_dword(reg_root root, std::string_view path, std::string_view name, uint32_t v) {
    return RegWriteDword(root, path, name, v);
}

bool hive_registry::write_string(reg_root root, std::string_view path, std::string_view name,
                                 std::string_view utf8) {
    return RegWriteStr(root, path, name, utf8);
}

bool hive_registry::remove_value(reg_root root, std::string_view path, std::string_view name) {
    return RegRemoveValue(root, path, name);
}

bool hive_registry::remove_key(reg_root root, std::string_view path) { return RegRemoveTree(root, path); }

bool hive_registry::list_dwords(reg_root root, std::string_view path,
                                std::vector<std::pair<std::string, uint32_t>>& out) {
    std::vector<reg_value> values;
    // The caller's list is cleared only after this succeeds, so a failure leaves it as it was. A
    // key that holds no DWORD gives true and an empty list.
    if (!RegEnumValues(root, path, values))
        return false;
    out.clear();
    // A DWORD entry whose data is not four bytes long is skipped. The bytes are little-endian, so
    // 01 02 00 00 gives 513; the uint8_t casts stop bytes from 0x80 up being sign-extended.
    for (const reg_value& v : values)
        if (v.type == reg_dword && v.data.size() == 4)
            out.emplace_back(v.name, uint32_t(uint8_t(v.data[0])) | uint32_t(uint8_t(v.data[1])) << 8 |
                                         uint32_t(uint8_t(v.data[2])) << 16 | uint32_t(uint8_t(v.data[3])) << 24);
    return true;
}

bool hive_registry::load_hive(std::string_view name, std::string_view file) {
    // The call needs this output, but callers here get only the success result.
    bool loaded = false;
    return RegLoadHive(name, std::string(file), loaded);
}

} // namespace tv
