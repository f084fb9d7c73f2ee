// Pure decisions of the session: error classification, IO-mode selection, reconnect delays, TLS
// host names.
#include "engine/session_policy.h"

#include "engine/protocol.h"

#include <cstdio>

namespace tv {

// The first match wins, so the order matters. Busy (236) in helo gives delayed_retry; the same
// code in auth passes every test and ends as fatal.
error_class classify_error(uint32_t kind, uint32_t code, uint32_t state) {
    if (kind == err_code && code == server_code::redirect)
        return error_class::redirect;
    if (kind == err_code && code == server_code::busy && state == st_helo)
        return error_class::delayed_retry;
    if (kind == err_link)
        return error_class::retryable;
    // During a look-up the code is the resolver's error, not a server's verdict, so another
    // attempt may succeed.
    if (kind == err_code && (state == st_resolve_proxy || state == st_resolve_server))
        return error_class::retryable;
    return error_class::fatal;
}

const char* error_class_text(error_class c) {
    // A redirect and a delayed retry also read "retryable" here.
    return c == error_class::fatal ? "fatal" : "retryable";
}

io_pick pick_io_mode(uint32_t conn_mask, uint32_t& conn_last, uint32_t& tried,
                     uint32_t current_mode) {
    io_pick p;
    // A remembered mode is tried first, once; a value that is not an allowed single mode (a
    // damaged setting) is dropped rather than used as a mode.
    bool last_usable = (conn_last == io_native || conn_last == io_ssl || conn_last == io_proxy) &&
                       (conn_mask & conn_last) != 0;
    // With all modes allowed and io_ssl remembered, the first call (current_mode 0) picks io_ssl.
    // The next one, with io_ssl current, clears it and picks io_native, then io_proxy, then 0.
    if (conn_last != 0 && (current_mode != 0 || !last_usable)) {
        conn_last = 0;
        p.cleared_last = true;
    }
    if (conn_last == 0) {
        for (uint32_t m : {io_native, io_ssl, io_proxy}) {
            if ((conn_mask & m) && !(tried & m)) {
                p.mode = m;
                break;
            }
        }
        // The remembered mode may have been dropped on this path too, so cleared_last counts even
        // when no mode is left.
        if (p.mode == 0)
            return p;
    } else {
        p.mode = conn_last;
    }
    tried |= p.mode;
    return p;
}

uint64_t reconnect_delay_ms(uint32_t requested, uint32_t random_value) {
    // A random value of 125 gives 5 + 60 = 65 s, so 65000 ms. Without this test, all ones would
    // mean a wait of about 49 days.
    if (requested == 0xFFFFFFFFu)
        return (uint64_t(random_value % 60) + 60) * 1000;
    return requested < 500 ? 500 : requested;
}

std::optional<std::string> format_host_pattern(const std::string& pattern, int number) {
    std::string out;
    bool used = false;
    for (size_t i = 0; i < pattern.size(); ++i) {
        char c = pattern[i];
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            out.push_back('%');
            ++i;
            continue;
        }
        if (used)
            return std::nullopt;
        // %[0][width]{d,i,u,x,X}
        size_t j = i + 1;
        bool zero = false;
        if (j < pattern.size() && pattern[j] == '0') {
            zero = true;
            ++j;
        }
        int width = 0;
        // Stopping at 100 keeps the number from overflowing and, with the check below, limits the
        // width to 99, which fits buf.
        while (j < pattern.size() && pattern[j] >= '0' && pattern[j] <= '9' && width < 100)
            width = width * 10 + (pattern[j++] - '0');
        if (j >= pattern.size() || width >= 100)
            return std::nullopt;
        char conv = pattern[j];
        if (conv != 'd' && conv != 'i' && conv != 'u' && conv != 'x' && conv != 'X')
            return std::nullopt;
        char spec[16];
        // The format is rebuilt from checked parts only. "ssl-%02d" with 7 gives the spec "%02d"
        // and the result "ssl-07"; a plain "%d" becomes "%0d", which pads nothing.
        std::snprintf(spec, sizeof spec, "%%%s%d%c", zero ? "0" : "", width,
                      conv == 'i' ? 'd' : conv);
        char buf[128];
        std::snprintf(buf, sizeof buf, spec, number);
        out += buf;
        used = true;
        // Leaves i on the conversion letter; the loop's own step moves past it.
        i = j;
    }
    if (!used)
        return std::nullopt;
    return out;
}

} // namespace tv
