// Drives the test mediation server's message handlers with keyed client messages and raw bytes.
#include "tests/mediator/mediator.h"
#include "tests/mediator/srv_crypto.h"

#include <cstddef>
#include <cstdint>

using namespace tv;
using namespace tv::med;

namespace {

// 64-bit private values: the server's and the client's.
const bytes server_secret("\x5e\xed\x1e\x55\x0f\xf1\x2a\xb7", 8);
const bytes client_secret("\x3c\x11\x9a\x07\xe2\x48\xd5\x61", 8);

// The server's key is made once; every input gets a server of its own holding it, so what one
// input leaves behind (accounts, networks, pairings) cannot change how the next one runs, and an
// input frees what it allocated.
const std::shared_ptr<const server_key>& the_key() {
    static const std::shared_ptr<const server_key> k = [] {
        std::shared_ptr<const server_key> made = server_key::generate(1024);
        if (!made)
            __builtin_trap();
        return made;
    }();
    return k;
}

bytes frame(link_crypto& c, std::string_view msg) {
    bytes f(8, '\0');
    f += msg;
    c.protect(f);
    return f;
}

} // namespace

// Input: chunks of [u8 flags][u8 length][length bytes]. Flag bit 0 = raw stream bytes, else one
// message (type byte first) protected with the link's keys after a genuine HELO.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    mediator m;
    mediator::options o;
    o.key = the_key();
    if (!m.prepare(o))
        __builtin_trap();
    // Short fixed secrets on both ends: the link crypto keeps the results for a fixed value, so
    // after the first input the HELO exchange costs no exponentiation and the handlers behind it
    // are what this target explores.
    m.with_knobs([](knobs& k) { k.link_dh_secret = server_secret; });
    detached_link l(m);
    static const bytes nonce(64, 'n');
    auto client = link_crypto::make(true, client_secret, nonce);
    bytes helo(1, '\x01');
    put_u8(helo, 15);
    put_blob(helo, hex_lower(m.key_fingerprint()));
    put_blob(helo, client->own_nonce());
    put_blob(helo, client->own_public());
    l.feed(frame(*client, helo));
    bytes out = l.take_output();
    try {
        msg_reader r(out);
        r.skip(8);
        if (get_u8(r) != 1 || get_u8(r) != 1)
            __builtin_trap();
        bytes nr = get_blob(r), gr = get_blob(r);
        if (!client->key(nr, gr))
            __builtin_trap();
    } catch (const parser::err&) {
        __builtin_trap(); // the server's own HELO answer must parse
    }
    std::string_view in(reinterpret_cast<const char*>(data), size);
    while (in.size() >= 2) {
        uint8_t flags = static_cast<uint8_t>(in[0]);
        size_t n = std::min<size_t>(static_cast<uint8_t>(in[1]), in.size() - 2);
        std::string_view chunk = in.substr(2, n);
        in.remove_prefix(2 + n);
        if (flags & 1)
            l.feed(chunk);
        else if (!chunk.empty())
            l.feed(frame(*client, chunk));
        l.take_output();
    }
    return 0;
}
