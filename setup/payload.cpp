// Finding the payload archive and taking members out of it.
#include "setup/payload.h"

#include "setup/os/safe_fs.h"
#include "setup/setup_log.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>

namespace tv {

namespace {

// Finds an archive near the end of a file, walks its records and unpacks one member into a file or
// a string. payload_locate turns the marker into a start and a length; payload_find and
// payload_list walk from there with read_record, and the payload_member it fills tells
// payload_unpack where the bytes lie and how to unpack them. Bytes arrive through payload_source
// and leave through payload_sink, so the same code serves files and memory. Functions given a
// payload_location reopen its file by path, so the offsets hold while that file stays unchanged.
constexpr size_t chunk_bytes = 65536;
// Stored members are copied through one buffer of this size.
constexpr size_t copy_bytes = 8192;

// The bytes 10 02 00 00 (hex) give 0x210, or 528, whatever the host's byte order. Without the cast
// through unsigned char, a byte of 0x80 or more would widen with its upper bits set where char is
// signed.
uint32_t le32(const char* p) {
    auto b = [p](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(p[i])); };
    return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

bool fail(payload_error& err, int code, std::string text) {
    err.code = code;
    err.text = std::move(text);
    return false;
}

// Control bytes become '?', so a name from the archive that holds a newline cannot split a log
// line. Bytes from 0x80 up pass unchanged.
std::string quoted(std::string_view name) {
    std::string q = "\"";
    for (char c : name)
        q += (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) ? '?' : c;
    return q + "\"";
}

// One record's header at pos; end is the archive's end. stop_at_zero: a zero name length ends
// the walk (reported as code 839).
bool read_record(const payload_source& src, uint64_t pos, uint64_t end, payload_member& m,
                 payload_error& err) {
    if (pos >= end)
        return fail(err, 839, "the member list ends before the member was found");
    unsigned char n = 0;
    if (!src.read_at(pos, reinterpret_cast<char*>(&n), 1))
        return fail(err, 839, "cannot read a member's name length");
    if (n == 0)
        return fail(err, 839, "a member has a name of length 0");
    // pos is below end here, so the subtraction cannot wrap. Passing this check also keeps
    // data_offset at or below end, which the stored-size check further down relies on.
    if (end - pos < payload_record_fixed_bytes + n)
        return fail(err, 842, "a member record runs past the end of the archive");
    // Room for the longest name and the nine bytes after it. With a five-byte name the stored size
    // starts at head[5], the unpacked size at head[9], and the method is head[13].
    char head[255 + 9];
    if (!src.read_at(pos + 1, head, n + 9u))
        return fail(err, 842, "cannot read a member record");
    m.name.assign(head, n);
    m.stored_size = le32(head + n);
    m.size = le32(head + n + 4);
    m.method = static_cast<uint8_t>(head[n + 8]);
    m.data_offset = pos + payload_record_fixed_bytes + n;
    // A record that passes ends at or before end, so a walker stepping over its data lands on end
    // or on another record. m is already filled when this fails.
    if (end - m.data_offset < m.stored_size)
        return fail(err, 836,
                    "member " + quoted(m.name) + " claims " + std::to_string(m.stored_size) +
                        " bytes, the archive holds " + std::to_string(end - m.data_offset) +
                        " more");
    return true;
}

// Ties the zlib state to a scope, so every return in unpack_deflated frees it. Window bits of -15
// select raw deflate, with no zlib or gzip header expected.
class inflater {
public:
    inflater() { m_ok = inflateInit2(&m_z, -15) == Z_OK; }
    ~inflater() {
        if (m_ok)
            inflateEnd(&m_z);
    }
    inflater(const inflater&) = delete;
    inflater& operator=(const inflater&) = delete;
    bool ok() const { return m_ok; }
    z_stream& z() { return m_z; }

private:
    // Zeroed before the constructor body runs, because inflateInit2 reads the allocator and input
    // fields; null allocators select zlib's own.
    z_stream m_z{};
    bool m_ok = false;
};

// A member of 20000 bytes goes through as 8192, 8192 and 3616; an empty one writes nothing and
// succeeds. A failure part way leaves the earlier blocks in the sink.
bool unpack_stored(const payload_source& src, const payload_member& m, payload_sink& sink,
                   payload_error& err) {
    char buf[copy_bytes];
    uint64_t left = m.stored_size, off = m.data_offset;
    while (left > 0) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof buf));
        if (!src.read_at(off, buf, n))
            return fail(err, 885, "cannot read member " + quoted(m.name));
        if (!sink.write(buf, n))
            return fail(err, 888, "cannot write member " + quoted(m.name));
        off += n;
        left -= n;
    }
    return true;
}

