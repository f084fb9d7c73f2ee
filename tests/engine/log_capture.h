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

    // Lines containing `what`, and the held-back counts reported right after them by the same
    // thread (another thread's line may come in between: every line names its writer's process
    // and thread, "pid.tid", after the time).
    line_count count(std::string_view what) const {
        line_count c;
        std::ifstream in(m_path);
        std::string line, matched_by; // the writer of the last matching line, until its next line
        while (std::getline(in, line)) {
            const std::string writer = writer_of(line);
            if (line.find(what) != std::string::npos) {
                ++c.written;
                matched_by = writer;
                continue;
            }
            if (matched_by.empty() || writer != matched_by)
                continue;
            auto at = line.find("(");
            if (at != std::string::npos && line.find(" more like it)") != std::string::npos)
                c.held += std::strtoull(line.c_str() + at + 1, nullptr, 10);
            matched_by.clear();
        }
        return c;
    }

private:
    // The "pid.tid" field of a log line: its third, after the day and the time.
    static std::string writer_of(const std::string& line) {
        size_t at = 0;
        for (int field = 0; field < 2; ++field) {
            at = line.find(' ', at);
            if (at == std::string::npos)
                return {};
            at = line.find_first_not_of(' ', at);
            if (at == std::string::npos)
                return {};
        }
        return line.substr(at, line.find(' ', at) - at);
    }

    std::filesystem::path m_dir;
    std::string m_path, m_old;
};

} // namespace tv::test
