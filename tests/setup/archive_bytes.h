// Archives built byte by byte for the setup's tests, where fields may lie, and the table of damaged
// ones that every reader must refuse.
#pragma once

#include "setup/payload.h"
#include "tests/setup/setup_fixture.h"

#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

namespace tv::test::archive_bytes {

inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

inline std::string deflate_raw(std::string_view in) {
    z_stream z{};
    deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, in.size()) + 16, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// One member record with its fields as given (they may lie).
inline std::string record(std::string_view name, uint8_t method, std::string_view data,
                          uint32_t size, uint32_t stored) {
    return std::string(1, static_cast<char>(name.size())) + std::string(name) + le32(stored) +
           le32(size) + std::string(1, static_cast<char>(method)) + std::string(data);
}
inline std::string stored(std::string_view name, std::string_view data) {
    return record(name, 0, data, static_cast<uint32_t>(data.size()),
                  static_cast<uint32_t>(data.size()));
}
inline std::string deflated(std::string_view name, std::string_view data) {
    std::string z = deflate_raw(data);
    return record(name, 1, z, static_cast<uint32_t>(data.size()), static_cast<uint32_t>(z.size()));
}

// image | members | L | marker | tail, with the image padded so the file reaches 8,192 bytes.
inline std::string archive(const std::string& members, const std::string& tail = "",
                          std::string image = "") {
    size_t rest = members.size() + 4 + payload_marker.size() + tail.size();
    if (image.size() + rest < payload_window_bytes)
        image.append(payload_window_bytes - image.size() - rest, 'I');
    return image + members + le32(static_cast<uint32_t>(members.size())) +
           std::string(payload_marker) + tail;
}

// An archive in memory that owns its bytes.
struct memory_source {
    explicit memory_source(std::string d) : data(std::move(d)), source(data) {}
    memory_source(const memory_source&) = delete;
    operator const payload_source&() const { return source; }
    std::string data;
    payload_bytes source;
};

// A damaged archive, or a member that must not be written: the member asked for, the log code and
// a part of the sentence the reader gives. archive_sound: only the member asked for is missing, the
// archive itself reads whole.
struct damaged_archive {
    const char* what;
    std::string members;
    const char* member;
    int code;
    const char* says;
    bool archive_sound = false;
};

inline std::vector<damaged_archive> damaged_archives() {
    const std::string good = deflated("good", text_bytes(5000));
    const std::string z = deflate_raw(text_bytes(100000));
    return {
        {"unknown method 2", record("m", 2, "abc", 3, 3), "m", 859, "unknown method 2"},
        {"unknown method 255", record("m", 255, "abc", 3, 3), "m", 859, "unknown method 255"},
        {"truncated deflate stream",
         record("m", 1, z.substr(0, z.size() / 2), 100000, static_cast<uint32_t>(z.size() / 2)),
         "m", 910, "truncated"},
        {"deflate stream that is not one", record("m", 1, std::string(64, '\xff'), 64, 64), "m",
         910, "not a valid deflate"},
        {"output larger than its size",
         record("m", 1, z, 99999, static_cast<uint32_t>(z.size())), "m", 910, "more than its size"},
        {"data after the deflate stream",
         record("m", 1, z + "xx", 100000, static_cast<uint32_t>(z.size() + 2)), "m", 910,
         "data after"},
        {"stored size that differs from its size", record("m", 0, "abc", 4, 3), "m", 895,
         "holds 3 bytes"},
        {"member that claims more than the archive holds", record("m", 0, "abc", 3, 4000), "m",
         836, "claims 4000 bytes"},
        {"skipped member that claims more than the archive holds",
         record("x", 0, "abc", 3, 0xFFFFFFFF) + good, "good", 836, "claims 4294967295"},
        {"size of 4 GiB",
         record("m", 1, deflate_raw("tiny"), 0xFFFFFFFF,
                static_cast<uint32_t>(deflate_raw("tiny").size())),
         "m", 895,
         "more than the"},
        {"name length 0 before the member", std::string(1, '\0') + good, "good", 839,
         "length 0"},
        {"record cut by the end of the archive", good + std::string("\x05" "ab", 3), "nope", 842,
         "runs past"},
        {"absent member (the walk ends at the archive's end)", good, "nope", 839,
         "no member named \"nope\"", true},
        {"name with ..", deflated("..", "x"), "..", 873, "not a plain file name"},
        {"name with a folder", deflated("../escape", "x"), "../escape", 873,
         "not a plain file name"},
        {"absolute name", deflated("/etc/passwd-tv", "x"), "/etc/passwd-tv", 873,
         "not a plain file name"},
    };
}

} // namespace tv::test::archive_bytes
