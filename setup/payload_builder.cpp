// Building a payload archive.
#include "setup/payload_builder.h"

#include "setup/os/safe_fs.h"
#include "setup/payload.h"

#include <zlib.h>

#include <memory>
#include <set>

namespace tv {

namespace {

// Builds an archive file by streaming an image, the member records, the length, the marker and a
// tail into an atomic file that gets its final name only at commit. Inputs are checked first, then
// all pieces go through one output object whose byte count gives every later offset. Sizes known
// only after the data is out are written back into place, and a small result is padded before the
// length follows. Before committing, the reader's own search runs over the unfinished file and
// must find exactly this archive. The manifest parser prepares the member list but leaves checks
// of names and duplicates to the build.
constexpr size_t chunk_bytes = 65536;

// Keeps only the low 32 bits, lowest byte first, so 0x01020304 becomes 04 03 02 01. Callers must
// refuse larger values beforehand, as a cut length would misplace everything the reader derives
// from it.
void put_le32(char* p, uint64_t v) {
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<char>(v >> (8 * i));
}

// The output file and the number of bytes written to it.
struct output {
    // Writing to this member directly leaves size unchanged. That is right for patching earlier
    // bytes, but anything that extends the file that way must adjust size itself, as the padding
    // step does.
    os::atomic_file file;
    uint64_t size = 0;
    // Always at the end of what was written, whatever was rewritten before it.
    bool write(const char* p, size_t n) {
        if (!file.write_at(size, p, n))
            return false;
        size += n;
        return true;
    }
};

// Lets payload_locate search the output before it is committed. It keeps a reference, so the
// output must outlive it.
class source_file_view final : public payload_source {
public:
    explicit source_file_view(const output& o) : m_out(o) {}
    uint64_t size() const override { return m_out.size; }
    bool read_at(uint64_t off, char* buf, size_t n) const override {
        return m_out.file.read_at(off, buf, n);
    }

private:
    const output& m_out;
};

bool copy_whole(const std::string& path, output& out, uint64_t limit, std::string& error) {
    os::read_only_file in;
    if (!in.open(path)) {
        error = "cannot read " + path;
        return false;
    }
    // For the tail, the limit is the size measured before the build began, so a tail that has
    // grown since then is refused here.
    if (in.size() > limit) {
        error = path + " is " + std::to_string(in.size()) + " bytes, too large";
        return false;
    }
    auto buf = std::make_unique<char[]>(chunk_bytes);
    for (uint64_t off = 0; off < in.size();) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_bytes, in.size() - off));
        if (!in.read_at(off, buf.get(), n) || !out.write(buf.get(), n)) {
            error = "cannot copy " + path;
            return false;
        }
        off += n;
    }
    return true;
}

