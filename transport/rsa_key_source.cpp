// The client's own key pair for the configuration.
#include "transport/rsa_key_source.h"

#include "transport/rsa.h"

namespace tv {

bool rsa_key_source::generate(bytes& public_record, bytes& private_record) {
    rsa_public_key pub;
    rsa_private_key pri;
    if (!rsa_generate(1024, 65537, pub, pri))
        return false;
    count_form_scope form(true);
    public_record.clear();
    private_record.clear();
    put_rsa_public(public_record, pub);
    put_rsa_private(private_record, pri);
    return true;
}

} // namespace tv
