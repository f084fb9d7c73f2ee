// The key table: kinds, forms, defaults and the text forms each kind reads and writes.
#include "foundation/config.h"
#include "foundation/log.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <set>

namespace tv {
namespace {

// These tests hold the configuration's key table against a second copy of it and check the text
// that goes in and out. The table tests walk the rows, register a new config for each check, push
// a text through set_key and compare what key_values gives back. The later tests cover what a
// single row can't show: two names on one field, the number form that was read, lists of names,
// invalid UTF-8 and the proxy password cipher. register_keys runs before a test looks up or sets a
// key. The routed_tunneling switch and the log file name live outside the config object, so they
// outlast it and have to be put back.
enum : uint32_t { hex = key_hex, dot = key_dotted };

// One expected key. A nullptr in sample leaves the key out of the round trip, and a nullptr in bad
// leaves it out of the refusal test. An empty string is no such mark: SrvProxySavePass has "" as
// its bad text, and that text has to be refused.
struct key_row {
    const char* name;
    // Compared with key_desc::kind. The rows show the limits that go with the numbers: 1 is a 0 or
    // 1 switch, 2 ends at 255, 3 at 65535 and 4 at 4294967295, while 8 is a version and 9 marks
    // keys with a format of their own, such as WindowState.
    uint32_t kind;
    // The key_hex and key_dotted bits, or 0 for neither. They decide how digits are read: "100" is
    // 256 for Bits, which has the hex bit, but 100 for RateTx, which has none.
    uint32_t forms;
    // True when key_no_save is absent. An unsaved key still has text in key_values, which is why
    // SrvAddr can list a default here.
    bool saved;
    // L{} and L{""} differ: OnlineNet starts with no line at all, SrvProxyUser with one line whose
    // value is empty.
    std::vector<std::string> defaults; // lines a save would write before any file is read
    const char* sample;                // a value text that is accepted
    const char* written;               // how it is written back
    const char* bad; // a value text that is refused (nullptr: every text is accepted)
};

using L = std::vector<std::string>;

// Has to list the whole table apart from LogFile, because a test below compares the names both
// ways: a key registered without a row fails it, and so does a row without a key. Two names for
// one field need equal defaults, as with UdpPort and FixPort; of these two just UdpPort is saved,
// so a save doesn't write the port twice.
const key_row key_rows[] = {
    // Server, connection and proxy
    {"SrvAddr", 6, 0, false, L{"mediator.tervane.net"}, "srv.example.org", "srv.example.org",
     nullptr},
    {"SrvPort", 3, 0, false, L{"12975"}, "65535", "65535", "65536"},
    {"SrvPort2", 3, 0, false, L{"12975"}, "1", "1", "70000"},
    {"SrvSslAddr", 6, 0, false, L{"ssl-%02d.tervane.net"}, "x%02d.y", "x%02d.y", nullptr},
    {"SrvSslPort", 3, 0, false, L{"443"}, "8443", "8443", "-1"},
    {"RetryDiscovery", 1, 0, false, L{"0"}, "1", "1", "yes"},
    {"BindTo", 4, dot, false, L{"0.0.0.0"}, "10.1.2.3", "10.1.2.3", "10.1.2"},
    {"FixUdpPort", 1, 0, true, L{"1"}, "0", "0", "1 "},
    {"UdpPort", 3, 0, true, L{"0"}, "4000", "4000", "0x10"},
    {"FixPort", 3, 0, false, L{"0"}, "4001", "4001", "+5"},
    {"FixTcpPort", 1, 0, true, L{"0"}, "1", "1", "2"},
    {"TcpPort", 3, 0, true, L{"0"}, "443", "443", "4 43"},
    {"SrvConnLast", 4, 0, true, L{"0"}, "2", "2", "-1"},
    {"SrvConnMask", 4, 0, false, L{"7"}, "4294967295", "4294967295", "4294967296"},
    {"SrvProxyAuto", 1, 0, true, L{"1"}, "0", "0", "true"},
    {"SrvProxyAddr", 6, 0, true, L{"192.168.0.1"}, "proxy.lan", "proxy.lan", nullptr},
    {"SrvProxyPort", 3, 0, true, L{"8080"}, "3128", "3128", "abc"},
    {"SrvProxyUser", 6, 0, true, L{""}, "me", "me", nullptr},
    {"SrvProxySavePass", 1, 0, true, L{"0"}, "1", "1", ""},
    {"SrvProxyPass", 9, 0, true, L{""}, nullptr, nullptr, "not base64!"},
    {"HttpProxy", 1, 0, false, L{"0"}, "1", "1", "on"},
    {"HttpProxyPort", 3, 0, false, L{"8080"}, "8081", "8081", "65536"},
    {"HttpProxyAuth", 1, 0, false, L{"0"}, "1", "1", "01"},
    {"HttpProxyUser", 6, 0, false, L{""}, "u", "u", nullptr},
    {"HttpProxyPass", 6, 0, false, L{""}, "p w", "p w", nullptr},
    {"Upnp", 1, 0, true, L{"1"}, "0", "0", "no"},
    {"UpnpLog", 1, 0, false, L{"0"}, "1", "1", "x"},
    {"UpnpLogFile", 7, 0, false, L{""}, "/tmp/u.log", "/tmp/u.log", nullptr},
    {"Obfuscate", 1, 0, false, L{"0"}, "1", "1", "1\t"},
    {"NoUdp", 1, 0, false, L{"0"}, "1", "1", "-1"},
    // Identity, presence and peer presentation
    {"Identity", 4, hex | dot, true, L{"00000000"}, "5.6.7.8", "5.6.7.8", "5.6.7.256"},
    {"Nickname", 6, 0, true, L{"Anonymous"}, "Zoë\\nTwo", "Zoë\\nTwo", nullptr},
    {"Bits", 4, hex, true, L{"000a3004"}, "0x1a3004", "001a3004", "12g"},
    {"AutoLogin", 1, 0, true, L{"0"}, "1", "1", "Y"},
    {"Status", 5, 0, true, L{""}, "%away", "%away", nullptr},
    {"Presence", 1, 0, true, L{"0"}, "1", "1", "10"},
    {"StatusPeer", 1, 0, true, L{"1"}, "0", "0", " 0"},
    {"AutoAway", 1, 0, true, L{"1"}, "0", "0", "false"},
    {"AutoAwaySec", 4, 0, true, L{"300"}, "600", "600", "-1"},
    {"CustomStatus", 6, 0, true, L{""}, "out\\rback", "out\\rback", nullptr},
    {"LabelType", 2, 0, true, L{"3"}, "255", "255", "256"},
    {"LabelFormat", 6, 0, true, L{"$ADDR - $NICK"}, "$NICK", "$NICK", nullptr},
    {"NickUpdate", 4, 0, true, L{"0"}, "17", "17", "1e3"},
    {"BlockByDefault", 1, 0, true, L{"0"}, "1", "1", "B"},
    {"BlockMSPorts", 1, 0, true, L{"0"}, "1", "1", "11"},
    {"OnlineNet", 9, 0, true, L{}, "lan party", "lan party", nullptr},
    {"AllowService", 1, 0, true, L{"0"}, "1", "1", "+1"},
    // User interface
    {"GuideShow", 1, 0, true, L{"1"}, "0", "0", "O"},
    {"GuidePage", 4, 0, true, L{"0"}, "3", "3", "0x3"},
    {"GuideLast", 4, 0, true, L{"2"}, "9", "9", "nine"},
    {"ConfirmExit", 1, 0, true, L{"1"}, "0", "0", "00"},
    {"ConfirmEvict", 1, 0, true, L{"1"}, "0", "0", "ok"},
    {"ShowOfflines", 1, 0, true, L{"1"}, "0", "0", "0 "},
    {"TrayOnly", 1, 0, true, L{"1"}, "0", "0", "-0"},
    {"TrayIconHack", 1, 0, false, L{"0"}, "1", "1", "2"},
    {"VerAvail", 8, 0, true, L{"0.0.0.0"}, "1,2,3", "1.2.3.0", "1.2"},
    {"VerShown", 8, 0, true, L{"0.0.0.0"}, "4.3.2.1", "4.3.2.1", "v4"},
    {"AutoUpdate", 1, 0, true, L{"0"}, "1", "1", "y"},
    {"UpdatingTo", 8, 0, true, L{"0.0.0.0"}, "2.0.1", "2.0.1.0", "-1.0.0.0"},
    {"ImEnable", 1, 0, true, L{"1"}, "0", "0", "n"},
    {"ImSound", 1, 0, true, L{"1"}, "0", "0", "off"},
    {"ImBlink", 1, 0, true, L{"1"}, "0", "0", "F"},
    {"DblClick", 4, 0, true, L{"1"}, "2", "2", "4294967296"},
    {"WindowState", 9, 0, true, L{"0 0 0 0 0"}, "1 -20 30 640 480", "1 -20 30 640 480", "1 2 3 4"},
    {"CustomMenuItem", 7, 0, false, L{""}, "Ping", "Ping", nullptr},
    {"CustomMenuCommand", 7, 0, false, L{""}, "ping $ADDR", "ping $ADDR", nullptr},
    {"LogChats", 1, 0, true, L{"0"}, "1", "1", "maybe"},
    {"NoTyping", 1, 0, true, L{"0"}, "1", "1", "1.0"},
    {"GuiAnyone", 1, 0, true, L{"1"}, "0", "0", "nobody"},
    {"GuiUser", 9, 0, true, L{}, "alice", "alice", nullptr},
    {"GuiPermFile", 7, 0, false, L{""}, "/etc/perm", "/etc/perm", nullptr},
    {"TreeMsgMask", 4, 0, true, L{"0"}, "7", "7", "7 "},
    // Engine tuning and diagnostics
    {"LogTraffic", 1, 0, false, L{"0"}, "1", "1", "2"},
    {"TapQueueSize", 4, 0, false, L{"64"}, "256", "256", "-1"},
    {"DummyTap", 1, 0, false, L{"0"}, "1", "1", "t"},
    {"RateTx", 4, 0, false, L{"0"}, "100", "100", "1k"},
    {"RateRx", 4, 0, false, L{"0"}, "50000", "50000", "5e4"},
    // The default follows the machine's cores; 0 turns the workers off.
    {"CryptoWorkers", 4, 0, false, L{std::to_string(crypto_workers_default())}, "0", "0", "-1"},
    {"RoutedTunneling", 1, 0, false, L{"0"}, "1", "1", "2"},
    {"TunReset", 1, 0, false, L{"1"}, "0", "0", "x"},
    {"LogCrypto", 1, 0, false, L{"0"}, "1", "1", "x"},
    {"LogCryptoFile", 7, 0, false, L{""}, "/tmp/c.log", "/tmp/c.log", nullptr},
    {"NoLowBand", 1, 0, false, L{"0"}, "1", "1", "x"},
    {"RedmondHack", 1, 0, false, L{"0"}, "1", "1", "x"},
    {"Compression", 1, 0, false, L{"0"}, "1", "1", "x"},
    {"PeerBits", 4, 0, false, L{"0"}, "3", "3", "ff"},
    {"TcpTunBuffer", 4, 0, false, L{"262144"}, "65536", "65536", "-1"},
};

class config_keys : public ::testing::Test {
protected:
    // The RoutedTunneling key writes this global, not a member of config. The round-trip test
    // leaves it true, and without the reset the default "0" in that key's row would depend on
    // which test ran before.
    void SetUp() override { routed_tunneling = false; }
    void TearDown() override { routed_tunneling = false; }
};

TEST_F(config_keys, every_key_has_its_kind_forms_and_default) {
    config c;
    c.register_keys();
    for (const key_row& row : key_rows) {
        SCOPED_TRACE(row.name);
        key_desc* k = c.find_key(row.name);
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(k->kind, row.kind);
        EXPECT_EQ(k->forms, row.forms);
        // The flag says "don't save", so the test for it is turned round to match saved.
        EXPECT_EQ((k->flags & key_no_save) == 0, row.saved);
        EXPECT_EQ(c.key_values(row.name), row.defaults);
    }
}

TEST_F(config_keys, the_map_holds_exactly_the_listed_keys_and_LogFile) {
    config c;
    c.register_keys();
    // LogFile has no row, because its value is the name the running log already uses and not a
    // fixed default; a test of its own covers it.
    std::set<std::string> expected{"LogFile"};
    for (const key_row& row : key_rows)
        expected.insert(row.name);
    std::set<std::string> actual;
    for (const auto& [name, k] : c.keys())
        actual.insert(name);
    EXPECT_EQ(actual, expected);
    // Written in ascending byte order of the names, which is the map's own order.
    EXPECT_TRUE(std::is_sorted(actual.begin(), actual.end()));
}

// Reads the sample into one config and the text that config writes into a second one. Comparing
// the two outputs shows that writing loses nothing, even where the written text differs from the
// sample. SrvProxyPass is skipped here, since its text is enciphered, and has its own tests.
TEST_F(config_keys, every_key_reads_its_sample_and_writes_it_back_the_same_way) {
    for (const key_row& row : key_rows) {
        if (row.sample == nullptr)
            continue;
        SCOPED_TRACE(row.name);
        config a;
        a.register_keys();
        ASSERT_TRUE(a.set_key(row.name, row.sample));
        // key_seen tells a value that was read from a default. It is set by an accepted text and,
        // as the refusal test checks, stays clear after a refused one.
        EXPECT_NE(a.find_key(row.name)->flags & key_seen, 0u);
        std::vector<std::string> lines = a.key_values(row.name);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines.back(), row.written);
        // What was written reads back to the same value.
        config b;
        b.register_keys();
        // Goes through all the lines, as a key that holds a list of names writes one line for each
        // name.
        for (const std::string& line : lines)
            ASSERT_TRUE(b.set_key(row.name, line));
        EXPECT_EQ(b.key_values(row.name), lines);
    }
}

// A refused text must change nothing, not even in part: "1 2 3 4" for WindowState holds four good
// numbers, and none of them may reach the field.
TEST_F(config_keys, every_key_refuses_a_bad_value_and_keeps_its_old_one) {
    for (const key_row& row : key_rows) {
        if (row.bad == nullptr)
            continue;
        SCOPED_TRACE(row.name);
        config c;
        c.register_keys();
        std::vector<std::string> before = c.key_values(row.name);
        EXPECT_FALSE(c.set_key(row.name, row.bad));
        EXPECT_EQ(c.key_values(row.name), before);
        EXPECT_EQ(c.find_key(row.name)->flags & key_seen, 0u);
    }
}

// Names match byte for byte, so a lower-case letter or a trailing space makes another name.
// set_key returns false for a name it doesn't know.
TEST_F(config_keys, unknown_names_and_other_cases_are_not_keys) {
    config c;
    c.register_keys();
    EXPECT_EQ(c.find_key("identity"), nullptr);
    EXPECT_EQ(c.find_key("Identity "), nullptr);
    EXPECT_FALSE(c.set_key("NoSuchKey", "1"));
}

// Sets a value under one name and looks for it in the field or under the other name. It also pins
// down where some values live: the label type and the block flag in default_peer_info,
// RoutedTunneling in the global.
TEST_F(config_keys, aliases_share_one_field) {
    config c;
    c.register_keys();
    ASSERT_TRUE(c.set_key("SrvPort2", "1000"));
    EXPECT_EQ(c.srv_port, 1000);
    ASSERT_TRUE(c.set_key("FixPort", "2000"));
    EXPECT_EQ(c.udp_port, 2000);
    EXPECT_EQ(c.key_values("UdpPort"), L{"2000"});
    ASSERT_TRUE(c.set_key("LabelType", "2"));
    ASSERT_TRUE(c.set_key("BlockByDefault", "1"));
    EXPECT_EQ(c.default_peer_info.label_type, 2);
    EXPECT_TRUE(c.default_peer_info.blocked);
    ASSERT_TRUE(c.set_key("RoutedTunneling", "1"));
    EXPECT_TRUE(routed_tunneling);
}

// Holds the number as well as the written text, so that a text read in the wrong base is told
// apart from one written in the wrong form.
struct form_case {
    const char* key;
    const char* text;
    uint32_t value;
    const char* written;
};

// The key remembers the form of the last text it read and writes in that form, so a user's dotted
// address doesn't turn into hex on a save.
TEST_F(config_keys, numbers_are_written_in_the_form_they_were_read_in) {
    const form_case cases[] = {
        {"Identity", "5.6.7.8", 0x05060708, "5.6.7.8"},
        {"Identity", "0a000001", 0x0a000001, "0a000001"},
        {"Identity", "0X0A000002", 0x0a000002, "0a000002"},
        {"Bits", "100", 0x100, "00000100"},
        {"Bits", "0x1a3004", 0x1a3004, "001a3004"},
        {"AutoAwaySec", "0300", 300, "300"},
    };
    for (const auto& fc : cases) {
        SCOPED_TRACE(fc.text);
        config c;
        c.register_keys();
        ASSERT_TRUE(c.set_key(fc.key, fc.text));
        // field carries no type, so the cast holds just for keys stored as uint32_t, as the three
        // named above are. A case for a narrower field would read beyond it.
        EXPECT_EQ(*static_cast<uint32_t*>(c.find_key(fc.key)->field), fc.value);
        EXPECT_EQ(c.key_values(fc.key), L{fc.written});
    }
}

// Reading one form doesn't shut out the other. The second text replaces both the value and the
// remembered form, so the output is dotted again.
TEST_F(config_keys, a_hex_identity_still_accepts_a_dotted_one_later) {
    config c;
    c.register_keys();
    ASSERT_TRUE(c.set_key("Identity", "0a000001"));
    ASSERT_TRUE(c.set_key("Identity", "10.0.0.9"));
    EXPECT_EQ(c.identity, 0x0a000009u);
    EXPECT_EQ(c.key_values("Identity"), L{"10.0.0.9"});
}

// Blanks before a number are skipped, so two in a row pass, but one after the fifth number is
// refused. A minus sign doesn't separate numbers, and 2147483648 is one above the largest signed
// 32-bit value.
TEST_F(config_keys, window_state_takes_exactly_five_signed_numbers) {
    const std::pair<const char*, bool> cases[] = {
        {"1 2 3 4 5", true},           {"-1 -2 -3 -4 -5", true}, {"1 2 3 4", false},
        {"1 2 3 4 5 6", false},        {"1 2 3 4 5 ", false},    {"1-2-3-4-5", false},
        {"1 2 3 4 2147483648", false}, {"1  2 3 4 5", true},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        config c;
        c.register_keys();
        EXPECT_EQ(c.set_key("WindowState", text), ok);
    }
}

// A repeated name is accepted but adds no entry. The order is that of the sorted names, not of
// arrival: beta, alpha, beta gives alpha, beta.
TEST_F(config_keys, online_net_and_gui_user_keep_one_entry_per_name_in_order) {
    config c;
    c.register_keys();
    for (const char* n : {"beta", "alpha", "beta"})
        ASSERT_TRUE(c.set_key("OnlineNet", n));
    // The extra parentheses keep the macro from taking the comma inside the braces as the start of
    // another argument.
    EXPECT_EQ(c.key_values("OnlineNet"), (L{"alpha", "beta"}));
    for (const char* n : {"zoë", "bob", "zoë"})
        ASSERT_TRUE(c.set_key("GuiUser", n));
    EXPECT_EQ(c.key_values("GuiUser"), (L{"bob", "zoë"}));
}

// Bad bytes don't make set_key fail. 0xFF can't occur in UTF-8, so it becomes U+FFFD, the three
// bytes ef bf bd, and the letters around it stay.
TEST_F(config_keys, wide_text_replaces_invalid_utf8) {
    config c;
    c.register_keys();
    // The literal is split because b is a hex digit and would otherwise be taken into the \xff
    // escape.
    ASSERT_TRUE(c.set_key("CustomMenuItem", "a\xff"
                                            "b"));
    EXPECT_EQ(c.custom_menu_item, "a\xef\xbf\xbd"
                                  "b");
}

TEST_F(config_keys, log_file_is_the_debug_logs_file_name) {
    // Taken before set_key, which changes the name for the whole process; the last line of the
    // test puts it back for later tests.
    std::string before = log_file();
    config c;
    c.register_keys();
    ASSERT_TRUE(c.set_key("LogFile", "/nonexistent/t.log"));
    EXPECT_EQ(log_file(), "/nonexistent/t.log");
    EXPECT_EQ(c.key_values("LogFile"), L{"/nonexistent/t.log"});
    log_set_file(before);
}

struct password_case {
    size_t length;
    bool written;
};

// The longest password that is written has 255 bytes. The lengths lie around the 16-byte blocks of
// the cipher, whose padding adds 1 to 16 bytes: 15 fills one block, 16 needs two, and both 240 and
// 255 end up as 256.
TEST_F(config_keys, proxy_passwords_that_are_written_are_read_back) {
    const password_case cases[] = {{0, true},   {1, true},   {15, true},  {16, true},
                                   {239, true}, {240, true}, {255, true}, {256, false}};
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.length);
        config a;
        a.register_keys();
        // Without this flag the written value would be empty and the comparison below would fail.
        a.srv_proxy_save_pass = true;
        // Runs through the byte values 1 to 255, so control and non-ASCII bytes are covered while
        // a zero byte never occurs.
        for (size_t i = 0; i < pc.length; ++i)
            a.srv_proxy_pass += static_cast<char>(1 + i % 255);
        L lines = a.key_values("SrvProxyPass");
        // Too long a password gives no line at all, whereas one of length 0 still gives a line
        // that can be read back.
        if (!pc.written) {
            EXPECT_TRUE(lines.empty());
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        config b;
        b.register_keys();
        ASSERT_TRUE(b.set_key("SrvProxyPass", lines[0]));
        EXPECT_EQ(b.srv_proxy_pass, a.srv_proxy_pass);
    }
}

