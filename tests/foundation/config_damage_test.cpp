// Damaged, foreign and misplaced configuration files: what the load keeps, what it refuses, and
// what it says about them.
#include "tests/foundation/config_fixture.h"

#include "foundation/log.h"
#include "tests/support/child_process.h"

#include <functional>
#include <optional>

namespace tv::test {
namespace {

namespace fs = std::filesystem;

// Every byte value twice: line feeds, NULs, blanks and bytes that are no UTF-8, as in an image or
// an archive copied over the file.
std::string binary_blob() {
    std::string b;
    // The counter is an int because a char could not reach the end value 256. The result is 512
    // bytes with a NUL at offset 0 and the first line feed at offset 10, so code that treated it
    // as a C string would see it as empty.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 256; ++i)
            b += static_cast<char>(i);
    return b;
}

// Sends the debug log to a file while it lives: a whole load writes more lines than the history
// ring keeps.
class log_capture {
public:
    // The former target is fetched in the initialiser list, before the body switches the log over.
    // The file is emptied first so that lines left by an earlier capture on the same path cannot
    // satisfy has(). The body uses m_path because path has been moved from.
    explicit log_capture(std::string path) : m_path(std::move(path)), m_before(log_file()) {
        write_text(m_path, "");
        log_set_file(m_path);
    }
    // Puts the former target back even when an ASSERT leaves the test early; otherwise later tests
    // would go on logging into this one's folder.
    ~log_capture() { log_set_file(m_before); }
    // A copy would restore the former log target when it dies, while the first object still
    // expects to capture.
    log_capture(const log_capture&) = delete;
    log_capture& operator=(const log_capture&) = delete;
    // Reads the file anew at each call, so a check sees what was logged up to that moment.
    std::string text() const { return read_text(m_path); }
    bool has(const std::string& s) const { return text().find(s) != std::string::npos; }

private:
    std::string m_path;
    std::string m_before;
};

class config_damage : public config_fixture {
protected:
    // A client that has an identity and its key pair.
    void write_enrolled() {
        write_text(at("client.id"), "Identity 0a000001\n");
        write_text(at("client.pub"), make_public_record(1));
        write_text(at("client.pri"), make_private_record(1));
    }
    // Gives each row of a table a fresh folder within one test. Call it before creating a
    // log_capture or writing files, since both live under the folder it renews.
    void reset() {
        TearDown();
        SetUp();
    }
    // Lies directly in root and not in the configuration folder, so rows that remove that folder
    // or put a file in its place leave the log alone.
    std::string log_path() const { return root + "/test.log"; }
};

// The rows share a complete key pair and no identity; they differ in how the main file fails to
// give one.
struct reuse_case {
    const char* what;
    const char* settings; // the main file's text; null: no main file
};

TEST_F(config_damage, a_key_pair_without_an_identity_is_used_for_the_enrolment_and_kept) {
    const reuse_case cases[] = {
        {"no settings file", nullptr},
        {"an empty settings file", ""},
        {"a settings file without an identity", "Nickname n\n"},
    };
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.what);
        reset();
        // Null leaves the file out, while "" creates it with no bytes; the load meets these as two
        // different situations.
        if (rc.settings != nullptr)
            write_text(at("tervane.ini"), rc.settings);
        write_text(at("client.pub"), make_public_record(1));
        write_text(at("client.pri"), make_private_record(1));
        auto c = load();
        // The counter of the key source stays at zero: the pair on disk was taken and none was
        // generated.
        EXPECT_EQ(keys.calls, 0);
        EXPECT_EQ(c->own_public_key, make_public_record(1));
        EXPECT_EQ(c->own_private_key, make_private_record(1));
        // The enrolment gives the identity; the save that follows keeps the files as they were.
        c->identity = 0x05000007;
        ASSERT_TRUE(c->save());
        EXPECT_EQ(read_text(at("client.pub")), make_public_record(1));
        EXPECT_EQ(read_text(at("client.pri")), make_private_record(1));
        // A kept copy here would mean that the save took the pair for a replaced one and moved it
        // aside.
        EXPECT_FALSE(exists(at("client.pri.old-1")));
        EXPECT_EQ(load()->own_private_key, make_private_record(1));
    }
}

// The optional separates a half that is absent from one that is present but empty; the log gives
// them different reasons, "is missing" and "is empty".
struct broken_pair_case {
    const char* what;
    std::optional<std::string> pub; // file contents; none: no file
    std::optional<std::string> pri;
    const char* reason; // in the log line
};

