// The payload archive appended to the setup program: its layout, finding it at the end of a file,
// and taking one member out of it into a file or into memory. Members are streamed through small
// buffers, so memory stays bounded whatever their size.
//
// File layout: image | members (L bytes) | u32 LE L | "---vbund-eof-marker---" | tail (< 8,170
// bytes). The marker is the first match in the file's last 8,192 bytes. A member: u8 name length
// (1..255), name (UTF-8), u32 LE stored size S, u32 LE size U, u8 method (0 stored, 1 raw
// deflate), S bytes of data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tv {

inline constexpr std::string_view payload_marker = "---vbund-eof-marker---";
constexpr size_t payload_window_bytes = 8192;
constexpr size_t payload_last_marker_offset = payload_window_bytes - payload_marker.size();
constexpr uint8_t payload_stored = 0;
constexpr uint8_t payload_deflated = 1;
// The largest member (before compression) that is taken out; larger claims are refused.
constexpr uint64_t payload_member_max_bytes = uint64_t{1} << 30;
// A deflated member holds at most 8 MiB of data that inflate to at most 16 MiB; a record that
// claims more is refused by the readers and never written by the builder.
constexpr uint64_t payload_deflated_max_stored = uint64_t{8} << 20;
constexpr uint64_t payload_deflated_max_size = uint64_t{16} << 20;
// A member record's fixed bytes: name length, S, U and method.
constexpr uint64_t payload_record_fixed_bytes = 10;

// Where an archive lies: the file that holds it, the absolute offset of its first member and the
// members' byte length L. Kept in the installer state.
struct payload_location {
    std::string file;
    uint64_t start = 0;
    uint32_t length = 0;
};

// Why a read of the archive failed: the debug log's line code and a sentence for a person.
struct payload_error {
    int code = 0;
    std::string text;
};

// Read access at offsets to the bytes of a file that holds an archive (a file, or memory).
class payload_source {
public:
    virtual uint64_t size() const = 0;
    // Exactly n bytes at off, or false.
    virtual bool read_at(uint64_t off, char* buf, size_t n) const = 0;

protected:
    ~payload_source() = default;
};

// An archive held in memory (the caller keeps the bytes alive).
class payload_bytes final : public payload_source {
public:
    explicit payload_bytes(std::string_view data) : m_data(data) {}
    uint64_t size() const override { return m_data.size(); }
    bool read_at(uint64_t off, char* buf, size_t n) const override;

private:
    std::string_view m_data;
};

// Takes a member's bytes as they are produced; false stops the extraction.
class payload_sink {
public:
    virtual bool write(const char* data, size_t n) = 0;

protected:
    ~payload_sink() = default;
};

// A member record as found in the archive.
struct payload_member {
    std::string name;
    uint32_t stored_size = 0; // S
    uint32_t size = 0;        // U
    uint8_t method = 0;
    uint64_t data_offset = 0; // absolute offset of the S bytes
};

// Finds the marker and the length field; false with the reason when the source holds no archive.
bool payload_locate(const payload_source& src, uint64_t& start, uint32_t& length,
                    payload_error& err);

// Walks the members from start, never past start + length, and gives the first one of that name.
// Every record passed on the way must lie inside the archive.
bool payload_find(const payload_source& src, uint64_t start, uint32_t length,
                  std::string_view name, payload_member& out, payload_error& err);
// Every member record of the archive, in order; false when a record is damaged or the walk does
// not end exactly at the archive's end.
bool payload_list(const payload_source& src, uint64_t start, uint32_t length,
                  std::vector<payload_member>& out, payload_error& err);

// Streams a member's bytes into sink. Refused before anything reaches the sink: a method other
// than 0 or 1, a size above limit, a deflated member above the limits of one, a stored member
// whose U differs from S. Refused while
// streaming: data that inflates to more or fewer bytes than U, a deflate stream that does not end,
// or one that ends before its S bytes do.
bool payload_unpack(const payload_source& src, const payload_member& m, uint64_t limit,
                    payload_sink& sink, payload_error& err);

// A name a member may have when it is extracted into a folder: one plain file name.
bool payload_name_is_plain(std::string_view name);

// Finds the archive at the end of a file (the setup's own file).
bool locate_payload(const std::string& file, payload_location& out, payload_error& err);

// Every member record of a located archive (payload_list over its file).
bool list_payload(const payload_location& where, std::vector<payload_member>& out,
                  payload_error& err);

// Writes one member to disk. With to_folder the file is target + "/" + member name (the name must
// be a plain file name), otherwise target is the file's path. The file appears only complete: it
// is written beside the target under a temporary name, fsynced and renamed, so a failure leaves the
// old target (or none) in place. A symbolic link at the target or in any folder above it is never
// followed. mode: the file's permission bits. Each failure is logged ("error in line %d").
bool ExtractFile(const payload_location& where, std::string_view member, const std::string& target,
                 bool to_folder, unsigned mode = 0644, payload_error* err = nullptr);

// Reads one member whole into out; a member larger than limit is refused. Writes no log lines.
bool ExtractToMemory(const payload_location& where, std::string_view member, uint64_t limit,
                     std::string& out, payload_error* err = nullptr);

} // namespace tv
