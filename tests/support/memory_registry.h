// A registry store kept in memory, for tests of code that reads and writes registry values.
#pragma once

#include "foundation/config_registry.h"

#include <map>
#include <string>
#include <variant>

namespace tv::test {

// Names compare case-insensitively, as in the real store; a value of another type counts as absent.
class memory_registry final : public reg_access {
public:
    struct binary {
        bytes data;
    };
    using value = std::variant<uint32_t, std::string, binary>; // DWORD, string, binary

    bool read_dword(reg_root root, std::string_view path, std::string_view name,
                    uint32_t& v) override;
    bool read_string(reg_root root, std::string_view path, std::string_view name,
                     std::string& utf8) override;
    bool read_binary(reg_root root, std::string_view path, std::string_view name,
                     bytes& v) override;
    bool write_dword(reg_root root, std::string_view path, std::string_view name,
                     uint32_t v) override;
    bool write_string(reg_root root, std::string_view path, std::string_view name,
                      std::string_view utf8) override;
    bool remove_value(reg_root root, std::string_view path, std::string_view name) override;
    bool remove_key(reg_root root, std::string_view path) override;
    bool list_dwords(reg_root root, std::string_view path,
                     std::vector<std::pair<std::string, uint32_t>>& out) override;
    bool load_hive(std::string_view name, std::string_view file) override;

    void put(reg_root root, std::string_view path, std::string_view name, value v);
    bool has(reg_root root, std::string_view path, std::string_view name) const;
    bool has_key(reg_root root, std::string_view path) const;

    bool fail_hive = false;
    std::map<std::string, std::string> hives; // name -> file

private:
    const value* find(reg_root root, std::string_view path, std::string_view name) const;
    static std::string lower(std::string_view s);
    // key: root number + lower-case path; inside: lower-case name -> (original name, value)
    std::map<std::string, std::map<std::string, std::pair<std::string, value>>> m_keys;
    static std::string key_id(reg_root root, std::string_view path);
};

} // namespace tv::test