// Owns the zlib state. Copying is disabled because two owners would both release the same state.
class deflater {
public:
    deflater() {
        // The negative window bits ask for raw deflate with a 32 KiB window and no zlib header or
        // checksum, which is the form method 1 stands for.
        m_ok = deflateInit2(&m_z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
    }
    ~deflater() {
        if (m_ok)
            deflateEnd(&m_z);
    }
    deflater(const deflater&) = delete;
    deflater& operator=(const deflater&) = delete;
    bool ok() const { return m_ok; }
    z_stream& z() { return m_z; }

private:
    // Zeroing matters: deflateInit2 reads the allocator fields, and null there selects zlib's
    // default allocator.
    z_stream m_z{};
    bool m_ok = false;
};

// Writes one member record; its stored size is filled in once the data is out.
bool write_member(const payload_input& in, output& out, std::string& error) {
    os::read_only_file src;
    if (!src.open(in.path)) {
        error = "cannot read " + in.path + " (member \"" + in.name + "\")";
        return false;
    }
    const uint64_t size = src.size();
    // The first limit, 1 GiB, is the tighter one. The second keeps U within its four bytes should
    // that limit ever be raised.
    if (size > payload_member_max_bytes || size > 0xFFFFFFFFu) {
        error = "member \"" + in.name + "\" is " + std::to_string(size) +
                " bytes, more than the " + std::to_string(payload_member_max_bytes) +
                " an archive member may have";
        return false;
    }
    if (in.method == payload_deflated && size > payload_deflated_max_size) {
        error = "member \"" + in.name + "\" (" + in.path + ") is " + std::to_string(size) +
                " bytes, more than the " + std::to_string(payload_deflated_max_size) +
                " a deflated member may have";
        return false;
    }
    std::string head;
    // One byte is enough because build_payload has already refused names longer than 255 bytes.
    head += static_cast<char>(in.name.size());
    head += in.name;
    char fields[9];
    // S is unknown until the data has been written, so zero holds its place.
    put_le32(fields, 0);
    put_le32(fields + 4, size);
    fields[8] = static_cast<char>(in.method);
    head.append(fields, sizeof fields);
    // S follows the length byte and the name. With the record at 1000 and the name "a.txt", S lies
    // at 1006 and the data begins at 1015.
    const uint64_t stored_at = out.size + 1 + in.name.size();
    if (!out.write(head.data(), head.size())) {
        error = "cannot write the archive";
        return false;
    }
    const uint64_t data_at = out.size;
    auto buf = std::make_unique<char[]>(chunk_bytes);
    auto zbuf = std::make_unique<char[]>(chunk_bytes);
    deflater d;
    if (in.method == payload_deflated && !d.ok()) {
        error = "cannot start the deflater";
        return false;
    }
    // The end is tested inside the loop, so an empty member still makes one pass. A deflated one
    // needs that pass to emit a valid empty stream, while a stored one writes nothing.
    for (uint64_t off = 0;;) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(chunk_bytes, size - off));
        if (n > 0 && !src.read_at(off, buf.get(), n)) {
            error = in.path + " changed while it was read";
            return false;
        }
        off += n;
        if (in.method == payload_stored) {
            if (n > 0 && !out.write(buf.get(), n)) {
                error = "cannot write the archive";
                return false;
            }
            if (off == size)
                break;
            continue;
        }
        z_stream& z = d.z();
        z.next_in = reinterpret_cast<Bytef*>(buf.get());
        z.avail_in = static_cast<uInt>(n);
        // The chunk that reaches the end of the input also finishes the stream, so a member of
        // exactly 65,536 bytes is finished in its first pass.
        const int flush = off == size ? Z_FINISH : Z_NO_FLUSH;
        int rc;
        // A full output buffer may mean that more output is pending, so deflate runs again until
        // it leaves room. Only then is all input consumed and buf free to be refilled. The last
        // chunk must also reach Z_STREAM_END, or the stream would be cut short.
        do {
            z.next_out = reinterpret_cast<Bytef*>(zbuf.get());
            z.avail_out = static_cast<uInt>(chunk_bytes);
            rc = deflate(&z, flush);
            size_t got = chunk_bytes - z.avail_out;
            if (rc == Z_STREAM_ERROR || (got > 0 && !out.write(zbuf.get(), got))) {
                error = "cannot write the archive";
                return false;
            }
        } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
        if (flush == Z_FINISH)
            break;
    }
    // The file must not have grown meanwhile either.
    char probe;
    if (src.read_at(size, &probe, 1)) {
        error = in.path + " changed while it was read";
        return false;
    }
    const uint64_t stored = out.size - data_at;
    if (stored > 0xFFFFFFFFu) {
        error = "member \"" + in.name + "\" does not fit the archive";
        return false;
    }
    // The deflated size is known only now, after the bytes went out. Returning false keeps
    // build_payload from reaching the commit.
    if (in.method == payload_deflated && stored > payload_deflated_max_stored) {
        error = "member \"" + in.name + "\" (" + in.path + ") deflates to " +
                std::to_string(stored) + " bytes, more than the " +
                std::to_string(payload_deflated_max_stored) + " a deflated member may hold";
        return false;
    }
    char le[4];
    put_le32(le, stored);
    // Goes around output::write, which would append the four bytes and advance size.
    if (!out.file.write_at(stored_at, le, 4)) {
        error = "cannot write the archive";
        return false;
    }
    return true;
}

} // namespace

