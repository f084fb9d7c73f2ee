// Cutting UTF-8 text between characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace tv {

// The length of the longest start of s of at most max_bytes that does not end inside a UTF-8
// sequence: s itself when it fits, else max_bytes moved back over at most three continuation
// bytes. Bytes that are not UTF-8 (more continuation bytes in a row than a sequence has, or
// max_bytes below 4 with no place to cut) are cut at max_bytes.
size_t utf8_cut(std::string_view s, size_t max_bytes);

} // namespace tv
