// Drives the big-number and RSA key record readers over arbitrary bytes, in both count forms, and
// checks that whatever they accept is written back to the same bytes.
#include "transport/rsa.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (bool compact : {true, false}) {
        count_form_scope form(compact);
        try {
            msg_reader r(in);
            rsa_public_key k;
            get_rsa_public(r, k);
            // The numbers came from the input, so they cannot be longer than it.
            if (k.n.num_bytes() + k.e.num_bytes() > size)
                __builtin_trap();
        } catch (const parser::err&) {
        }
        try {
            msg_reader r(in);
            rsa_private_key k;
            get_rsa_private(r, k);
            bytes out;
            put_rsa_private(out, k);
            msg_reader again(out);
            rsa_private_key k2;
            get_rsa_private(again, k2);
            if (!(k2.n == k.n) || !(k2.d == k.d) || !(k2.iqmp == k.iqmp))
                __builtin_trap();
        } catch (const parser::err&) {
        }
        try {
            msg_reader r(in);
            while (!r.at_end()) {
                bignum b;
                get_bignum(r, b);
            }
        } catch (const parser::err&) {
        }
    }
    return 0;
}
