// A private file-system root for a test: TERVANE_ROOT and XDG_CONFIG_HOME point into a fresh
// temporary folder for the object's lifetime; everything is removed afterwards.
#pragma once

#include <filesystem>
#include <string>

namespace tv::test {

class temp_root {
public:
    temp_root();
    ~temp_root();
    temp_root(const temp_root&) = delete;
    temp_root& operator=(const temp_root&) = delete;

    const std::filesystem::path& path() const { return m_path; }
    // $TERVANE_ROOT of this root (system paths go below it).
    std::string root() const { return m_path.string(); }
    // $XDG_CONFIG_HOME of this root.
    std::string config_home() const { return (m_path / "home/.config").string(); }

private:
    std::filesystem::path m_path;
    std::string m_old_root, m_old_xdg;
    bool m_had_root = false, m_had_xdg = false;
};

} // namespace tv::test
