// The "zlib" payload compressor: compress2 at level 9 and uncompress.
#include "transport/crypto.h"

#include <zlib.h>

namespace tv {

namespace {

class zlib_comp final : public compressor {
public:
    constexpr zlib_comp() : compressor("zlib", 2) {}
    bool compress(const uint8_t* src, size_t n, uint8_t* dst, size_t& dst_len) const override {
        uLongf out = dst_len;
        if (compress2(dst, &out, src, n, 9) != Z_OK)
            return false;
        dst_len = out;
        return true;
    }
    bool uncompress(const uint8_t* src, size_t n, uint8_t* dst, size_t& dst_len) const override {
        // zlib's uncompress() into a zero-length buffer reports success even when the stream holds
        // data (it decodes into a byte of its own and drops it): give it one byte of room here
        // and succeed only for a stream that really is empty.
        uint8_t spare;
        if (dst_len == 0) {
            uLongf out = 1;
            return ::uncompress(&spare, &out, src, n) == Z_OK && out == 0;
        }
        uLongf out = dst_len;
        if (::uncompress(dst, &out, src, n) != Z_OK)
            return false;
        dst_len = out;
        return true;
    }
};

zlib_comp zlib_instance;

} // namespace

const compressor* const zlib_compressor = &zlib_instance;

} // namespace tv
