// The proxy password's file form: AES-256-CBC under a key built into the program, base64 text.
#include "foundation/config.h"

#include <openssl/evp.h>

#include <memory>

namespace tv {

namespace {

// Used for this one purpose only; it hides the password from a casual reader of the file.
constexpr unsigned char password_key[32] = {
    0x5a, 0x17, 0xc3, 0x88, 0x2e, 0x91, 0x4b, 0xd0, 0x36, 0xe5, 0x7f, 0x02, 0xa9, 0x6c, 0x13, 0xbe,
    0x44, 0xf8, 0x0d, 0x72, 0x9b, 0x25, 0xc6, 0x5e, 0xe1, 0x38, 0x87, 0x4a, 0xd3, 0x10, 0x6f, 0xb2,
};
constexpr size_t max_padded = 256;

// Handles the whole input in one call, in either direction. The library's padding is off, so the
// input must be a multiple of 16 bytes or the final step fails; out may already be resized by
// then, which is why both callers pass a local string.
bool aes_cbc(bool encrypt, std::string_view in, std::string& out) {
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                        EVP_CIPHER_CTX_free);
    if (!ctx)
        return false;
    unsigned char iv[16] = {};
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, password_key, iv,
                          encrypt ? 1 : 0) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
        return false;
    // EVP_CipherUpdate may need up to a block more room than its input; the size is cut to n + m
    // afterwards.
    out.resize(in.size() + 16);
    int n = 0, m = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()),
                         static_cast<int>(in.size())) != 1 ||
        EVP_CipherFinal_ex(ctx.get(), o + n, &m) != 1)
        return false;
    out.resize(static_cast<size_t>(n + m));
    return true;
}

} // namespace

bool encipher_proxy_password(std::string_view clear, std::string& out) {
    // Between 1 and 16, never 0: 5 bytes get 11 more and 16 get 16 more, so the last byte can
    // always tell the reader how much to remove.
    size_t pad = 16 - clear.size() % 16;
    // The longest password accepted is 255 bytes (255 + 1 = 256); 256 bytes would pad to 272.
    if (clear.size() + pad > max_padded)
        return false;
    std::string padded(clear);
    padded.append(pad, static_cast<char>(pad));
    std::string sealed;
    if (!aes_cbc(true, padded, sealed))
        return false;
    out = b64_encode(sealed);
    return true;
}

bool decipher_proxy_password(std::string_view text, std::string& out) {
    std::string sealed;
    // Every length the writer can produce (16 to 256 bytes) is read back.
    if (!b64_decode(text, sealed) || sealed.empty() || sealed.size() > max_padded ||
        sealed.size() % 16 != 0)
        return false;
    std::string clear;
    if (!aes_cbc(false, sealed, clear))
        return false;
    auto p = static_cast<unsigned char>(clear.back());
    // A count above the size would make the subtraction below wrap around.
    if (p < 1 || p > clear.size())
        return false;
    for (size_t i = clear.size() - p; i < clear.size(); ++i)
        if (static_cast<unsigned char>(clear[i]) != p)
            return false;
    clear.resize(clear.size() - p);
    // Assigned only after every check, so a failure leaves the caller's string as it was.
    out = std::move(clear);
    return true;
}

} // namespace tv
