// Layout checks of RSA key records.
#include "foundation/key_record.h"

namespace tv {

bool check_public_key_record(std::string_view rec) {
    try {
        msg_reader r(rec);
        if (get_u8(r) != 0)
            return false;
        get_blob(r);
        get_blob(r);
        // Bytes left over after e make the record invalid.
        return r.at_end();
    } catch (const parser::err&) {
        return false;
    }
}

bool check_private_key_record(std::string_view rec) {
    try {
        msg_reader r(rec);
        if (get_u8(r) != 1)
            return false;
        get_blob(r);
        get_blob(r);
        // Two numbers are complete on their own; once a third begins, all five must follow, so 2
        // or 7 numbers pass and 3 to 6 fail.
        if (r.at_end())
            return true;
        for (int i = 0; i < 5; ++i)
            get_blob(r);
        return r.at_end();
    } catch (const parser::err&) {
        return false;
    }
}

bytes key_record_modulus(std::string_view rec) {
    try {
        msg_reader r(rec);
        // Read only to step past it, so either kind works.
        get_u8(r);
        return get_blob(r);
    } catch (const parser::err&) {
        return {};
    }
}

// Catches nothing: a parser::err from a malformed record reaches the caller.
bytes compact_public_key_record(std::string_view rec) {
    msg_reader r(rec);
    get_u8(r);
    bytes n = get_blob(r);
    bytes e = get_blob(r);
    // Must follow the reads, which need the caller's count form.
    count_form_scope form(true);
    bytes out;
    put_u8(out, 0);
    put_blob(out, n);
    put_blob(out, e);
    return out;
}

} // namespace tv
