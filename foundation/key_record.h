// Layout checks of RSA key records (kind byte, then counted big-endian numbers), in the current
// count form. The numbers themselves are the crypto code's business; the configuration only stores
// records and refuses those whose layout is wrong.
#pragma once

#include "foundation/bytes.h"

#include <string_view>

namespace tv {

// Kind 0, n, e, and nothing after.
bool check_public_key_record(std::string_view rec);
// Kind 1, n, d, then either nothing or p, q, dmp1, dmq1, iqmp and nothing after.
bool check_private_key_record(std::string_view rec);
// The modulus n of a valid public or private record (its first number).
bytes key_record_modulus(std::string_view rec);
// A valid public record (in the current count form) re-written with compact counts.
bytes compact_public_key_record(std::string_view rec);

} // namespace tv
