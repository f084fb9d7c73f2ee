// The login digests: SHA-0 over the exchange values, and the HMAC of a pre-shared secret.
#include "engine/login.h"

#include "engine/protocol.h"
#include "transport/crypto.h"

namespace tv {

// Builds the login digests by joining the inputs in a fixed order and hashing them with SHA-0, so
// swapping the a and b arguments gives the other side's digest.
bytes login_hash_native(std::string_view a_nonce, std::string_view b_nonce, std::string_view a_dh,
                        std::string_view b_dh) {
    bytes in;
    put_u8(in, login_version);
    put_blob(in, a_nonce);
    put_blob(in, b_nonce);
    put_blob(in, a_dh);
    put_blob(in, b_dh);
    return sha0_desc->digest(in);
}

bytes login_hash_channel(bool client, std::string_view traffic_hash) {
    // The prefix keeps the two sides' digests apart even for the same traffic_hash.
    bytes in(client ? "client prefix" : "server prefix");
    in.append(traffic_hash);
    return sha0_desc->digest(in);
}

bytes login_hmac(std::string_view psk, std::string_view digest) {
    auto mac = hmac_new(*sha0_desc, psk, 20);
    // Sized beforehand because the MAC is written straight into the string's buffer.
    bytes out(20, '\0');
    mac->mac(digest.data(), digest.size(), reinterpret_cast<uint8_t*>(out.data()));
    return out;
}

} // namespace tv
