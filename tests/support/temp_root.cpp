// Temporary roots for tests.
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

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

// The folder new roots go into. A death test's child runs the test again up to the statement that
// ends it and never gets to remove what it made: its roots go inside the root of the test that
// started it (whose TERVANE_ROOT it inherits), which removes them with its own.
std::filesystem::path parent_folder() {
    if (!GTEST_FLAG_GET(internal_run_death_test).empty()) {
        if (const char* v = std::getenv("TERVANE_ROOT")) {
            std::filesystem::path outer(v);
            std::error_code ec;
            if (outer.filename().string().starts_with("tvt-root-") &&
                std::filesystem::is_directory(outer, ec))
                return outer / "death-test";
        }
    }
    return std::filesystem::temp_directory_path();
}
} // namespace

temp_root::temp_root() {
    std::random_device rd;
    m_path =
        parent_folder() / ("tvt-root-" + std::to_string(rd()) + "-" + std::to_string(g_counter++));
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
