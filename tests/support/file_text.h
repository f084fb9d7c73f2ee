// Reading a file a program under test writes, and waiting until it says something.
#pragma once

#include <cstdint>
#include <string>

namespace tv::test {

// The whole file, or empty when it cannot be read.
std::string read_file(const std::string& path);

// Waits until the file holds `text` (the program writes it when it gets there), at most limit_ms.
bool wait_for_text(const std::string& path, const std::string& text, uint64_t limit_ms = 30000);

} // namespace tv::test