bool unpack_deflated(const payload_source& src, const payload_member& m, payload_sink& sink,
                     payload_error& err) {
    inflater inf;
    if (!inf.ok())
        return fail(err, 907, "cannot start the inflater");
    z_stream& z = inf.z();
    auto in = std::make_unique<char[]>(chunk_bytes);
    auto out = std::make_unique<char[]>(chunk_bytes);
    uint64_t left = m.stored_size, off = m.data_offset, produced = 0;
    for (;;) {
        // Refills once zlib has used up the buffer, because the read overwrites it from the start
        // and would destroy unconsumed bytes.
        if (z.avail_in == 0 && left > 0) {
            size_t n = static_cast<size_t>(std::min<uint64_t>(left, chunk_bytes));
            if (!src.read_at(off, in.get(), n))
                return fail(err, 903, "cannot read member " + quoted(m.name));
            off += n;
            left -= n;
            z.next_in = reinterpret_cast<Bytef*>(in.get());
            z.avail_in = static_cast<uInt>(n);
        }
        z.next_out = reinterpret_cast<Bytef*>(out.get());
        z.avail_out = static_cast<uInt>(chunk_bytes);
        int rc = inflate(&z, Z_NO_FLUSH);
        size_t got = chunk_bytes - z.avail_out;
        // Z_BUF_ERROR means that this call could make no progress, not that the data is bad; the
        // test at the end of the loop decides whether the input has run out.
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            return fail(err, 910, "member " + quoted(m.name) + " is not a valid deflate stream");
        produced += got;
        // Tested before the write, so the sink never receives more than m.size bytes. With a size
        // of 100000, a second full buffer brings produced to 131072 and is refused while the sink
        // holds 65536.
        if (produced > m.size)
            return fail(err, 910,
                        "member " + quoted(m.name) + " inflates to more than its size of " +
                            std::to_string(m.size) + " bytes");
        if (got > 0 && !sink.write(out.get(), got))
            return fail(err, 913, "cannot write member " + quoted(m.name));
        if (rc == Z_STREAM_END) {
            // Raw deflate carries no checksum: the size is the one check that damage inside the
            // stream is likely to fail.
            if (produced != m.size)
                return fail(err, 910, "member " + quoted(m.name) + " inflates to " +
                                          std::to_string(produced) + " bytes, its size is " +
                                          std::to_string(m.size));
            // Unread bytes may sit in the buffer or still be in the source, so both are tested.
            // The sink already has the whole output here, so a caller must go by the return value.
            if (z.avail_in != 0 || left != 0)
                return fail(err, 910,
                            "member " + quoted(m.name) + " has data after its deflate stream");
            return true;
        }
        // zlib may still hold output after taking the last input byte, so running out of input is
        // not enough. A round that also yields nothing proves that the stream stops early; without
        // this test the loop would not end.
        if (got == 0 && z.avail_in == 0 && left == 0)
            return fail(err, 910, "the deflate stream of member " + quoted(m.name) +
                                      " is truncated");
    }
}

class file_source final : public payload_source {
public:
    bool open(const std::string& path) { return m_file.open(path); }
    uint64_t size() const override { return m_file.size(); }
    bool read_at(uint64_t off, char* buf, size_t n) const override {
        return m_file.read_at(off, buf, n);
    }

private:
    os::read_only_file m_file;
};

// Borrows the file, which must outlive the sink. Committing is left to the caller, once the whole
// member has been checked.
class file_sink final : public payload_sink {
public:
    explicit file_sink(os::atomic_file& f) : m_file(f) {}
    bool write(const char* data, size_t n) override { return m_file.write(data, n); }

private:
    os::atomic_file& m_file;
};

class string_sink final : public payload_sink {
public:
    bool write(const char* data, size_t n) override {
        m_out.append(data, n);
        return true;
    }
    std::string& out() { return m_out; }

private:
    std::string m_out;
};

} // namespace

// Comparing n with the remainder avoids off + n, which could wrap. For 10 bytes, offset 8 with n 2
// succeeds and n 3 fails.
bool payload_bytes::read_at(uint64_t off, char* buf, size_t n) const {
    if (off > m_data.size() || m_data.size() - off < n)
        return false;
    std::memcpy(buf, m_data.data() + off, n);
    return true;
}

