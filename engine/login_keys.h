// The login's keys over RSA key records and the process's Diffie-Hellman group.
#pragma once

#include "engine/login.h"
#include "transport/rsa.h"

namespace tv {

class dh_group;

// login_keys over the server's public key, the client's key pair and the Diffie-Hellman group, all
// owned by the caller (the configuration and the engine host) and outliving this object.
class rsa_login_keys : public login_keys {
public:
    rsa_login_keys(const rsa_public_key& server, const rsa_public_key& client_pub,
                   const rsa_private_key& client_priv, const dh_group& group)
        : m_server(server), m_pub(client_pub), m_priv(client_priv), m_group(group) {}

    bytes server_key_fingerprint() override;
    bytes client_public_record() override;
    bool sign(std::string_view digest, bytes& sig) override;
    bool verify_server(std::string_view digest, std::string_view sig) override;
    std::unique_ptr<server_sa> new_server_sa() override;

private:
    const rsa_public_key& m_server;
    const rsa_public_key& m_pub;
    const rsa_private_key& m_priv;
    const dh_group& m_group;
    rsa_signer m_signer;
};

} // namespace tv
