// A test's own stretch of the process-wide log history, without the lines earlier tests left.
#pragma once

#include "foundation/log.h"

#include <atomic>
#include <string>

namespace tv::test {

// Logs a line of its own when made; since() is the held history after that line. The history keeps
// only the newest lines, so once the mark has gone all of it is newer than the mark.
class log_mark {
public:
    log_mark() : m_line("test mark " + std::to_string(next()) + "\n") {
        log_printf("%s", m_line.c_str());
    }
    std::string since() const {
        std::string h = log_history();
        size_t at = h.rfind(m_line);
        return at == std::string::npos ? h : h.substr(at + m_line.size());
    }

private:
    static unsigned next() {
        static std::atomic<unsigned> n{0};
        return ++n;
    }
    std::string m_line;
};

} // namespace tv::test
