// The command file's form, the join record and the results a second start reports.
#include "shell/command_file.h"

#include "foundation/log.h"
#include "shell/join_socket.h"
#include "shell/ui_host.h"

#include <cerrno>
#include <cstring>

namespace tv {

namespace {

// The next line from pos, without its end; pos moves past the end (CR, LF or CR LF). nullopt when
// nothing is left or the line is too long.
std::optional<std::string_view> next_line(std::string_view text, size_t& pos, bool& too_long) {
    if (pos >= text.size())
        return std::nullopt;
    size_t end = text.find_first_of("\r\n", pos);
    size_t stop = end == std::string_view::npos ? text.size() : end;
    std::string_view line = text.substr(pos, stop - pos);
    if (line.size() > command_line_max) {
        too_long = true;
        return std::nullopt;
    }
    pos = stop;
    if (pos < text.size() && text[pos] == '\r')
        ++pos;
    if (pos < text.size() && text[pos] == '\n' && (pos == stop || text[pos - 1] == '\r'))
        ++pos;
    return line;
}

bool take_field(std::string_view line, std::string_view label, bytes& out) {
    if (line.substr(0, label.size()) != label)
        return false;
    out.assign(line.substr(label.size()));
    return true;
}

} // namespace

std::optional<join_command> parse_command_file(std::string_view text) {
    size_t pos = 0;
    bool too_long = false;
    std::optional<std::string_view> lines[3];
    for (auto& l : lines) {
        l = next_line(text, pos, too_long);
        if (!l || l->find('\0') != std::string_view::npos)
            return std::nullopt;
    }
    join_command c;
    if (*lines[0] != "Type: command/join" || !take_field(*lines[1], "Name: ", c.name) ||
        !take_field(*lines[2], "Pass: ", c.password))
        return std::nullopt;
    if (c.name.size() < name_min || c.name.size() > name_max || c.password.size() > password_max)
        return std::nullopt;
    return c;
}

std::string command_file_path(const std::string& command_line) {
    if (command_line.size() >= 2 && command_line.front() == '"' && command_line.back() == '"')
        return command_line.substr(1, command_line.size() - 2);
    return command_line;
}

bytes encode_join_record(const join_command& c) {
    bytes r;
    r += static_cast<char>(join_type);
    r += static_cast<char>(static_cast<uint8_t>(c.name.size()));
    r += c.name;
    r += static_cast<char>(static_cast<uint8_t>(c.password.size()));
    r += c.password;
    return r;
}

std::optional<join_command> decode_join_record(std::string_view r) {
    if (r.size() < 2 || static_cast<uint8_t>(r[0]) != join_type)
        return std::nullopt;
    size_t n = static_cast<uint8_t>(r[1]);
    if (n < name_min || n > name_max || r.size() < 3 + n)
        return std::nullopt;
    size_t p = static_cast<uint8_t>(r[2 + n]);
    if (r.size() != 3 + n + p)
        return std::nullopt;
    join_command c;
    c.name.assign(r.substr(2, n));
    c.password.assign(r.substr(3 + n, p));
    return c;
}

command_message message_of(uint32_t result) {
    switch (result) {
    case cmd_accepted:
        return {nullptr, nullptr};
    case cmd_not_running:
        return {"IDS_E_IPC_NOT_RUNNING",
                "Tervane is not running. Please start Tervane and try again."};
    case cmd_not_found:
        return {"IDS_E_IPC_NOT_FOUND", "Specified command file not found."};
    case cmd_syntax:
        return {"IDS_E_IPC_SYNTAX", "Invalid command file syntax."};
    case cmd_offline:
        return {"IDS_E_IPC_OFFLINE",
                "Tervane is offline. Please put Tervane online and try again."};
    default:
        return {"IDS_E_IPC_INTERNAL", "Internal error processing command file."};
    }
}

namespace {

// why: what keeps a file that is there from being read ("" when it is missing or was read).
uint32_t read_and_send(const std::string& command_line, const join_sender& send, std::string& why) {
    if (command_line.empty())
        return cmd_not_found;
    std::string text;
    // Three lines of at most 127 bytes and their ends fit well inside this; the rest of a larger
    // file is never needed.
    const std::string path = command_file_path(command_line);
    std::string fault;
    if (!read_file_head(path, 1024, text, fault)) {
        log_printf("file: cannot read [%s]: %s\n", path.c_str(), fault.c_str());
        if (fault != std::strerror(ENOENT))
            why = path + ": " + fault;
        return cmd_not_found;
    }
    std::optional<join_command> c = parse_command_file(text);
    if (!c)
        return cmd_syntax;
    log_printf("name: [%s]\n", c->name.c_str());
    // The password stays out of the log, which other people may be shown.
    log_printf("pass: [%zu bytes]\n", c->password.size());
    return send(*c);
}

} // namespace

uint32_t RunCommandFile(const std::string& command_line, ui_host& ui, const join_sender& send) {
    log_printf("file: [%s]\n", command_line.c_str());
    std::string why;
    uint32_t result = read_and_send(command_line, send, why);
    if (result != cmd_accepted) {
        command_message m = message_of(result);
        // A file that is there but cannot be read is not "not found": the message says why.
        ui.show_message(
            m.id, why.empty() ? m.text : "Specified command file cannot be read: " + why, true);
    }
    return result;
}

} // namespace tv
