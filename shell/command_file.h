// Command files: a small text file that asks the running client to join a network. A start of the
// program with the file as its only argument reads it, hands the join request to the running user
// interface over the per-user socket and shows the outcome.
#pragma once

#include "foundation/bytes.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tv {

class ui_host;

// A join request as the file gives it and as it travels.
struct join_command {
    bytes name;     // 4 to 64 bytes
    bytes password; // at most 127 bytes, may be empty
    bool operator==(const join_command&) const = default;
};

// Results of a hand-over (also the receiver's answers).
enum command_result : uint32_t {
    cmd_not_running = 0, // no running instance answered within the deadline
    cmd_accepted = 1,
    cmd_internal = 2,  // the hand-over could not be set up, or an answer not listed here
    cmd_not_found = 3, // empty command line, or the file cannot be opened
    cmd_syntax = 4,    // the file (or the record) does not have the required form
    cmd_offline = 5,   // the running instance is not logged in
};

constexpr size_t command_line_max = 127; // bytes of a line, without its end
constexpr size_t name_min = 4, name_max = 64, password_max = 127;
constexpr uint8_t join_type = 7;
constexpr uint64_t join_deadline_ms = 1000; // the sender's wait for an answer

// The three lines "Type: command/join", "Name: <name>", "Pass: <password>", ended by CR, LF or
// CR LF (the last line may lack its end; further lines are ignored). Bytes are taken as they are.
// nullopt for any other form, a line over command_line_max bytes, a NUL byte in one of the lines,
// or a name or password out of its bounds.
std::optional<join_command> parse_command_file(std::string_view text);

// The file's path in the command line: a text that begins and ends with a double quote loses both.
std::string command_file_path(const std::string& command_line);

// The record: type 7, name length, name, password length, password (no terminating zeros).
bytes encode_join_record(const join_command& c);
// nullopt unless the type is 7, the name has 4 to 64 bytes and the record ends with the password.
std::optional<join_command> decode_join_record(std::string_view record);

// The message a result shows (text id and built-in text); nullptr id for an accepted request.
struct command_message {
    const char* id;
    const char* text;
};
command_message message_of(uint32_t result);

// Reads the command file, hands the request over with send, and shows the result through ui unless
// the request was accepted. Returns the result.
using join_sender = std::function<uint32_t(const join_command&)>;
uint32_t RunCommandFile(const std::string& command_line, ui_host& ui, const join_sender& send);

} // namespace tv
