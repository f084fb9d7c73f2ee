// Key files come from the disk: whatever their bytes, the layout checks must agree with the key
// readers that later take the numbers out (a record they pass must read whole), and a public record
// they pass must keep its numbers through the rewrite into compact counts.
#include "foundation/key_record.h"
#include "transport/rsa.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (bool compact : {true, false}) {
        count_form_scope form(compact);
        if (check_public_key_record(in)) {
            rsa_public_key k;
            msg_reader r(in);
            try {
                get_rsa_public(r, k);
            } catch (const parser::err&) {
                __builtin_trap(); // passed the check, yet cannot be read
            }
            if (!r.at_end() || check_private_key_record(in))
                __builtin_trap();
            const bytes n = key_record_modulus(in);
            const bytes out = compact_public_key_record(in);
            count_form_scope again(true);
            rsa_public_key k2;
            msg_reader r2(out);
            get_rsa_public(r2, k2);
            if (!check_public_key_record(out) || key_record_modulus(out) != n || !(k2.n == k.n) ||
                !(k2.e == k.e))
                __builtin_trap();
        }
        if (check_private_key_record(in)) {
            rsa_private_key k;
            msg_reader r(in);
            try {
                get_rsa_private(r, k);
            } catch (const parser::err&) {
                __builtin_trap();
            }
            bignum n;
            n.from_bytes(key_record_modulus(in));
            if (!r.at_end() || !(n == k.n))
                __builtin_trap();
        }
    }
    return 0;
}