// Reading back with our own code would also pass if both directions shared an error, so an
// independent program has to recover the password from the text.
TEST_F(config_keys, openssl_deciphers_the_saved_proxy_password) {
    // The built-in key of the password cipher; the IV is all zero.
    const std::string key_hex = "5a17c3882e914bd036e57f02a96c13be44f80d729b25c65ee138874ad3106fb2";
    for (size_t len : {0, 1, 15, 16, 17, 100, 239, 255}) {
        SCOPED_TRACE(len);
        std::string password;
        // Gives the characters from ! to z, all printable, so the output can be compared as plain
        // text.
        for (size_t i = 0; i < len; ++i)
            password += static_cast<char>('!' + i % 90);
        std::string text;
        ASSERT_TRUE(encipher_proxy_password(password, text));
        // -K passes the key itself, so no passphrase or salt is involved; -a with -A reads the
        // base64 as a single line.
        test::child_result r = test::run_child({"openssl", "enc", "-d", "-aes-256-cbc", "-K",
                                                key_hex, "-iv", std::string(32, '0'), "-a", "-A"},
                                               text + "\n");
        ASSERT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, password);
    }
}

// The flag is off by default. The key then writes an empty value in place of the password, which
// stays in memory for this run.
TEST_F(config_keys, proxy_password_is_not_written_unless_it_is_to_be_kept) {
    config c;
    c.register_keys();
    c.srv_proxy_pass = "secret";
    EXPECT_EQ(c.key_values("SrvProxyPass"), L{""});
}

