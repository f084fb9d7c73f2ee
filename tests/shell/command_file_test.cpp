// Command files: the file's form, the join record, the path in the command line, and what a second
// start shows for each result.
#include "shell/command_file.h"

#include "shell/ui_host.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>

namespace tv::test {
namespace {

// Follows a join request from the text of a command file to the message a user sees.
// parse_command_file turns the text into a join_command, encode_join_record and decode_join_record
// carry that to the running application and back as bytes, and RunCommandFile ties path, parsing,
// sending and message together. The last two tests put a recording_ui and a lambda in the place of
// the window and the running application, so no second process is needed. hex makes a record
// comparable with a readable string.
std::string hex(const bytes& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    // The byte has to be unsigned: a plain char may be negative from 0x80 up, and the shift would
    // then give a negative index. For example, 0x70 gives 7 and then 0.
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// It has no line end, so that a row can add the end it wants to test, or put a blank or a NUL
// directly behind the type.
const std::string type_line = "Type: command/join";

// The parser reads three lines in a fixed order, compares the keys exactly and trims nothing. A
// name has 4 to 64 bytes and a password may be empty. Lengths count bytes, not characters: the
// name with two accented letters has three characters but five bytes, so it passes the minimum of
// 4.
TEST(command_file_test, the_three_lines_give_name_and_password_or_nothing) {
    // The lengths sit on both sides of a limit. "Pass: " takes 6 bytes, so 121 more make a line of
    // 127, which is accepted, and 122 make 128, which is refused. A name line with 64 bytes of
    // name has just 70, so there the limit on the name is met first.
    const std::string n64(64, 'n'), n65(65, 'n'), p121(121, 'p'), p122(122, 'p');
    struct row {
        const char* what;
        std::string text;
        bool ok;
        bytes name, password;
    } rows[] = {
        {"LF ends", type_line + "\nName: abcd\nPass: secret\n", true, "abcd", "secret"},
        {"CR LF ends", type_line + "\r\nName: abcd\r\nPass: secret\r\n", true, "abcd", "secret"},
        {"CR ends", type_line + "\rName: abcd\rPass: secret\r", true, "abcd", "secret"},
        {"mixed ends", type_line + "\r\nName: abcd\rPass: secret\n", true, "abcd", "secret"},
        {"last line without an end", type_line + "\nName: abcd\nPass: x", true, "abcd", "x"},
        {"empty password", type_line + "\nName: abcd\nPass: \n", true, "abcd", ""},
        {"empty password, no end", type_line + "\nName: abcd\nPass: ", true, "abcd", ""},
        {"further lines ignored",
         type_line + "\nName: abcd\nPass: x\nanything\n" + std::string(500, 'z'), true, "abcd",
         "x"},
        {"name of 4", type_line + "\nName: abcd\nPass: \n", true, "abcd", ""},
        {"name of 64", type_line + "\nName: " + n64 + "\nPass: \n", true, n64, ""},
        {"name of 3", type_line + "\nName: abc\nPass: \n", false, "", ""},
        {"name of 65", type_line + "\nName: " + n65 + "\nPass: \n", false, "", ""},
        {"blanks kept in the name", type_line + "\nName: ab cd \nPass: \n", true, "ab cd ", ""},
        {"blanks kept in the password", type_line + "\nName: abcd\nPass:  x \n", true, "abcd",
         " x "},
        {"bytes taken as they are", type_line + "\nName: \xC3\xA9t\xC3\xA9\nPass: \xFF\n", true,
         "\xC3\xA9t\xC3\xA9", "\xFF"},
        {"longest password line (127 bytes)", type_line + "\nName: abcd\nPass: " + p121 + "\n",
         true, "abcd", p121},
        {"password line of 128 bytes", type_line + "\nName: abcd\nPass: " + p122 + "\n", false, "",
         ""},
        {"long type line", type_line + std::string(200, ' ') + "\nName: abcd\nPass: \n", false, "",
         ""},
        {"trailing blank after the type", type_line + " \nName: abcd\nPass: \n", false, "", ""},
        {"leading blank before the type", " " + type_line + "\nName: abcd\nPass: \n", false, "",
         ""},
        {"type in other case", "Type: Command/Join\nName: abcd\nPass: \n", false, "", ""},
        {"no blank after the colon", type_line + "\nName:abcd\nPass: \n", false, "", ""},
        {"lines in another order", type_line + "\nPass: \nName: abcd\n", false, "", ""},
        {"no password line", type_line + "\nName: abcd\n", false, "", ""},
        {"empty line between", type_line + "\n\nName: abcd\nPass: \n", false, "", ""},
        {"empty file", "", false, "", ""},
        {"NUL in the name", type_line + "\nName: ab" + std::string(1, '\0') + "cd\nPass: \n", false,
         "", ""},
        {"NUL behind the type", type_line + std::string(1, '\0') + "\nName: abcd\nPass: \n", false,
         "", ""},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        std::optional<join_command> c = parse_command_file(r.text);
        // An ASSERT, because the optional is dereferenced below when the row expects a result. For
        // refused rows, name and password are placeholders that are not compared.
        ASSERT_EQ(c.has_value(), r.ok);
        if (r.ok) {
            EXPECT_EQ(c->name, r.name);
            EXPECT_EQ(c->password, r.password);
        }
    }
}

// A record is the type byte 07, the name's length, the name, the password's length and the
// password, with no terminators. "abcd" with "pw" becomes 07 04 61626364 02 7077. An empty
// password leaves its length byte 00 as the last byte.
TEST(command_file_test, the_join_record_has_its_lengths_in_front_and_no_zeros) {
    struct row {
        join_command c;
        const char* bytes_hex;
    } rows[] = {
        {{"abcd", ""},
         "070461626364"
         "00"},
        {{"abcd", "pw"},
         "070461626364"
         "02"
         "7077"},
        {{std::string(64, 'n'), std::string(127, 'p')},
         nullptr}, // lengths 0x40 and 0x7f, checked below
    };
    EXPECT_EQ(hex(encode_join_record(rows[0].c)), rows[0].bytes_hex);
    EXPECT_EQ(hex(encode_join_record(rows[1].c)), rows[1].bytes_hex);
    bytes big = encode_join_record(rows[2].c);
    // Three bytes are not text: the type and the two lengths. With 64 and 127 bytes of text the
    // record has 194.
    ASSERT_EQ(big.size(), 3u + 64 + 127);
    EXPECT_EQ(static_cast<uint8_t>(big[1]), 64);
    // The name starts at index 2 and takes 64 bytes, so the password's length is at index 66. A
    // record can carry a password of 127 bytes, more than the 121 that fit in a command file's
    // line.
    EXPECT_EQ(static_cast<uint8_t>(big[2 + 64]), 127);
    for (const auto& r : rows)
        EXPECT_EQ(decode_join_record(encode_join_record(r.c)), r.c);
}

// Decoding needs the lengths to account for the record exactly. A length of 8 with 4 bytes left is
// refused, and so is a single byte behind a complete password. The name's limits of 4 and 64 are
// checked here as well, so a record is not accepted just because its lengths add up.
TEST(command_file_test, a_record_of_another_form_is_refused) {
    // Records with a zero byte inside are built with an explicit size, since a plain literal would
    // end at the first zero. The literals are split after a hex escape because the escape would
    // otherwise take in the letters a to f that follow, as in \x04 before abcd.
    struct row {
        const char* what;
        bytes record;
    } rows[] = {
        {"empty", ""},
        {"type only", "\x07"},
        {"another type", bytes("\x06\x04"
                               "abcd\x00",
                               7)},
        {"name of 3", bytes("\x07\x03"
                            "abc\x00",
                            6)},
        {"name of 65", "\x07\x41" + std::string(65, 'n') + std::string(1, '\0')},
        {"name runs short", "\x07\x08"
                            "abcd"},
        {"no password length", "\x07\x04"
                               "abcd"},
        {"password runs short", "\x07\x04"
                                "abcd\x05"
                                "ab"},
        {"a byte left over", bytes("\x07\x04"
                                   "abcd\x00!",
                                   8)},
    };
    for (const auto& r : rows)
        EXPECT_FALSE(decode_join_record(r.record).has_value()) << r.what;
}

// Quotes come off only as a pair, one at each end. A lone quote is both the first and the last
// character but no pair, so it stays, while two quotes give an empty path. A path with a quote at
// one end is passed on unchanged.
TEST(command_file_test, quotes_around_the_whole_path_are_taken_off) {
    struct row {
        const char* line;
        const char* path;
    } rows[] = {
        {"/tmp/a.tervane", "/tmp/a.tervane"},
        {"\"/tmp/a b.tervane\"", "/tmp/a b.tervane"},
        {"\"/tmp/a.tervane", "\"/tmp/a.tervane"},
        {"/tmp/a.tervane\"", "/tmp/a.tervane\""},
        {"\"", "\""},
        {"\"\"", ""},
    };
    for (const auto& r : rows)
        EXPECT_EQ(command_file_path(r.line), r.path) << r.line;
}

// Keeps what RunCommandFile asks to be shown. The other calls do nothing, and load_ui_texts
// reports success.
class recording_ui final : public ui_host {
public:
    std::vector<std::string> shown, texts;
    void start_splash() override {}
    void stop_splash() override {}
    // Both lists grow together, so an index means the same message in each. The error flag is
    // folded into the id's string, which lets one comparison cover both.
    void show_message(const char* id, const std::string& text, bool error) override {
        shown.push_back(std::string(id) + (error ? " error" : ""));
        texts.push_back(text);
    }
    bool load_ui_texts(const std::string&) override { return true; }
    void run_main_window(ShellState&) override {}
    void restore_main_window() override {}
};

TEST(command_file_test, each_result_shows_its_message_and_an_accepted_request_shows_none) {
    temp_root root;
    std::string good = root.root() + "/join.tervane";
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // on disk before it is read.
    std::ofstream(good) << type_line << "\r\nName: lan-party\r\nPass: pw\r\n";
    std::string bad = root.root() + "/bad.tervane";
    // The blank behind the type is the one thing wrong with this file. It can be read, so the
    // result is a syntax error and not "not found".
    std::ofstream(bad) << "Type: command/join \nName: lan-party\nPass: pw\n";
    std::string fifo = root.root() + "/fifo";
    // Opening a FIFO for reading normally blocks until a writer comes, so a start that simply
    // opened its path would hang this test.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // Where sent is false, the run ends before the request goes out, and the row's answer plays no
    // part in the result. Where it is true, the answer is returned unchanged, even 9, which has no
    // message of its own and is shown as IDS_E_IPC_INTERNAL.
    struct row {
        const char* what;
        std::string line;
        uint32_t answer; // what the running instance answers
        uint32_t result;
        const char* shown; // nullptr: nothing
        bool sent;
    } rows[] = {
        {"accepted", good, cmd_accepted, cmd_accepted, nullptr, true},
        {"in quotes", "\"" + good + "\"", cmd_accepted, cmd_accepted, nullptr, true},
        {"offline", good, cmd_offline, cmd_offline, "IDS_E_IPC_OFFLINE error", true},
        {"nobody answered", good, cmd_not_running, cmd_not_running, "IDS_E_IPC_NOT_RUNNING error",
         true},
        {"the receiver found it malformed", good, cmd_syntax, cmd_syntax, "IDS_E_IPC_SYNTAX error",
         true},
        {"an answer of no meaning", good, 9, 9, "IDS_E_IPC_INTERNAL error", true},
        {"internal", good, cmd_internal, cmd_internal, "IDS_E_IPC_INTERNAL error", true},
        {"empty command line", "", 1, cmd_not_found, "IDS_E_IPC_NOT_FOUND error", false},
        {"missing file", root.root() + "/none", 1, cmd_not_found, "IDS_E_IPC_NOT_FOUND error",
         false},
        {"a folder", root.root(), 1, cmd_not_found, "IDS_E_IPC_NOT_FOUND error", false},
        // Nobody writes to it: reading it would wait for ever.
        {"a FIFO", fifo, 1, cmd_not_found, "IDS_E_IPC_NOT_FOUND error", false},
        {"wrong form", bad, 1, cmd_syntax, "IDS_E_IPC_SYNTAX error", false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        recording_ui ui;
        std::vector<join_command> sent;
        // Stands in for sending to the running application: it keeps the request and gives the
        // row's answer.
        uint32_t result = RunCommandFile(r.line, ui, [&](const join_command& c) {
            sent.push_back(c);
            return r.answer;
        });
        EXPECT_EQ(result, r.result);
        // The lists are compared whole, so a second message or an unexpected one fails the row
        // too.
        EXPECT_EQ(ui.shown,
                  r.shown ? std::vector<std::string>{r.shown} : std::vector<std::string>{});
        // Nothing may be sent for a file that was not read and parsed, and a good one is sent
        // exactly once. The ASSERT also guards the index below.
        ASSERT_EQ(sent.size(), r.sent ? 1u : 0u);
        if (r.sent) {
            EXPECT_EQ(sent[0], (join_command{"lan-party", "pw"}));
        }
    }
}

// A file that is missing is "not found"; one that is there but is no regular file, or cannot be
// read, is named with the reason, and a FIFO is not waited on.
TEST(command_file_test, a_file_that_cannot_be_read_is_named_with_the_reason) {
    temp_root root;
    std::string fifo = root.root() + "/fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::string folder = root.root() + "/folder.tervane";
    std::filesystem::create_directory(folder);
    // The last row uses the FIFO as if it were a folder. The system reports that as "Not a
    // directory" and not as a missing file, so the reason is shown. The result code is the same in
    // all four rows, and just the text tells them apart.
    struct row {
        const char* what;
        std::string path;
        std::string text;
    } rows[] = {
        {"missing", root.root() + "/none", "Specified command file not found."},
        {"a FIFO", fifo, "Specified command file cannot be read: " + fifo + ": not a regular file"},
        {"a folder", folder,
         "Specified command file cannot be read: " + folder + ": not a regular file"},
        {"below a file", fifo + "/x",
         "Specified command file cannot be read: " + fifo + "/x: Not a directory"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        recording_ui ui;
        // The lambda would accept any request, so the result cmd_not_found can only come from the
        // failed read.
        EXPECT_EQ(RunCommandFile(r.path, ui, [](const join_command&) { return cmd_accepted; }),
                  cmd_not_found);
        EXPECT_EQ(ui.texts, std::vector<std::string>{r.text});
    }
}

} // namespace
} // namespace tv::test
