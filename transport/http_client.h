// A small HTTP/1.x client for devices on the local network, with its response, URL and address
// parsers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/bytes.h"
#include "foundation/fdl.h"
#include "transport/io.h"

namespace tv {

// A view over received text; owns nothing.
struct http_msg {
    std::string_view text;
    std::string_view status; // the first line, without its line end
    std::vector<std::pair<std::string_view, std::string_view>> headers; // name, value; in order
    std::string_view body; // everything after the blank line that ends the header block

    // The value of the first header of that name (letter case ignored).
    std::optional<std::string_view> header(std::string_view name) const;
    // The three-digit code after the version on the status line; -1 when there is none.
    int status_code() const;
};

// Splits text into status line, headers and body; false while the header block is incomplete
// (no blank line yet) and for empty text. Header values have leading spaces and tabs skipped; a
// line without ':' is a name with an empty value.
bool parse_http_msg(std::string_view text, http_msg& out);

// A view over URL text.
struct http_url {
    std::string_view text, scheme, host, port, path;
};

// True when text is an "http://" URL (letter case ignored); the path runs from the first '/' after
// the scheme, the port from a ':' before it.
bool parse_http_url(std::string_view text, http_url& out);
// True when the URL's host is a literal dotted-quad IPv4 address and its port is empty (80) or
// starts with a number from 1 to 65535. Nothing is resolved.
bool parse_http_addr(const http_url& url, uint32_t& addr, uint16_t& port);

// Position of needle in hay at or after from, ASCII letter case ignored; npos when absent.
size_t find_nocase(std::string_view hay, std::string_view needle, size_t from = 0);
bool equal_nocase(std::string_view a, std::string_view b);

// The owner of a request. Either call may release the request.
class http_cb {
public:
    virtual ~http_cb() = default;
    // On every read once the header block is complete; complete = the whole body is there.
    virtual void on_response(const http_msg& msg, bool complete) = 0;
    // Once, for any failure; nothing is reported after it.
    virtual void on_failure() = 0;
};

// Bounds on what a device may send: the header block, and the whole response.
constexpr size_t http_max_header = 16 * 1024;
constexpr size_t http_max_response = 1024 * 1024;
// A connection not up after this long fails the request (a device that went away answers no
// connect at all), ms.
constexpr uint64_t http_connect_ms = 5000;

// One request over one connection. The body's length comes from Content-Length whenever the
// response has one (0 completes with the header block); without it an HTTP/1.1 response fails (a
// chunked body is not decoded) and any other ends with the connection.
class http_request final : public io_sink, private fdl_handler {
public:
    void on_ready() override;
    void on_read(bytes& data) override;
    void on_close() override;
    void on_error(const char* tag, int32_t code) override;

private:
    // The connect timer: an entry of loop 0 called on every pass until the connection is up.
    void on_event(fdl_entry& entry, uint32_t bits) override;
    friend http_request* http_start_over(io*, std::string_view, http_cb*);
    friend void http_release(http_request*);
    http_request(io* lower, std::string_view request, http_cb* owner);
    ~http_request() override;
    void fail();
    void unref();

    io* m_io;
    http_cb* m_owner;
    bytes m_request; // still to be sent
    bytes m_received;
    int64_t m_length = -1; // -1: header block not complete; -2: ends with the connection
    uint32_t m_refs = 1;   // the owner's, plus one per call into the owner
    bool m_released = false;
    bool m_done = false;         // failed: nothing more is reported
    uint64_t m_connect_deadline; // clock_ms; the timer runs until on_ready
    fdl_entry m_timer;
};

// Connects to ip:port (host order) without blocking and sends request once the connection is up;
// null when the socket cannot be made or the connect fails at once.
http_request* http_start(uint32_t ip, uint16_t port, std::string_view request, http_cb* owner);
// The same over an io the caller made; the request owns it (and closes it when it goes).
http_request* http_start_over(io* lower, std::string_view request, http_cb* owner);
// Gives up the owner's reference; the owner must not use the pointer afterwards. Calls into the
// owner stop at once, even when made from inside one of them.
void http_release(http_request* r);

} // namespace tv
