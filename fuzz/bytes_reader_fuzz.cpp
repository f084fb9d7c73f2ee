// Drives the count, integer and blob readers over arbitrary bytes, in both count forms.
#include "foundation/bytes.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    for (bool compact : {true, false}) {
        count_form_scope form(compact);
        msg_reader r(in);
        try {
            while (!r.at_end()) {
                uint8_t op = get_u8(r);
                switch (op % 5) {
                case 0:
                    get_u16(r);
                    break;
                case 1:
                    get_u32(r);
                    break;
                case 2:
                    get_count(r);
                    break;
                default: {
                    bytes b;
                    try {
                        get_blob(r, b);
                    } catch (const parser::err&) {
                        // A count larger than the rest fails before anything is allocated.
                        if (b.capacity() != bytes().capacity())
                            __builtin_trap();
                        throw;
                    }
                    // A blob can never claim more than the input held.
                    if (b.size() > size)
                        __builtin_trap();
                    break;
                }
                }
            }
        } catch (const parser::err&) {
        }
    }
    return 0;
}
