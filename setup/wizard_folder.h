// The check of the folder a person chose for the installation: why it is unfit, and whether that
// is a refusal or a question ("proceed anyway ?").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

enum class folder_reason {
    none,
    bad_path,  // not a full path, "/" itself, or a "." or ".." component: refused
    network,   // on a network file system
    removable, // on a CD-ROM or DVD file system
    read_only, // the setup cannot write there
    file,      // something other than a folder is there
    exists,    // a folder is there already
};

// What the system says about a path: what is at it, and about the file system of the nearest
// folder that exists at or above it.
struct folder_facts {
    enum kind_t { missing, folder, other } kind = missing;
    bool network = false;
    bool removable = false;
    bool read_only = false; // read-only mount, or no write access to that nearest folder
};

class folder_probe {
public:
    virtual folder_facts examine(const std::string& abs_path) = 0;

protected:
    ~folder_probe() = default;
};

// The probe over the real system (lstat, statfs, statvfs, access).
folder_probe& system_folder_probe();

// Why the folder text is unfit, or none.
folder_reason check_install_folder(std::string_view text, folder_probe& probe);
// A reason that cannot be overridden by the person.
bool folder_reason_refuses(folder_reason r);
// The string id of the reason's text (0 for none).
uint32_t folder_reason_text(folder_reason r);

// The group name without leading and trailing blanks, tabs, CR and LF.
std::string trim_group_name(std::string_view name);
// Whether the group name, trimmed, can name the group's menu folder below the programs folder:
// at least one named part ("Tools/Tervane" nests), none of them "." or "..", and no NUL.
bool group_name_ok(std::string_view name);

} // namespace tv