// The file holds the archive, its four-byte length, then the marker. With the marker at 1004 and a
// length of 600, the length field starts at 1000 and start is 400, so the archive covers 400 to
// 999.
bool payload_locate(const payload_source& src, uint64_t& start, uint32_t& length,
                    payload_error& err) {
    const uint64_t size = src.size();
    if (size < payload_window_bytes)
        return fail(err, 1, "the file is too short to hold an archive (" + std::to_string(size) +
                                " bytes)");
    std::string window(payload_window_bytes, '\0');
    const uint64_t window_at = size - payload_window_bytes;
    if (!src.read_at(window_at, window.data(), window.size()))
        return fail(err, 1, "cannot read the end of the file");
    size_t off = window.find(payload_marker);
    if (off == std::string::npos || off > payload_last_marker_offset)
        return fail(err, 1, "no archive marker in the last 8192 bytes");
    const uint64_t a = window_at + off;
    if (a < 4)
        return fail(err, 1, "the archive marker has no length field before it");
    char le[4];
    // Read from the source and not from window, because a marker in the window's first four bytes
    // has some or all of its length field in front of the window.
    if (!src.read_at(a - 4, le, 4))
        return fail(err, 1, "cannot read the archive length");
    length = le32(le);
    if (length > a - 4)
        return fail(err, 1, "the archive length " + std::to_string(length) +
                                " points before the start of the file");
    start = a - 4 - length;
    return true;
}

// The first match wins when names repeat. out doubles as the walk's scratch record, so after a
// failure it may describe some other member.
bool payload_find(const payload_source& src, uint64_t start, uint32_t length,
                  std::string_view name, payload_member& out, payload_error& err) {
    const uint64_t end = start + length;
    if (end > src.size())
        return fail(err, 836, "the archive runs past the end of the file");
    for (uint64_t pos = start;;) {
        if (pos == end)
            return fail(err, 839, "no member named " + quoted(name));
        if (!read_record(src, pos, end, out, err))
            return false;
        if (out.name == name)
            return true;
        pos = out.data_offset + out.stored_size;
    }
}

// A length of 0 gives an empty list and true. When a record is malformed, the members ahead of it
// stay in out although the result is false.
bool payload_list(const payload_source& src, uint64_t start, uint32_t length,
                  std::vector<payload_member>& out, payload_error& err) {
    out.clear();
    const uint64_t end = start + length;
    if (end > src.size())
        return fail(err, 836, "the archive runs past the end of the file");
    for (uint64_t pos = start; pos != end;) {
        payload_member m;
        if (!read_record(src, pos, end, m, err))
            return false;
        pos = m.data_offset + m.stored_size;
        out.push_back(std::move(m));
    }
    return true;
}

// The limit is tested against the claimed size, which is enough: a stored member must hold exactly
// that many bytes, and unpack_deflated stops a stream that goes past it.
bool payload_unpack(const payload_source& src, const payload_member& m, uint64_t limit,
                    payload_sink& sink, payload_error& err) {
    if (m.method > payload_deflated)
        return fail(err, 859, "member " + quoted(m.name) + " has the unknown method " +
                                  std::to_string(m.method));
    if (m.size > limit)
        return fail(err, 895, "member " + quoted(m.name) + " is " + std::to_string(m.size) +
                                  " bytes, more than the " + std::to_string(limit) +
                                  " allowed");
    if (m.method == payload_deflated &&
        (m.stored_size > payload_deflated_max_stored || m.size > payload_deflated_max_size))
        return fail(err, 895,
                    "deflated member " + quoted(m.name) + " holds " +
                        std::to_string(m.stored_size) + " bytes that inflate to " +
                        std::to_string(m.size) +
                        "; a deflated member holds at most " +
                        std::to_string(payload_deflated_max_stored) + " that inflate to at most " +
                        std::to_string(payload_deflated_max_size));
    if (m.method == payload_stored) {
        if (m.size != m.stored_size)
            return fail(err, 895, "stored member " + quoted(m.name) + " has size " +
                                      std::to_string(m.size) + " but holds " +
                                      std::to_string(m.stored_size) + " bytes");
        return unpack_stored(src, m, sink, err);
    }
    return unpack_deflated(src, m, sink, err);
}

