// Pure decisions of the session: error classification, IO-mode selection, reconnect delays, TLS
// host names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tv {

// How the error handler treats an error (kind, code) raised in a given state.
enum class error_class { redirect, delayed_retry, retryable, fatal };
error_class classify_error(uint32_t kind, uint32_t code, uint32_t state);
const char* error_class_text(error_class c); // "retryable" or "fatal"

// IO-mode selection over the allowed modes (mask of 1, 2, 4), the mode that last reached the server
// (0 = none) and the modes tried since going online. One call makes one pick; the caller repeats
// while a pick is unusable (see session_connect.cpp).
struct io_pick {
    uint32_t mode = 0;         // 0 = nothing left
    bool cleared_last = false; // the remembered mode was dropped (a save of the settings is due)
};
io_pick pick_io_mode(uint32_t conn_mask, uint32_t& conn_last, uint32_t& tried,
                     uint32_t current_mode);

// Delay before the next attempt: all ones = 60 to 119 whole seconds from the random value, anything
// below 500 ms counts as 500 ms. Milliseconds.
uint64_t reconnect_delay_ms(uint32_t requested, uint32_t random_value);

// Formats the TLS host pattern with one number. The pattern is configuration text, never a printf
// format: exactly one integer conversion (%d, %u, %i, %x with optional '0' flag and width) is
// replaced, "%%" is a literal percent; anything else leaves the pattern unchanged (nullopt).
std::optional<std::string> format_host_pattern(const std::string& pattern, int number);

} // namespace tv
