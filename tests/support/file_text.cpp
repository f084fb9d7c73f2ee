// Reading a file a program under test writes, and waiting until it says something.
#include "tests/support/file_text.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

namespace tv::test {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool wait_for_text(const std::string& path, const std::string& text, uint64_t limit_ms) {
    for (uint64_t waited = 0; waited < limit_ms; waited += 20) {
        if (read_file(path).find(text) != std::string::npos)
            return true;
        usleep(20000);
    }
    return false;
}

} // namespace tv::test
