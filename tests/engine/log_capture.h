// The debug log written to a file in a temporary folder, so that a test can count every line of a
// kind (the log's ring keeps only the last few).
#pragma once

#include "foundation/log.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

namespace tv::test {

// The lines of one kind in the captured log: how many were written, and how many the throttle
// reported held back in the "(N more like it)" lines that follow them.
struct line_count {
    size_t written = 0;
    uint64_t held = 0;
};

class log_capture {
public:
    log_capture() {
        std::random_device rd;
        m_dir = std::filesystem::temp_directory_path() /
                ("tv-log-" + std::to_string(rd()) + std::to_string(rd()));
        std::filesystem::create_directories(m_dir);
        m_path = (m_dir / "tervane.log").string();
        std::ofstream(m_path).flush(); // the log appends only to a file that exists
        m_old = log_file();
        log_set_file(m_path);
    }
    ~log_capture() {
        log_set_file(m_old);
        std::error_code ec;
        std::filesystem::remove_all(m_dir, ec);
    }
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;

    // Lines containing `what`, and the held-back counts reported right after them.
    line_count count(std::string_view what) const {
        line_count c;
        std::ifstream in(m_path);
        std::string line;
        bool after_match = false;
        while (std::getline(in, line)) {
            if (line.find(what) != std::string::npos) {
                ++c.written;
                after_match = true;
                continue;
            }
            auto at = line.find("(");
            if (after_match && at != std::string::npos &&
                line.find(" more like it)") != std::string::npos)
                c.held += std::strtoull(line.c_str() + at + 1, nullptr, 10);
            after_match = false;
        }
        return c;
    }

private:
    std::filesystem::path m_dir;
    std::string m_path, m_old;
};

} // namespace tv::test