bool build_payload(const std::string& out_path, const std::string& image,
                   const std::vector<payload_input>& members, const std::string& tail,
                   std::string& error) {
    // Names are compared byte for byte. A lookup by name stops at the first match, so a second
    // member of that name could not be reached.
    std::set<std::string> names;
    for (const payload_input& m : members) {
        if (!payload_name_is_plain(m.name) || m.name.size() > 255) {
            error = "member name \"" + m.name + "\" is not a plain file name of 1 to 255 bytes";
            return false;
        }
        if (!names.insert(m.name).second) {
            error = "member \"" + m.name + "\" is given twice";
            return false;
        }
        if (m.method > payload_deflated) {
            error = "member \"" + m.name + "\" has the unknown method " +
                    std::to_string(m.method);
            return false;
        }
    }
    uint64_t tail_size = 0;
    if (!tail.empty()) {
        os::read_only_file f;
        if (!f.open(tail)) {
            error = "cannot read the tail " + tail;
            return false;
        }
        tail_size = f.size();
        // A tail of 8,169 bytes plus the 22-byte marker makes 8,191, so the whole marker still
        // lies inside the reader's window.
        if (tail_size >= payload_last_marker_offset) {
            error = "the tail is " + std::to_string(tail_size) + " bytes; it must be under " +
                    std::to_string(payload_last_marker_offset);
            return false;
        }
    }
    output out;
    if (!out.file.open(out_path)) {
        error = "cannot create a file beside " + out_path;
        return false;
    }
    if (!image.empty() && !copy_whole(image, out, UINT64_MAX, error))
        return false;
    const uint64_t start = out.size;
    for (const payload_input& m : members) {
        if (!write_member(m, out, error))
            return false;
        // Counts whole records, headers included, because L covers them too. Checking after each
        // member stops the build at the first one that passes 32 bits.
        if (out.size - start > 0xFFFFFFFFu) {
            error = "the members do not fit an archive (more than 4 GiB)";
            return false;
        }
    }
    uint64_t length = out.size - start;
    // A file shorter than the window cannot be found: zero bytes before the members fix that
    // (an archive that small is moved up behind them).
    const uint64_t total = out.size + 4 + payload_marker.size() + tail_size;
    // With a 100-byte image, 400 bytes of records and no tail, the total is 526. The pad is then
    // 7,666 and the members move from offset 100 to 7,766.
    if (total < payload_window_bytes) {
        const uint64_t pad = payload_window_bytes - total;
        // The old and new ranges overlap when the pad is shorter than the members, so they are
        // read whole before anything is overwritten. In this branch they are smaller than the
        // window, which keeps the buffer small.
        std::string members_bytes(static_cast<size_t>(length), '\0');
        if (length > 0 && !out.file.read_at(start, members_bytes.data(), members_bytes.size())) {
            error = "cannot write the archive";
            return false;
        }
        std::string zeros(static_cast<size_t>(pad), '\0');
        if (!out.file.write_at(start, zeros.data(), zeros.size()) ||
            !out.file.write_at(start + pad, members_bytes.data(), members_bytes.size())) {
            error = "cannot write the archive";
            return false;
        }
        // Both writes bypassed output::write, so the end is moved by hand. Otherwise the length
        // and marker would land inside the moved members.
        out.size += pad;
    }
    // Computed after the padding, since start no longer points at the first member once they have
    // moved.
    const uint64_t members_at = out.size - length;
    char le[4];
    put_le32(le, length);
    if (!out.write(le, 4) || !out.write(payload_marker.data(), payload_marker.size())) {
        error = "cannot write the archive";
        return false;
    }
    if (!tail.empty() && !copy_whole(tail, out, tail_size, error))
        return false;
    // The reader takes the first marker of the window: member data must not hold one before ours.
    uint64_t found_start = 0;
    uint32_t found_length = 0;
    payload_error perr;
    source_file_view view(out);
    // Comparing the start and length as well as the result catches an earlier marker that happens
    // to give a plausible archive. This must come before the commit, while the target is still
    // untouched.
    if (!payload_locate(view, found_start, found_length, perr) || found_start != members_at ||
        found_length != length) {
        error = "the archive cannot be found in the written file (a member or the tail holds "
                "the marker text within the last 8192 bytes)";
        return false;
    }
    if (!out.file.commit(0644)) {
        error = "cannot complete " + out_path;
        return false;
    }
    return true;
}

bool read_payload_manifest(const std::string& text, const std::string& base_folder,
                           std::vector<payload_input>& out, std::string& error) {
    // Earlier contents are dropped. After a failure, out holds the entries parsed before the bad
    // line.
    out.clear();
    size_t pos = 0;
    for (int line_no = 1; pos < text.size(); ++line_no) {
        size_t eol = text.find('\n', pos);
        std::string line = text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos);
        pos = eol == std::string::npos ? text.size() : eol + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        // Only the first two spaces separate fields, so a path may contain spaces but a name may
        // not. In "a.txt deflate my dir/a.txt" they are at 5 and 13, and the path is "my
        // dir/a.txt". A doubled space after the name gives an empty method, which is refused.
        size_t a = line.find(' ');
        size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
        // Also guarantees a path of at least one character, which the look at its first character
        // below relies on.
        if (b == std::string::npos || b + 1 >= line.size()) {
            error = "manifest line " + std::to_string(line_no) +
                    ": expected \"<name> <stored|deflate> <path>\"";
            return false;
        }
        payload_input in;
        in.name = line.substr(0, a);
        std::string method = line.substr(a + 1, b - a - 1);
        if (method == "stored")
            in.method = payload_stored;
        else if (method == "deflate")
            in.method = payload_deflated;
        else {
            error = "manifest line " + std::to_string(line_no) + ": unknown method \"" + method +
                    "\"";
            return false;
        }
        in.path = line.substr(b + 1);
        if (in.path[0] != '/')
            in.path = base_folder + "/" + in.path;
        out.push_back(std::move(in));
    }
    return true;
}

} // namespace tv
