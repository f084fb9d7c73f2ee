// What the configuration needs of the registry store: typed values under a root and a key path.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tv {

// The roots of the registry store (foundation/registry.h says which hive file each one is).
enum class reg_root { local_machine, current_user, users };

// The vendor's key under local_machine and current_user (and after a hive name under users).
inline constexpr std::string_view vendor_key = "Software\\Coravell Linkworks\\Tervane";

// Reads and writes of the registry store; names are case-insensitive, a value of another type
// counts as absent. Implemented over the hive files (file_registry(), foundation/registry.h) and
// by a memory fake in tests.
class reg_access {
public:
    virtual bool read_dword(reg_root root, std::string_view path, std::string_view name,
                            uint32_t& v) = 0;
    virtual bool read_string(reg_root root, std::string_view path, std::string_view name,
                             std::string& utf8) = 0;
    virtual bool read_binary(reg_root root, std::string_view path, std::string_view name,
                             bytes& v) = 0;
    virtual bool write_dword(reg_root root, std::string_view path, std::string_view name,
                             uint32_t v) = 0;
    virtual bool write_string(reg_root root, std::string_view path, std::string_view name,
                              std::string_view utf8) = 0;
    virtual bool remove_value(reg_root root, std::string_view path, std::string_view name) = 0;
    virtual bool remove_key(reg_root root, std::string_view path) = 0;
    // DWORD values of a key, by name (UTF-8); false when the key does not exist.
    virtual bool list_dwords(reg_root root, std::string_view path,
                             std::vector<std::pair<std::string, uint32_t>>& out) = 0;
    // Makes another account's hive reachable under `users` as `name`.
    virtual bool load_hive(std::string_view name, std::string_view file) = 0;

protected:
    ~reg_access() = default;
};

} // namespace tv
