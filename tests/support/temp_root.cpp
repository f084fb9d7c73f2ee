// Temporary roots for tests.
#include "tests/support/temp_root.h"

#include <atomic>
#include <cstdlib>
#include <random>

namespace tv::test {

namespace {
std::atomic<unsigned> g_counter{0};

void restore(const char* name, bool had, const std::string& old) {
    if (had)
        ::setenv(name, old.c_str(), 1);
    else
        ::unsetenv(name);
}
} // namespace

temp_root::temp_root() {
    std::random_device rd;
    m_path = std::filesystem::temp_directory_path() /
             ("tvt-root-" + std::to_string(rd()) + "-" + std::to_string(g_counter++));
    std::filesystem::create_directories(m_path / "home/.config");
    if (const char* v = std::getenv("TERVANE_ROOT")) {
        m_had_root = true;
        m_old_root = v;
    }
    if (const char* v = std::getenv("XDG_CONFIG_HOME")) {
        m_had_xdg = true;
        m_old_xdg = v;
    }
    ::setenv("TERVANE_ROOT", root().c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", config_home().c_str(), 1);
}

temp_root::~temp_root() {
    restore("TERVANE_ROOT", m_had_root, m_old_root);
    restore("XDG_CONFIG_HOME", m_had_xdg, m_old_xdg);
    std::error_code ec;
    std::filesystem::remove_all(m_path, ec);
}

} // namespace tv::test
