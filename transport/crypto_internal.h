// Helpers shared by the crypto toolkit's files; not for use outside transport/.
#pragma once

namespace tv {

// Logs "crypto: <what> failed" and aborts: the library refused a call that cannot fail on valid
// arguments, and going on would risk weak keys or corrupted packets.
[[noreturn]] void crypto_fatal(const char* what);

} // namespace tv
