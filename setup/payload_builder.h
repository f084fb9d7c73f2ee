// Building a payload archive: an image, the members read from files, the length, the marker and a
// tail, written as one new file. Used by the mkpayload program and by tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv {

// One member to pack: its name in the archive, the file it is read from and its method.
struct payload_input {
    std::string name;
    std::string path;
    uint8_t method = 1; // payload_stored or payload_deflated
};

// Writes out (an absolute path) as: image file (may be empty: none), the members in order, L, the
// marker, tail file (may be empty: none). Members are streamed and deflated at level 9. The file
// appears only when complete and checked (the marker found in it is this one); on any refusal
// nothing is written and error says why: a name that is not a plain file name of 1..255 bytes, a
// name given twice, an unknown method, a member above the size limit, a deflated member of more
// than 16 MiB or whose deflated bytes pass 8 MiB, a length that does not fit 32 bits, a tail of
// 8,170 bytes or more, an input that changes while it is read. When image, archive and tail
// together are shorter than the 8,192 bytes that the reader searches, zero bytes are put before
// the members.
bool build_payload(const std::string& out, const std::string& image,
                   const std::vector<payload_input>& members, const std::string& tail,
                   std::string& error);

// Reads a manifest: one member per line, "<name> <stored|deflate> <path>" (the path is the rest
// of the line; relative paths are taken from base_folder); blank lines and lines starting with
// '#' are skipped. False with the line number for a line that does not parse.
bool read_payload_manifest(const std::string& text, const std::string& base_folder,
                           std::vector<payload_input>& out, std::string& error);

} // namespace tv
