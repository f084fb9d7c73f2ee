// The update server's exchange without sockets (see update_http.h).
#include "ui/update_http.h"

#include "foundation/text.h"
#include "transport/http_client.h"

#include <cstdint>

namespace tv {

namespace {

// The last entry is the blank line that ends the head, so any further header has to go above it.
// Host is missing here because with_headers writes it per request.
const char* const header_lines = "User-Agent: Mozilla/4.0\r\n"
                                 "Accept: text/plain\r\n"
                                 "Accept-Language: en\r\n"
                                 "Accept-Charset: utf-8\r\n"
                                 "\r\n";

// Takes the request line without its line end and adds that itself. The callers move their text
// in, so the one buffer grows into the whole request.
bytes with_headers(bytes line, std::string_view host) {
    line += "\r\nHost: ";
    line += host;
    line += "\r\n";
    line += header_lines;
    return line;
}

} // namespace

std::string percent_encode(std::string_view s) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : s) {
        // Where char is signed, a byte from 0x80 up would be negative and hex[c >> 4] would read
        // before the table.
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' ||
                                c == '~';
        if (unreserved) {
            out.push_back(ch);
        } else {
            // A space (0x20) becomes %20 and the byte 0xC3 becomes %C3.
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// Encoding lang keeps a blank or an & in it from ending the request line or starting another
// parameter: "pt BR" goes out as &lang=pt%20BR.
bytes update_check_request(const version_num& running, std::string_view lang,
                           std::string_view host) {
    bytes line = "GET /check.php?ver=" + ver_format(running) + "&lang=" + percent_encode(lang) +
                 " HTTP/1.1";
    return with_headers(std::move(line), host);
}

// The url goes in byte for byte, so a blank or line end in it would change the request.
// update_url_usable tests for that and is not called here.
bytes update_download_request(std::string_view url, std::string_view host) {
    bytes line = "GET ";
    line += url;
    line += " HTTP/1.1";
    return with_headers(std::move(line), host);
}

head_state read_update_head(std::string_view received, update_head& out, std::string& why) {
    const size_t end = received.find("\r\n\r\n");
    // The limit counts the blank line: a head of exactly 510 bytes passes. A blank line found
    // beyond it means more than 510 bytes have come, so the size test below leads to failed, not
    // incomplete.
    if (end == std::string_view::npos || end + 4 > update_head_max) {
        if (received.size() < update_head_max)
            return head_state::incomplete;
        why = "no end of the head within " + std::to_string(update_head_max) + " bytes";
        return head_state::failed;
    }
    http_msg msg;
    if (!parse_http_msg(received, msg) || msg.status_code() < 0) {
        why = "no status";
        return head_state::failed;
    }
    // Failures before this point leave out as the caller had it; later ones leave the status and
    // head_bytes filled in.
    out = update_head{};
    out.status = msg.status_code();
    out.head_bytes = end + 4;
    const auto length = msg.header("Content-Length");
    if (!length) {
        why = "no Content-Length";
        return head_state::failed;
    }
    const std::string_view digits = trim_space(*length);
    uint64_t n = 0;
    for (char c : digits) {
        // The bound is tested before n grows: up to 1844674407370955160, n * 10 + 9 still fits in
        // 64 bits. A sign or an inner blank fails the digit test.
        if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
            why = "bad Content-Length";
            return head_state::failed;
        }
        n = n * 10 + uint64_t(c - '0');
    }
    // A header with an empty value skips the loop with n at 0 and would otherwise pass as a length
    // of zero.
    if (digits.empty()) {
        why = "bad Content-Length";
        return head_state::failed;
    }
    // The subtraction can't wrap, since the blank line was found inside received. With a 200-byte
    // head and 260 bytes received, a length of 50 fails and 60 or more passes.
    if (n < received.size() - out.head_bytes) {
        why = "Content-Length " + std::to_string(n) + " is smaller than the " +
              std::to_string(received.size() - out.head_bytes) + " bytes sent";
        return head_state::failed;
    }
    out.content_length = n;
    // Leaves out the body, so an address there is not taken for the redirect's. The last header
    // line loses its line end by this cut, which is why stop may fall back to head.size().
    const std::string_view head = received.substr(0, end);
    const size_t loc = head.find("Location:");
    if (loc != std::string_view::npos) {
        const size_t http = head.find("http://", loc);
        if (http != std::string_view::npos) {
            size_t stop = head.find("\r\n", http);
            if (stop == std::string_view::npos)
                stop = head.size();
            out.location = bytes(head.substr(http, stop - http));
        }
    }
    return head_state::ok;
}

bool update_url_usable(std::string_view url) {
    if (url.size() > update_url_max || url.substr(0, 7) != "http://" || url.size() == 7)
        return false;
    for (char ch : url) {
        const unsigned char c = static_cast<unsigned char>(ch);
        // Refuses CR and LF too, which would end the request line early.
        if (c <= 0x20 || c >= 0x7F)
            return false;
    }
    return true;
}

} // namespace tv
