// The registry store: typed values under case-insensitive keys, one file per hive, safe for
// several processes. Every call reads or rewrites the hive file; none throws.
#pragma once

#include "foundation/config_registry.h"
#include "foundation/reg_hive.h"

#include <string>
#include <string_view>
#include <vector>

namespace tv {

// The roots (reg_root): local_machine is $TERVANE_ROOT/var/lib/tervane/machine.reg; current_user
// is $XDG_CONFIG_HOME/Tervane/user.reg; under users the first path component names a hive made
// reachable with RegLoadHive, the rest is the path inside it.
// Values longer than this are not read.
constexpr size_t reg_max_value_bytes = 32768;

// The hive file behind a root and path ("" when the hive is unknown); path_in_hive gets the rest.
std::string reg_hive_file(reg_root root, std::string_view path, std::string& path_in_hive);

// Creates the key and its missing parents; true when it exists afterwards.
bool RegCreateKey(reg_root root, std::string_view path);
// Copies a key's tree (for putting it back later with RegRestoreTree); false when it is missing.
bool RegCopyTree(reg_root root, std::string_view path, std::vector<reg_key_copy>& out);
// Replaces the key's tree by the copy in one rewrite of the hive.
bool RegRestoreTree(reg_root root, std::string_view path, const std::vector<reg_key_copy>& copy);
bool RegRemoveKey(reg_root root, std::string_view path);  // a key without subkeys
bool RegRemoveTree(reg_root root, std::string_view path); // a key and everything below it
bool RegRemoveValue(reg_root root, std::string_view path, std::string_view name);
bool RegWriteValue(reg_root root, std::string_view path, std::string_view name, uint32_t type,
                   std::string_view data);
bool RegWriteDword(reg_root root, std::string_view path, std::string_view name, uint32_t v);
// Text values are kept without a terminating zero: one written with it reads back alike.
bool RegWriteStr(reg_root root, std::string_view path, std::string_view name,
                 std::string_view utf8);
bool RegWriteWstr(reg_root root, std::string_view path, std::string_view name,
                  std::u16string_view text);

// Fails when the value is missing, of another type or larger than reg_max_value_bytes.
bool RegReadValue(reg_root root, std::string_view path, std::string_view name, uint32_t type,
                  bytes& out);
bool RegReadDword(reg_root root, std::string_view path, std::string_view name, uint32_t& out);
bool RegReadBool(reg_root root, std::string_view path, std::string_view name, bool& out);
bool RegReadWord(reg_root root, std::string_view path, std::string_view name, uint16_t& out);
bool RegReadBinary(reg_root root, std::string_view path, std::string_view name, bytes& out);
// Text cut at its first zero character.
bool RegReadWstr(reg_root root, std::string_view path, std::string_view name, std::u16string& out);
bool RegReadStr(reg_root root, std::string_view path, std::string_view name, std::string& out);

bool RegKeyExists(reg_root root, std::string_view path);
bool RegEnumValues(reg_root root, std::string_view path, std::vector<reg_value>& out);
bool RegEnumKeys(reg_root root, std::string_view path, std::vector<std::string>& out);

// Makes another account's hive file reachable under reg_root::users as `name`. When
// "<name>\Software\Coravell Linkworks\Tervane" is already reachable, loads nothing and sets loaded
// to false. Otherwise needs root or read-write access to the file, which must exist; sets loaded.
bool RegLoadHive(std::string_view name, const std::string& file, bool& loaded);
// Forgets a hive made reachable by RegLoadHive.
bool RegUnloadHive(std::string_view name);

// The configuration's view of the store (reg_access) over the hive files; process-wide.
reg_access& file_registry();

} // namespace tv
