// The writers' lock of a hive file: flock on "<hive>.lock".
#pragma once

#include "foundation/fd.h"

#include <string>

namespace tv::os {

// Holds an exclusive flock on path + ".lock" (created with the given mode) while it lives.
class hive_lock {
public:
    hive_lock(const std::string& hive_path, unsigned mode);
    bool locked() const { return static_cast<bool>(m_fd); }

private:
    unique_fd m_fd;
};

// Read and write access to an existing file for this process.
bool can_read_write(const std::string& path);

} // namespace tv::os