TEST_F(config_damage, a_broken_key_pair_without_an_identity_is_kept_beside_the_new_one) {
    const std::string pub1 = make_public_record(1), pri1 = make_private_record(1);
    const broken_pair_case cases[] = {
        {"halves of different keys", pub1, make_private_record(2), "halves of different keys"},
        {"a cut private key", pub1, pri1.substr(0, 60), "client.pri does not hold"},
        {"an empty private key", pub1, "", "client.pri is empty"},
        {"a public key of text", "-----BEGIN PUBLIC KEY-----\n", pri1, "client.pub does not hold"},
        {"a public key alone", pub1, std::nullopt, "client.pri is missing"},
        {"a private key alone", std::nullopt, pri1, "client.pub is missing"},
    };
    for (const auto& bc : cases) {
        SCOPED_TRACE(bc.what);
        reset();
        // Created after reset(), which renews the folder holding the log, and before load(), whose
        // lines the row checks.
        log_capture log(log_path());
        if (bc.pub)
            write_text(at("client.pub"), *bc.pub);
        if (bc.pri)
            write_text(at("client.pri"), *bc.pri);
        auto c = load();
        // One call to the key source: the broken pair was given up and a single new one made in
        // its place.
        EXPECT_EQ(keys.calls, 1);
        EXPECT_TRUE(log.has(bc.reason)) << log.text();
        // A save writes the key files only once there is an identity, so one is set before the new
        // pair is looked for on disk.
        c->identity = 0x05000007;
        ASSERT_TRUE(c->save());
        // The new pair is in place, the old bytes beside it.
        EXPECT_EQ(read_text(at("client.pub")), c->own_public_key);
        EXPECT_EQ(read_text(at("client.pri")), c->own_private_key);
        // Only a half that existed can be kept. For "a public key alone" client.pub.old-1 must be
        // there and client.pri.old-1 must not.
        EXPECT_EQ(exists(at("client.pub.old-1")), bc.pub.has_value());
        EXPECT_EQ(exists(at("client.pri.old-1")), bc.pri.has_value());
        if (bc.pub) {
            EXPECT_EQ(read_text(at("client.pub.old-1")), *bc.pub);
        }
        if (bc.pri) {
            EXPECT_EQ(read_text(at("client.pri.old-1")), *bc.pri);
            EXPECT_TRUE(
                log.has("[" + at("client.pri") + "] kept as [" + at("client.pri.old-1") + "]"))
                << log.text();
        }
    }
}

TEST_F(config_damage, key_files_kept_earlier_are_never_replaced) {
    write_text(at("client.pri.old-1"), "first");
    write_text(at("client.pub.old-2"), "second");
    write_text(at("client.pub"), make_public_record(1));
    write_text(at("client.pri"), make_private_record(2));
    // No save follows: the load itself has moved the mismatched halves aside by the time the
    // checks run. Number 1 is taken for client.pri and number 2 for client.pub, so the pair goes
    // to 3.
    auto c = load();
    EXPECT_EQ(read_text(at("client.pri.old-1")), "first");
    EXPECT_EQ(read_text(at("client.pub.old-2")), "second");
    // Both halves go under the one number that is free for both.
    EXPECT_EQ(read_text(at("client.pub.old-3")), make_public_record(1));
    EXPECT_EQ(read_text(at("client.pri.old-3")), make_private_record(2));
}

// The content is a std::string because several rows hold NUL bytes, at which a C string would end.
struct bad_file_case {
    const char* what;
    const char* file; // in the configuration folder
    std::string content;
    const char* reason; // logged with the file's name
};

