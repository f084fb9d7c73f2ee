// The in-memory registry store of the tests.
#include "tests/support/memory_registry.h"

#include <cctype>

namespace tv::test {

// Keeps registry values in a map of maps, so tests can set up and inspect state without a real
// registry. The outer map is keyed by root and path, the inner one by value name, both folded to
// lower case on storing and on lookup. Writes go through put; typed reads go through find and then
// check which type the variant holds. Loading a hive only records its name and file and adds no
// keys.
std::string memory_registry::lower(std::string_view s) {
    std::string o(s);
    // The inner cast matters: tolower is undefined for negative values other than EOF, and a plain
    // char above 127 may be negative.
    for (char& c : o)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return o;
}

// Root 1 with path "Soft\App" gives "1:soft\app", so equal paths under different roots stay apart.
// Separators are not normalised.
std::string memory_registry::key_id(reg_root root, std::string_view path) {
    return std::to_string(static_cast<int>(root)) + ":" + lower(path);
}

// The pointer leads into the map and holds only until the value or its key is removed.
const memory_registry::value* memory_registry::find(reg_root root, std::string_view path,
                                                    std::string_view name) const {
    auto k = m_keys.find(key_id(root, path));
    if (k == m_keys.end())
        return nullptr;
    auto v = k->second.find(lower(name));
    return v == k->second.end() ? nullptr : &v->second.second;
}

bool memory_registry::read_dword(reg_root root, std::string_view path, std::string_view name,
                                 uint32_t& v) {
    const value* x = find(root, path, name);
    if (x == nullptr || !std::holds_alternative<uint32_t>(*x))
        return false;
    v = std::get<uint32_t>(*x);
    return true;
}

bool memory_registry::read_string(reg_root root, std::string_view path, std::string_view name,
                                  std::string& v) {
    const value* x = find(root, path, name);
    if (x == nullptr || !std::holds_alternative<std::string>(*x))
        return false;
    v = std::get<std::string>(*x);
    return true;
}

bool memory_registry::read_binary(reg_root root, std::string_view path, std::string_view name,
                                  bytes& v) {
    const value* x = find(root, path, name);
    if (x == nullptr || !std::holds_alternative<binary>(*x))
        return false;
    v = std::get<binary>(*x).data;
    return true;
}

// Overwriting also replaces the type and the spelling kept for listing. Only the exact path is
// created, not its parents.
void memory_registry::put(reg_root root, std::string_view path, std::string_view name, value v) {
    m_keys[key_id(root, path)][lower(name)] = {std::string(name), std::move(v)};
}

bool memory_registry::write_dword(reg_root root, std::string_view path, std::string_view name,
                                  uint32_t v) {
    put(root, path, name, v);
    return true;
}

bool memory_registry::write_string(reg_root root, std::string_view path, std::string_view name,
                                   std::string_view v) {
    put(root, path, name, std::string(v));
    return true;
}

// Removing the last value leaves an empty key behind, so has_key stays true and list_dwords
// succeeds with an empty list.
bool memory_registry::remove_value(reg_root root, std::string_view path, std::string_view name) {
    auto k = m_keys.find(key_id(root, path));
    return k != m_keys.end() && k->second.erase(lower(name)) > 0;
}

// Drops the exact path only; keys stored under longer paths stay.
bool memory_registry::remove_key(reg_root root, std::string_view path) {
    return m_keys.erase(key_id(root, path)) > 0;
}

bool memory_registry::list_dwords(reg_root root, std::string_view path,
                                  std::vector<std::pair<std::string, uint32_t>>& out) {
    auto k = m_keys.find(key_id(root, path));
    if (k == m_keys.end())
        return false;
    // Cleared only once the key is found, so a missing key leaves the caller's list untouched.
    out.clear();
    for (const auto& [lname, nv] : k->second)
        if (std::holds_alternative<uint32_t>(nv.second))
            out.emplace_back(nv.first, std::get<uint32_t>(nv.second));
    return true;
}

bool memory_registry::load_hive(std::string_view name, std::string_view file) {
    if (fail_hive)
        return false;
    hives[std::string(name)] = std::string(file);
    return true;
}

bool memory_registry::has(reg_root root, std::string_view path, std::string_view name) const {
    return find(root, path, name) != nullptr;
}

bool memory_registry::has_key(reg_root root, std::string_view path) const {
    return m_keys.count(key_id(root, path)) > 0;
}

} // namespace tv::test
