// Feeds arbitrary bytes to the command-file reader and the join record's reader: whatever is
// accepted keeps to the bounds, is written back in the same form and reads back the same.
#include "shell/command_file.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace tv;
    std::string_view in(reinterpret_cast<const char*>(data), size);
    if (std::optional<join_command> c = parse_command_file(in)) {
        if (c->name.size() < name_min || c->name.size() > name_max ||
            c->password.size() > password_max)
            __builtin_trap();
        std::string again = "Type: command/join\r\nName: " + c->name + "\nPass: " + c->password;
        if (parse_command_file(again) != c)
            __builtin_trap();
        if (decode_join_record(encode_join_record(*c)) != c)
            __builtin_trap();
    }
    if (std::optional<join_command> r = decode_join_record(in)) {
        if (encode_join_record(*r) != in)
            __builtin_trap(); // exactly one record form per request
    }
    return 0;
}