bool payload_name_is_plain(std::string_view name) {
    // The explicit length of 2 makes the NUL part of the set; the literal alone would end at the
    // slash. A NUL in a name would cut the path short once passed as a C string.
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

// out is written on success alone, so an earlier location survives a failure.
bool locate_payload(const std::string& file, payload_location& out, payload_error& err) {
    file_source src;
    if (!src.open(file))
        return fail(err, 1, "cannot open " + file);
    uint64_t start = 0;
    uint32_t length = 0;
    if (!payload_locate(src, start, length, err))
        return false;
    out.file = file;
    out.start = start;
    out.length = length;
    return true;
}

bool list_payload(const payload_location& where, std::vector<payload_member>& out,
                  payload_error& err) {
    file_source src;
    // Reported with code 0, so callers must go by the return value and not by a nonzero code.
    if (!src.open(where.file))
        return fail(err, 0, "cannot open " + where.file);
    return payload_list(src, where.start, where.length, out, err);
}

// Returns before commit leave an existing target as it was, because the atomic_file destructor
// removes the temporary file. With to_folder the member name becomes the file name inside target;
// otherwise target is the whole path.
bool ExtractFile(const payload_location& where, std::string_view member, const std::string& target,
                 bool to_folder, unsigned mode, payload_error* err_out) {
    payload_error local;
    payload_error& err = err_out != nullptr ? *err_out : local;
    err = payload_error{};
    const std::string name(member);
    setup_log("ExtractFile() %s, %s -> %s (%s)\n", where.file.c_str(), name.c_str(),
              target.c_str(), to_folder ? "folder" : "file");
    auto failed = [&]() {
        setup_log("ExtractFile(): %s\n", err.text.c_str());
        setup_log("error in line %d\n", err.code);
        return false;
    };
    file_source src;
    if (!src.open(where.file)) {
        err.text = "cannot open " + where.file;
        setup_log("ExtractFile(): %s\n", err.text.c_str());
        return false;
    }
    payload_member m;
    if (!payload_find(src, where.start, where.length, name, m, err))
        return failed();
    if (to_folder && !payload_name_is_plain(name)) {
        fail(err, 873, "member name " + quoted(name) + " is not a plain file name");
        return failed();
    }
    // Everything that can be refused from the record alone is refused before a file is made.
    if (m.method > payload_deflated || m.size > payload_member_max_bytes ||
        (m.method == payload_deflated && (m.stored_size > payload_deflated_max_stored ||
                                          m.size > payload_deflated_max_size)) ||
        (m.method == payload_stored && m.size != m.stored_size)) {
        // Called just to word the error: in the cases tested above, payload_unpack returns before
        // touching the sink. The two sets of conditions must stay in step, since one added here
        // alone would unpack into memory and then report a failure without text.
        string_sink none;
        payload_unpack(src, m, payload_member_max_bytes, none, err);
        return failed();
    }
    const std::string path = to_folder ? target + "/" + name : target;
    os::atomic_file file;
    if (!file.open(path)) {
        setup_log("target = %s\n", path.c_str());
        fail(err, 873, "cannot create a file beside " + path + ": " + std::strerror(file.error()));
        return failed();
    }
    file_sink sink(file);
    if (!payload_unpack(src, m, payload_member_max_bytes, sink, err)) {
        if (file.error() != 0)
            err.text += std::string(": ") + std::strerror(file.error());
        return failed();
    }
    if (!file.commit(mode)) {
        fail(err, 913, "cannot complete " + path + ": " + std::strerror(file.error()));
        return failed();
    }
    return true;
}

// The bytes gather in a local sink and are swapped in at the end, so a member found damaged half
// way leaves out unchanged.
bool ExtractToMemory(const payload_location& where, std::string_view member, uint64_t limit,
                     std::string& out, payload_error* err_out) {
    payload_error local;
    payload_error& err = err_out != nullptr ? *err_out : local;
    err = payload_error{};
    file_source src;
    if (!src.open(where.file))
        return fail(err, 0, "cannot open " + where.file);
    payload_member m;
    if (!payload_find(src, where.start, where.length, member, m, err))
        return false;
    string_sink sink;
    // The caller can lower the ceiling but not raise it above payload_member_max_bytes.
    if (!payload_unpack(src, m, std::min(limit, payload_member_max_bytes), sink, err))
        return false;
    out.swap(sink.out());
    return true;
}

} // namespace tv
