// Reads a request that a browser sends to the built-in web proxy and rewrites it for the origin.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/bytes.h"

namespace tv {

// The longest request head (request line and headers, blank line included) the proxy accepts.
constexpr size_t http_head_max = 16384;

enum class http_verdict : uint8_t {
    incomplete,         // the head has not ended yet; wait for more bytes
    ok,                 // a request to pass on (proxy_request filled in)
    malformed,          // 400 "Malformed HTTP request"
    too_large,          // 413 "Request entity is too large"
    auth_required,      // 407
    unsupported_scheme, // 501: not an "http://" address
};

// Basic proxy authentication: when required, each request must carry user:pass.
struct http_proxy_auth {
    bool required = false;
    std::string user;
    std::string pass;
};

// One parsed request. For CONNECT nothing is forwarded before the tunnel is up; for the other
// methods `forward` is the head to send to the origin and the body follows as `body` says.
struct proxy_request {
    enum body_kind : uint8_t { no_body, length_body, until_close };

    std::string method; // lower case: get, post, head or connect
    bool connect = false;
    std::string host;
    uint16_t port = 80;
    size_t head_size = 0; // bytes of the head at the start of the buffer
    bytes forward;        // the rewritten head (not for CONNECT)
    body_kind body = no_body;
    uint64_t body_length = 0; // for length_body
};

// Whether buf (bytes from a client waiting for a new request) can still begin one of the four
// methods; false means the request is malformed whatever follows.
bool http_method_plausible(std::string_view buf);

// Reads the request at the start of buf. Only `ok` fills in req.
http_verdict parse_proxy_request(std::string_view buf, const http_proxy_auth& auth,
                                 proxy_request& req);

} // namespace tv