TEST_F(config_damage, a_bad_file_that_saves_rewrite_is_kept_under_another_name) {
    // The size limit is 16 << 20, or 16777216 bytes, and the oversized rows are one byte above it.
    // The rows of 5 MB and 3 MB stay below it, so they are refused for what they hold and not for
    // their size.
    const bad_file_case cases[] = {
        {"a binary main file", "tervane.ini", binary_blob(), "holds no settings"},
        {"a main file of other text", "tervane.ini", "<html>\n<body>Hello</body>\n</html>\n",
         "holds no settings"},
        {"a main file with a bad value", "tervane.ini", "Nickname kept\nSrvPort abc\nUpnp 0\n",
         "bad value for SrvPort"},
        {"an oversized main file", "tervane.ini", std::string((16 << 20) + 1, '#'),
         "is larger than"},
        {"a binary old main file", "tervane-old.ini", binary_blob(), "holds no settings"},
        {"a binary identity file", "client.id", binary_blob(), "holds no settings"},
        {"oversized peer records", "peers.ini", std::string((16 << 20) + 1, '0'), "is larger than"},
        // Lines beyond the reader's limit, and nothing else.
        {"a main file of 5 MB of NULs", "tervane.ini", std::string(5 << 20, '\0'),
         "holds no settings"},
        {"a peers file of one line of 3 MB", "peers.ini", std::string(3 << 20, 'x'),
         "holds no peer records"},
        {"a peers file of other text", "peers.ini", "<html>\n</html>\n", "holds no peer records"},
    };
    for (const auto& bc : cases) {
        SCOPED_TRACE(bc.what);
        reset();
        log_capture log(log_path());
        // The enrolled files come first so that the bad file can replace one of them, as in the
        // row for client.id.
        write_enrolled();
        write_text(at(bc.file), bc.content);
        auto c = load();
        EXPECT_TRUE(log.has("[" + at(bc.file) + "] " + bc.reason)) << log.text();
        EXPECT_TRUE(log.has("[" + at(bc.file) + "] kept as [" + at(bc.file) + ".bad-1]"))
            << log.text();
        // Has the save write peers.ini too; the rows about peer records need it replaced.
        c->peers_changed = true;
        ASSERT_TRUE(c->save());
        EXPECT_EQ(read_text(at(std::string(bc.file) + ".bad-1")), bc.content);
        // The files written in place are whole again.
        auto again = load();
        EXPECT_EQ(again->own_private_key, make_private_record(1));
        // A second kept copy would show that this load found a damaged file in place again.
        EXPECT_FALSE(exists(at(std::string(bc.file) + ".bad-2")));
    }
}

TEST_F(config_damage, a_bad_override_file_is_ignored_with_a_line_saying_why) {
    log_capture log(log_path());
    write_text(at("tervane-override.ini"), binary_blob());
    auto c = load();
    // The value a load leaves when no override sets TapQueueSize; nothing was picked out of the
    // binary file.
    EXPECT_EQ(c->tap_queue_size, 64u);
    EXPECT_TRUE(log.has("[" + at("tervane-override.ini") + "] holds no settings, ignored"))
        << log.text();
    // This program never writes it: it stays as the user left it.
    EXPECT_EQ(read_text(at("tervane-override.ini")), binary_blob());
    EXPECT_FALSE(exists(at("tervane-override.ini.bad-1")));
}

TEST_F(config_damage, lines_without_a_setting_are_counted_in_the_log) {
    log_capture log(log_path());
    write_text(at("tervane-override.ini"), "# mine\nNickname x\nTapQueueSise 128\n\nfoo\n");
    auto c = load();
    EXPECT_EQ(c->nickname, "x");
    EXPECT_TRUE(log.has("[" + at("tervane-override.ini") +
                        "] 2 line(s) without a setting skipped, the first is line 3"))
        << log.text();
    // Every line a save writes is a setting, also those of empty texts.
    c->identity = 0x05000001;
    c->status.clear();
    c->custom_status.clear();
    ASSERT_TRUE(c->save());
    // Pins the form of an empty text: the key padded to 21 columns and nothing after it. If the
    // save left such a line out, the check below would prove nothing.
    ASSERT_NE(read_text(at("tervane.ini")).find("Status               \n"), std::string::npos);
    load();
    // The text sought ends with a blank after the bracket, so it finds any remark that follows the
    // file's name, such as a count of skipped lines.
    EXPECT_FALSE(log.has("[" + at("tervane.ini") + "] ")) << log.text();
}

// Faults that end the load, unlike those where a bad file is set aside and the load goes on.
struct fatal_case {
    const char* what;
    // Makes the fault in an enrolled folder; returns the file the error must name.
    std::function<std::string(config_damage&)> prepare;
    const char* reason;
};

// A folder where a file belongs: nothing can read it, and no save can replace it.
std::string folder_at(const std::string& path) {
    // Fails if a file already has this name, so rows that use a file of the enrolled folder remove
    // it first. Missing parent folders are made as well.
    fs::create_directories(path);
    return path;
}