TEST_F(config_keys, proxy_password_refuses_bad_padding) {
    // Sixteen zero bytes enciphered: the last deciphered byte (0) is no valid padding length.
    std::string good;
    ASSERT_TRUE(encipher_proxy_password(std::string(15, 'x'), good));
    std::string tampered = good;
    // Swaps one base64 letter for another valid one, so the text still decodes to a whole block
    // and the refusal has to come from the deciphered padding.
    tampered[5] = tampered[5] == 'A' ? 'B' : 'A';
    std::string out = "unchanged";
    EXPECT_FALSE(decipher_proxy_password(tampered, out));
    // The output is left alone on failure, so a caller keeps the value it had.
    EXPECT_EQ(out, "unchanged");
    // Even an empty password enciphers to a full block of padding, so an empty text can't be a
    // result of the cipher.
    EXPECT_FALSE(decipher_proxy_password("", out));
    EXPECT_FALSE(decipher_proxy_password("QUJD", out)); // 3 bytes: not a whole block
}

// The workers' default leaves two cores to the packet thread and the rest of the machine.
TEST(crypto_workers_default, follows_the_cores) {
    // The rows agree with half of the cores less one, rounded down and at most 2: 4 cores give 3 /
    // 2 = 1, 5 give 4 / 2 = 2, and 64 stay at 2.
    const std::pair<unsigned, uint32_t> rows[] = {{1, 0}, {2, 0}, {3, 1}, {4, 1},
                                                  {5, 2}, {8, 2}, {64, 2}};
    for (auto [cores, workers] : rows)
        EXPECT_EQ(crypto_workers_for(cores), workers) << cores << " cores";
}

} // namespace
} // namespace tv
