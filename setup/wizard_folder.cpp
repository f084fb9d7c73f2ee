// The install folder's check.
#include "setup/wizard_folder.h"

#include "setup/wizard_texts.h"

#include <cerrno>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tv {

namespace {

// File system magic numbers (statfs f_type).
constexpr long fs_nfs = 0x6969, fs_smb = 0x517B, fs_cifs = 0xFF534D42, fs_smb2 = 0xFE534D42,
               fs_afs = 0x5346414F, fs_coda = 0x73757245, fs_ceph = 0x00C36400,
               fs_9p = 0x01021997;
constexpr long fs_iso9660 = 0x9660, fs_udf = 0x15013346;

class real_probe final : public folder_probe {
public:
    folder_facts examine(const std::string& abs_path) override {
        folder_facts f;
        // lstat does not follow a link, so a link counts as other even when it leads to a folder.
        // If the call fails, kind stays missing.
        struct stat st {};
        if (::lstat(abs_path.c_str(), &st) == 0)
            f.kind = S_ISDIR(st.st_mode) ? folder_facts::folder : folder_facts::other;
        // The nearest folder that exists at or above the path says where the files would go.
        std::string at = abs_path;
        // Walks up until a folder is found. With only /opt present, /opt/a/b shortens to /opt/a
        // and then to /opt; a slash at position 0 leaves "/", whose length of 1 ends the loop.
        // stat follows links here, since the files would land where the link leads.
        while (at.size() > 1) {
            struct stat s {};
            if (::stat(at.c_str(), &s) == 0 && S_ISDIR(s.st_mode))
                break;
            size_t slash = at.find_last_of('/');
            at.resize(slash == 0 || slash == std::string::npos ? 1 : slash);
        }
        struct statfs sf {};
        if (::statfs(at.c_str(), &sf) == 0) {
            long t = static_cast<long>(sf.f_type);
            f.network = t == fs_nfs || t == fs_smb || t == fs_cifs || t == fs_smb2 ||
                        t == fs_afs || t == fs_coda || t == fs_ceph || t == fs_9p;
            f.removable = t == fs_iso9660 || t == fs_udf;
        }
        struct statvfs sv {};
        if (::statvfs(at.c_str(), &sv) == 0 && (sv.f_flag & ST_RDONLY) != 0)
            f.read_only = true;
        // Only missing rights or a read-only file system count; another error leaves read_only as
        // statvfs set it.
        if (::access(at.c_str(), W_OK | X_OK) != 0 && (errno == EACCES || errno == EROFS))
            f.read_only = true;
        return f;
    }
};

// A "." or ".." component: the installation's safe walks refuse both.
bool has_dot_part(std::string_view p) {
    // Compares whole parts: "/a/../b" gives "", "a" and "..", which matches, while a name such as
    // "..b" passes.
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        const std::string_view part = p.substr(i, j - i);
        if (part == "." || part == "..")
            return true;
        i = j + 1;
    }
    return false;
}

} // namespace

folder_probe& system_folder_probe() {
    static real_probe p;
    return p;
}

folder_reason check_install_folder(std::string_view text, folder_probe& probe) {
    // These tests need the text alone and come before the probe is asked; the empty test must be
    // first because front() needs a character.
    if (text.empty() || text.front() != '/' || has_dot_part(text) ||
        text.find_first_not_of('/') == std::string_view::npos ||
        text.find('\0') != std::string_view::npos)
        return folder_reason::bad_path;
    std::string path(text);
    // A trailing slash would make lstat follow a link, so "/opt/x//" is examined as "/opt/x".
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    folder_facts f = probe.examine(path);
    // The first match wins: an existing folder on a network file system gives network, not exists,
    // so the person gets one reason.
    if (f.network)
        return folder_reason::network;
    if (f.removable)
        return folder_reason::removable;
    if (f.read_only)
        return folder_reason::read_only;
    switch (f.kind) {
    case folder_facts::missing: return folder_reason::none;
    case folder_facts::folder: return folder_reason::exists;
    case folder_facts::other: return folder_reason::file;
    }
    return folder_reason::none;
}

bool folder_reason_refuses(folder_reason r) { return r == folder_reason::bad_path; }

uint32_t folder_reason_text(folder_reason r) {
    switch (r) {
    case folder_reason::none: return 0;
    case folder_reason::bad_path: return IDS_E_BAD_FOLDER__PATH;
    case folder_reason::network: return IDS_E_BAD_FOLDER__NETWORK;
    case folder_reason::removable: return IDS_E_BAD_FOLDER__CDROM;
    case folder_reason::read_only: return IDS_E_BAD_FOLDER__READONLY;
    case folder_reason::file: return IDS_E_BAD_FOLDER__FILE;
    case folder_reason::exists: return IDS_E_BAD_FOLDER__EXISTS;
    }
    return 0;
}

bool group_name_ok(std::string_view name) {
    // Trims by itself, so the caller may pass the raw field text. "/" alone has no named part and
    // is refused.
    const std::string n = trim_group_name(name);
    return n.find_first_not_of('/') != std::string::npos && !has_dot_part(n) &&
           n.find('\0') == std::string::npos;
}

std::string trim_group_name(std::string_view name) {
    const char* blanks = " \t\r\n";
    size_t b = name.find_first_not_of(blanks);
    if (b == std::string_view::npos)
        return {};
    size_t e = name.find_last_not_of(blanks);
    // Both ends are inclusive: " ab " has b 1 and e 2, so 2 characters are kept.
    return std::string(name.substr(b, e - b + 1));
}

} // namespace tv
