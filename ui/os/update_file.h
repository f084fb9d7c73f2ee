// The update download's file: a new file in a folder only the user owns, written under a fresh
// name and renamed to its own once whole. Nothing another local user plants (a file, a folder or
// a symbolic link in the place of the folder or of either name) is written through or written
// over: it ends the download with the reason instead.
#pragma once

#include "foundation/fd.h"

#include <cstddef>
#include <string>

namespace tv {

// Owned by the update checker's worker for one download; that thread only.
class update_file {
public:
    update_file() = default;
    update_file(const update_file&) = delete;
    update_file& operator=(const update_file&) = delete;
    // Removes what was written unless committed.
    ~update_file();

    // Makes folder when missing (0700, and its missing parents 0700 too), checks it (a folder, no
    // symbolic link, owned by this user; a mode other than 0700 is set to 0700) and creates a new
    // file (0600) in it beside name. False with the reason in why.
    bool create(const std::string& folder, const std::string& name, std::string& why);
    bool write(const char* data, size_t n, std::string& why);
    // Flushes the file to the disk and renames it to name, replacing an earlier download of that
    // name (a link there is replaced, never followed). False with the reason in why.
    bool commit(std::string& why);

private:
    unique_fd m_dir;
    unique_fd m_fd;
    std::string m_folder, m_temp, m_name;
    bool m_committed = false;
};

} // namespace tv