TEST_F(config_damage, a_file_that_cannot_be_read_stops_the_load_naming_it_and_why) {
    // "Not a directory" and "Is a directory" are the system's own texts for ENOTDIR and EISDIR;
    // the other reasons are the program's words.
    const fatal_case cases[] = {
        {"the configuration folder is a file",
         [](config_damage& f) {
             fs::remove_all(f.etc);
             write_text(f.etc, "not a folder");
             return f.etc;
         },
         "Not a directory"},
        {"the configuration folder is below a file",
         [](config_damage& f) {
             // The folder lies somewhere below root/etc, so the fault is in a parent, yet the
             // error must name the configuration folder itself.
             fs::remove_all(f.root + "/etc");
             write_text(f.root + "/etc", "not a folder");
             return f.etc;
         },
         "Not a directory"},
        {"the main file is a folder",
         [](config_damage& f) { return folder_at(f.at("tervane.ini")); }, "Is a directory"},
        {"the old main file is a folder",
         [](config_damage& f) { return folder_at(f.at("tervane-old.ini")); }, "Is a directory"},
        {"the identity file is a folder",
         [](config_damage& f) {
             fs::remove(f.at("client.id"));
             return folder_at(f.at("client.id"));
         },
         "Is a directory"},
        {"the override file is a folder",
         [](config_damage& f) { return folder_at(f.at("tervane-override.ini")); },
         "Is a directory"},
        {"the private key is a folder",
         [](config_damage& f) {
             fs::remove(f.at("client.pri"));
             return folder_at(f.at("client.pri"));
         },
         "Is a directory"},
        {"the private key is a folder, no identity",
         [](config_damage& f) {
             // Without an identity a damaged private key is set aside and a new pair made; one
             // that cannot be read at all still ends the load.
             fs::remove(f.at("client.id"));
             fs::remove(f.at("client.pri"));
             return folder_at(f.at("client.pri"));
         },
         "Is a directory"},
        {"the peer records are a folder",
         [](config_damage& f) { return folder_at(f.at("peers.ini")); }, "Is a directory"},
        {"the routes are a folder", [](config_damage& f) { return folder_at(f.at("routes.ini")); },
         "Is a directory"},
        {"oversized routes",
         [](config_damage& f) {
             // Oversized settings or peer records are set aside, but oversized routes end the
             // load.
             write_text(f.at("routes.ini"), std::string((16 << 20) + 1, ' '));
             return f.at("routes.ini");
         },
         "is larger than 16777216 bytes"},
        {"the aliases are a folder",
         [](config_damage& f) { return folder_at(f.at("aliases.ini")); }, "Is a directory"},
        {"the main file is a FIFO",
         [](config_damage& f) {
             // Opening a FIFO for reading normally waits for a writer, and none comes here: a load
             // that simply opened the path would hang instead of failing.
             EXPECT_EQ(run_child({"mkfifo", f.at("tervane.ini")}).exit_code, 0);
             return f.at("tervane.ini");
         },
         "not a regular file"},
        {"the private key does not parse",
         [](config_damage& f) {
             // The same cut record is replaced by a new pair when there is no identity. With one,
             // the load must stop, as a new pair would not be the one the identity was enrolled
             // with.
             write_text(f.at("client.pri"), make_private_record(1).substr(0, 60));
             return f.at("client.pri");
         },
         "does not hold a private key record"},
        {"the identity has no key",
         [](config_damage& f) {
             // With both halves gone the error names the public one.
             fs::remove(f.at("client.pub"));
             fs::remove(f.at("client.pri"));
             return f.at("client.pub");
         },
         "is missing"},
        {"no server key",
         [](config_damage& f) {
             fs::remove(f.prog + "/tervane.key");
             return f.prog + "/tervane.key";
         },
         "is missing"},
        {"a server key of text",
         [](config_damage& f) {
             write_text(f.prog + "/tervane.key", "ssh-rsa AAAA\n");
             return f.prog + "/tervane.key";
         },
         "does not hold a public key record"},
    };
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.what);
        reset();
        log_capture log(log_path());
        write_enrolled();
        // Runs last, on top of the enrolled folder, so that the prepared fault is the only thing
        // wrong.
        std::string file = fc.prepare(*this);
        auto c = make();
        EXPECT_FALSE(c->init());
        EXPECT_FALSE(c->loaded);
        // rfind with position 0 can match only at the start, so this tests for a prefix: the file,
        // a colon and the reason must open the message, and more text may follow.
        EXPECT_EQ(c->load_error.rfind(file + ": " + fc.reason, 0), 0u) << c->load_error;
        EXPECT_TRUE(log.has("cfg: " + c->load_error)) << log.text();
        // No fault may lead to a new key pair, not even those where a key file is gone.
        EXPECT_EQ(keys.calls, 0);
    }
}

} // namespace
} // namespace tv::test
