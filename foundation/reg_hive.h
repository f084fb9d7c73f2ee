// One hive of the registry store in memory, and its text form (REGEDIT4-like, one file per hive).
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <map>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

constexpr uint32_t reg_sz = 1;     // text; stored as UTF-8 without a terminating zero
constexpr uint32_t reg_binary = 3; // bytes
constexpr uint32_t reg_dword = 4;  // four bytes, little-endian

struct reg_value {
    std::string name; // as first written; compared case-insensitively
    uint32_t type = 0;
    bytes data;
};

// A key's own values as copied out of a hive (copy_tree), under its path as spelled in the hive.
struct reg_key_copy {
    std::string path;
    std::vector<reg_value> values;
};

// A hive: keys by path (components joined by '\'), each with its values. Key and value names are
// case-insensitive (ASCII letters); the spelling first written is kept. Parents exist implicitly.
// Not thread-safe; the registry functions load a fresh copy for every call.
class reg_hive {
public:
    // Path with empty components removed ("\a\\b\" -> "a\b"); false for a component with a
    // control character.
    static bool normalise(std::string_view path, std::string& out);

    bool key_exists(std::string_view path) const;
    // Creates the key and its parents.
    void create_key(std::string_view path);
    // Removes a key without subkeys; false when missing or when it has subkeys.
    bool remove_key(std::string_view path);
    // Removes a key with everything below it; false when missing.
    bool remove_tree(std::string_view path);
    const reg_value* find_value(std::string_view path, std::string_view name) const;
    // Creates the key (and parents) when missing.
    void set_value(std::string_view path, std::string_view name, uint32_t type, bytes data);
    bool remove_value(std::string_view path, std::string_view name);
    // Values in the order they were first written; false when the key is missing.
    bool values(std::string_view path, std::vector<reg_value>& out) const;
    // Names of the direct subkeys; false when the key is missing.
    bool subkeys(std::string_view path, std::vector<std::string>& out) const;

    // The key and every key below it with their values, parents before children; false when the
    // key is missing.
    bool copy_tree(std::string_view path, std::vector<reg_key_copy>& out) const;
    // Puts back a tree copied with copy_tree: what is at path now is removed, then the copied keys
    // are made again with their spelling and their values in their order.
    void restore_tree(std::string_view path, const std::vector<reg_key_copy>& copy);

    // The file's text: "REGEDIT4", then one "[path]" section per key with lines "name"=value.
    std::string to_text() const;
    // Reads the text form. Lines that do not parse are skipped and counted in bad_lines (the rest
    // is kept); false only for input that is not a hive at all (too large).
    bool from_text(std::string_view text, int& bad_lines);

private:
    struct key {
        std::string path;
        std::vector<reg_value> values;                 // in the order first written
        std::unordered_map<std::string, size_t> index; // folded name -> position in values
    };
    static std::string fold(std::string_view s);
    static void put(key& k, std::string_view name, uint32_t type, bytes data);
    key* find(std::string_view normalised);
    const key* find(std::string_view normalised) const;
    std::map<std::string, key> m_keys; // by folded normalised path; "" = the hive's root
};

} // namespace tv
