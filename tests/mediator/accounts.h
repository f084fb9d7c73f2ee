// The test mediation server's accounts: identities, their public keys, nicknames and secrets.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tv::med {

// One enrolled client. The identity is also its virtual IPv4 address (5.1.0.1 upward).
struct account {
    uint32_t identity = 0;
    bytes public_record; // the key record as the client sent it (compact counts)
    bytes modulus;       // big-endian magnitude of n
    bytes exponent;      // big-endian magnitude of e
    bytes nickname;
    bytes build_tag;
    bytes machine_fp;
    bytes psk;         // the secret last handed out with message 33; empty = none
    uint32_t bits = 0; // the own bits of the last SYNC
    bytes status;
    bool online = false;
};

// Owned by the mediator; used under its lock by the loop thread and by test threads.
class account_store {
public:
    // A new account with the next free identity; never 5.0.0.1 nor 5.255.255.255.
    account& enrol(account a);
    account* find(uint32_t identity);
    // Adds or replaces an account whose identity is set.
    void put(account a);
    const std::map<uint32_t, account>& all() const { return m_accounts; }

    // Optional persistence: one file, rewritten after every change (restart tests of the program).
    bool load(const std::string& path);
    bool save(const std::string& path) const;

private:
    std::map<uint32_t, account> m_accounts;
    uint32_t m_next = 0x05010001;
};

// The record form of the account file, exposed for its decoder's fuzz target.
bytes encode_accounts(const std::map<uint32_t, account>& accounts);
// Throws parser::err on malformed input.
std::map<uint32_t, account> decode_accounts(std::string_view data);

} // namespace tv::med
