// The update server's exchange without sockets: the two request texts and the reading of the
// head of an answer. Any thread; no state of their own.
#pragma once

#include "foundation/bytes.h"
#include "foundation/version.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tv {

// Bounds on what the update server may send: a head, the check's body (a version text), the
// download URL, and the largest installer written to disk.
constexpr size_t update_head_max = 510;
constexpr size_t update_version_max = 64;
constexpr size_t update_url_max = 1024;
constexpr uint64_t update_download_max = 64ull << 20;

// Every byte but the unreserved ones (letters, digits, - . _ ~) as %XX.
std::string percent_encode(std::string_view s);

// "GET /check.php?ver=a.b.c.d&lang=.. HTTP/1.1" and the fixed header lines; lang is encoded.
bytes update_check_request(const version_num& running, std::string_view lang,
                           std::string_view host);
// "GET <url> HTTP/1.1" and the same header lines, to the update server's host.
bytes update_download_request(std::string_view url, std::string_view host);

// The head of an answer.
struct update_head {
    int status = -1;
    uint64_t content_length = 0;
    size_t head_bytes = 0; // the head with its blank line: the body starts there
    bytes location;        // the "http://" address after "Location:"; empty when there is none
};
enum class head_state { incomplete, ok, failed };
// Reads the head at the start of received. incomplete until its blank line has come (failed once
// update_head_max bytes have come without one); failed with the reason in why for a head without
// a status, without a Content-Length, with one that is no number or smaller than the body bytes
// that came with the head.
head_state read_update_head(std::string_view received, update_head& out, std::string& why);

// Whether an address from an answer may stand in a request line: "http://", at most
// update_url_max bytes, no blank, control or non-ASCII byte.
bool update_url_usable(std::string_view url);

} // namespace tv
