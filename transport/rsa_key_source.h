// The configuration's maker of the client's own key pair, over the RSA code.
#pragma once

#include "foundation/config.h"

namespace tv {

// Generates a 1024-bit pair with public exponent 65537 and hands it over as records with compact
// counts. One per process, set as the configuration's key_source by the start-up code.
class rsa_key_source final : public key_pair_source {
public:
    bool generate(bytes& public_record, bytes& private_record) override;
};

} // namespace tv
