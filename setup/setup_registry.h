// The setup's registry operations over the registry store. HKLM and HKCU are the store's machine
// and user hives; the file-type keys of HKCR live in the machine hive under "Software\Classes".
#pragma once

#include "foundation/config_registry.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

enum class setup_hive { hklm, hkcu, hkcr };

// "HKLM", "HKCU" or "HKCR", as the uninstall record names them.
const char* setup_hive_name(setup_hive h);
// The store root and the path in it of a key under a setup hive.
reg_root setup_hive_root(setup_hive h);
std::string setup_hive_path(setup_hive h, std::string_view key);

// Text values are stored without a terminating zero. Each write creates its key when missing.
bool SetupRegWriteStr(setup_hive h, std::string_view key, std::string_view name,
                      std::string_view utf8);
bool SetupRegWriteWstr(setup_hive h, std::string_view key, std::string_view name,
                       std::u16string_view text);
bool SetupRegWriteDword(setup_hive h, std::string_view key, std::string_view name, uint32_t v);
bool SetupRegReadStr(setup_hive h, std::string_view key, std::string_view name,
                     std::string& out);
bool SetupRegReadWstr(setup_hive h, std::string_view key, std::string_view name,
                      std::u16string& out);
bool SetupRegReadDword(setup_hive h, std::string_view key, std::string_view name, uint32_t& out);
bool SetupRegValueExists(setup_hive h, std::string_view key, std::string_view name);
bool SetupRegKeyExists(setup_hive h, std::string_view key);
// Makes the key when missing, logging "Created %s key".
bool SetupRegCreateKey(setup_hive h, std::string_view key);
// Removes the key with everything below it; true also when it was missing.
bool SetupRegDeleteTree(setup_hive h, std::string_view key);

} // namespace tv
