// Conversion of an earlier release's registry settings into configuration files.
#include "tests/foundation/config_fixture.h"

#include "foundation/log.h"
#include "foundation/oshelp.h"
#include "tests/support/log_mark.h"

#include <cstdlib>

namespace tv::test {
namespace {

namespace fs = std::filesystem;
using bin = memory_registry::binary;

// Fills an in-memory registry with settings in the old layout, runs config::init over them and
// checks the resulting fields, files, registry values and log lines. The byte builders produce the
// old binary values, put_old_settings stores a full set, and make_unplaced supplies the config
// that converts them. Values must be in place before init runs. A further config over the same
// registry and home folder stands for the next start, and the Identity.Converted value tells it
// that the work is done.
const std::string user_key(vendor_key);

// Old binary values use two-byte counts.
bytes old_form(const std::function<void(bytes&)>& write) {
    // The scope covers only the call to write and ends on return, so the code under test later
    // runs with its normal count form. Inside it, put_blob of a one-letter text takes 3 bytes, two
    // for the count and one for the letter.
    count_form_scope form(false);
    bytes b;
    write(b);
    return b;
}

// The record is a 4-byte address, the counted text, one byte each for blocked and type, then the
// counted format. Nothing marks its end, so a reader finds the next record only by decoding this
// one completely.
bytes old_peer(uint32_t addr, const char* text, uint8_t blocked, uint8_t type, const char* format) {
    return old_form([&](bytes& b) {
        put_u32(b, addr);
        put_blob(b, text);
        put_u8(b, blocked);
        put_u8(b, type);
        put_blob(b, format);
    });
}

// The same record followed by four 32-bit numbers. After conversion they are the entries of values
// in this order: 10 at index 0 and v2 at index 2.
bytes old_peer2(uint32_t addr, const char* text, uint32_t v2, uint32_t v3) {
    return old_peer(addr, text, 0, 1, "f") + old_form([&](bytes& b) {
               put_u32(b, 10);
               put_u32(b, 20);
               put_u32(b, v2);
               put_u32(b, v3);
           });
}

class migrate : public config_fixture {
protected:
    // The home and XDG variables have to point into the test's own folder before a config is
    // initialised, because the new configuration folder and the old known-keys folder are found
    // through them.
    void SetUp() override {
        config_fixture::SetUp();
        home = root + "/home";
        fs::create_directories(home);
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home + "/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home + "/.local/share").c_str(), 1);
        etc = home + "/.config/Tervane";
    }

    // A configuration whose folder is not chosen yet, so that the load looks for old settings.
    std::unique_ptr<config> make_unplaced() {
        auto c = make();
        c->config_folder.clear();
        return c;
    }

    // Mixes good values with ones the conversion has to drop or correct, so one run shows that a
    // bad entry does not stop the others. The expected outcome of these values is in
    // old_settings_become_files_once.
    void put_old_settings() {
        auto dw = [&](const char* n, uint32_t v) {
            reg.put(reg_root::current_user, user_key, n, v);
        };
        auto str = [&](const char* n, const char* v) {
            reg.put(reg_root::current_user, user_key, n, std::string(v));
        };
        auto bn = [&](const char* n, bytes v) {
            reg.put(reg_root::current_user, user_key, n, bin{std::move(v)});
        };
        dw("Identity", 0x05000001);
        str("SrvAddr", "old.server");
        dw("SrvPort2", 1000);
        // The value is a public record, a byte of 1, and two counted blobs of 128 bytes. It must
        // decode to its last byte, or init makes a new key pair instead.
        bn("Key", old_form([](bytes& b) {
               b += make_public_record(4, false);
               count_form_scope f(false);
               put_u8(b, 1);
               put_blob(b, bytes(128, 'n'));
               put_blob(b, bytes(128, 'd'));
           }));
        str("Nick", "oldnick");
        dw("Bits", 0x1000);
        dw("AutoConnect", 1);
        dw("TrayOnly", 0);
        dw("ConfirmExit", 2); // not a bool: ignored
        dw("RoutedTunneling", 1);
        dw("AutoAwaySec", 900);
        str("VerAvail", "1,2,3");
        // Only the low byte counts: 0x102 is expected to come back as label type 2.
        dw("LabelType", 0x102);
        str("LabelFormat", "<$NICK>");
        dw("ShowChat", 0);
        dw("ImEnable", 1);
        dw("FixPort", 70000); // above 65535: ignored
        dw("NicQueueSize", 32);
        bn("Status", "%busy");
        str("BindTo", "10.0.0.5");
        // Five 32-bit numbers in a row. The second, 0xFFFFFFF0, is negative when taken as signed,
        // and the test expects -16 from it.
        bn("WindowState", old_form([](bytes& b) {
               for (uint32_t v : {1u, 0xFFFFFFF0u, 2u, 300u, 200u})
                   put_u32(b, v);
           }));
        bn("Networks", old_form([](bytes& b) {
               put_blob(b, "net one");
               put_blob(b, "net two");
           }));
        // Address 0x05000002 occurs here and again in Peers2 with another text. The test expects
        // the Peers2 text, so the order in which the lists are applied matters.
        bn("Nodes", old_form([](bytes& b) {
               put_u32(b, 0x05000002);
               put_u8(b, 1);
               put_u8(b, 2);
               put_blob(b, "node");
               put_blob(b, "nf");
               b += make_public_record(3, false);
           }));
        // The second record is cut short: the first stays.
        bn("Peers", old_peer(0x05000003, "peer", 1, 9, "pf") +
                        old_peer(0x05000004, "cut", 0, 1, "x").substr(0, 7));
        // The middle record, with 120 and 0 as its last numbers, is expected to be left out while
        // the one after it is still read. Skipping a record therefore must not end the list.
        bn("Peers2", old_peer2(0x05000005, "kept", 0, 0) +
                         old_peer2(0x05000006, "skipped", 120, 0) +
                         old_peer2(0x05000002, "node again", 400, 200));
        reg.put(reg_root::current_user, user_key + "\\Notices", "lan party", uint32_t(77));
        // A network name is free text. This one would lead out of its folder if it were used
        // directly as a file name, yet its value 78 must still be found under the same name.
        reg.put(reg_root::current_user, user_key + "\\Notices", "../escape", uint32_t(78));
        // Old key files are named by address. A name that is no address is left out, which is why
        // the log reports 1 known key for two files.
        std::string known = home + "/.local/share/Tervane/Known Public Keys/";
        write_text(known + "5.1.2.3", make_public_record(8));
        write_text(known + "not-an-address", make_public_record(9));
    }

    std::string home;
};

TEST_F(migrate, old_settings_become_files_once) {
    put_old_settings();
    auto c = make_unplaced();
    ASSERT_TRUE(c->init());
    // Decoding the old values needs the other count form, so the process-wide setting has to be
    // back to normal once init returns.
    EXPECT_TRUE(compact_counts);
    EXPECT_EQ(c->config_folder, etc);
    std::string log = log_history();
    EXPECT_NE(log.find("cfg: converting ..\n"), std::string::npos);
    EXPECT_NE(log.find("Peers list is malformed\n"), std::string::npos);
    EXPECT_NE(log.find("cfg: 1 known public keys\n"), std::string::npos);
    EXPECT_NE(log.find("cfg: 2 network notices\n"), std::string::npos);

    EXPECT_EQ(c->identity, 0x05000001u);
    // Converted, but never saved, so gone again once the files are read.
    EXPECT_EQ(c->srv_addr, "mediator.tervane.net");
    EXPECT_EQ(c->srv_port, 12975);
    EXPECT_EQ(c->nickname, "oldnick");
    EXPECT_TRUE(c->auto_login);
    EXPECT_FALSE(c->tray_only);
    // The stored 2 was refused, so the field keeps its default of true.
    EXPECT_TRUE(c->confirm_exit);
    EXPECT_EQ(c->auto_away_sec, 900u);
    EXPECT_TRUE(ver_equal(c->ver_avail, version_num{1, 2, 3, 0}));
    EXPECT_EQ(c->default_peer_info.label_type, 2);
    EXPECT_EQ(c->default_peer_info.label_format, "<$NICK>");
    EXPECT_TRUE(c->im_enable);
    EXPECT_EQ(c->udp_port, 0);
    EXPECT_EQ(c->status, "%busy");
    EXPECT_EQ(c->window_state[1], -16);
    EXPECT_EQ(c->online_net, (std::set<std::string>{"net one", "net two"}));
    // No key pair was generated, which shows that the stored one was accepted.
    EXPECT_EQ(keys.calls, 0);
    {
        // The stored record had two-byte counts and must have been rewritten. Reading it in the
        // normal form gives a blob of 128 bytes only if that was done.
        count_form_scope f(true);
        msg_reader r(c->own_public_key);
        EXPECT_EQ(get_u8(r), 0);
        EXPECT_EQ(get_blob(r).size(), 128u);
    }

    ASSERT_EQ(c->peer_infos.count(0x05000002), 1u);
    EXPECT_EQ(c->peer_infos.at(0x05000002).text, "node again");
    EXPECT_EQ(c->peer_infos.at(0x05000002).values[2], 400u);
    EXPECT_EQ(c->peer_infos.at(0x05000003).text, "peer");
    EXPECT_EQ(c->peer_infos.at(0x05000003).label_type, 0); // 9 is no label type
    EXPECT_EQ(c->peer_infos.at(0x05000005).values[0], 10u);
    EXPECT_EQ(c->peer_infos.count(0x05000004), 0u);
    EXPECT_EQ(c->peer_infos.count(0x05000006), 0u);

    EXPECT_TRUE(exists(at("RSA Keys/5.1.2.3.pub")));
    EXPECT_EQ(fs::directory_iterator(at("RSA Keys")) != fs::directory_iterator(), true);
    EXPECT_FALSE(exists(at("RSA Keys/not-an-address.pub")));
    EXPECT_EQ(c->get_last_message("lan party"), 77u);
    EXPECT_EQ(c->get_last_message("../escape"), 78u);
    // Were the name joined to a folder directly below etc, the file would land here.
    EXPECT_FALSE(exists(etc + "/escape"));

    // The mark holds the converted identity itself. Nodes, Peers and the Notices key are gone
    // afterwards, while Peers2 stays.
    uint32_t converted = 0;
    EXPECT_TRUE(reg.read_dword(reg_root::current_user, user_key, "Identity.Converted", converted));
    EXPECT_EQ(converted, 0x05000001u);
    EXPECT_FALSE(reg.has(reg_root::current_user, user_key, "Nodes"));
    EXPECT_FALSE(reg.has(reg_root::current_user, user_key, "Peers"));
    EXPECT_TRUE(reg.has(reg_root::current_user, user_key, "Peers2"));
    EXPECT_FALSE(reg.has_key(reg_root::current_user, user_key + "\\Notices"));

    // A second start finds the conversion done and reads the files.
    std::string main_file = read_text(at("tervane.ini"));
    auto d = make_unplaced();
    ASSERT_TRUE(d->init());
    log = log_history();
    EXPECT_NE(log.find("cfg: converted [5.0.0.1]\n"), std::string::npos);
    EXPECT_EQ(log.find("cfg: converting"), std::string::npos);
    EXPECT_EQ(d->nickname, "oldnick");
    EXPECT_EQ(d->peer_infos.at(0x05000003).text, "peer");
    // The second start must not rewrite the main file with different content.
    EXPECT_EQ(read_text(at("tervane.ini")), main_file);
}

TEST_F(migrate, the_conversion_keeps_the_machines_driver_flags) {
    // Without root rights the save would not touch the driver flags, and the test would pass
    // without showing anything.
    if (!IsAdmin())
        GTEST_SKIP() << "needs root: only a process with root rights writes the driver flags";
    put_old_settings();
    // The old user settings carry no driver flags. The save at the end of the conversion must
    // therefore write back the machine's own 4 and not a default.
    reg.put(reg_root::local_machine, vendor_key, "DriverFlags", uint32_t(4));
    auto c = make_unplaced();
    ASSERT_TRUE(c->init());
    uint32_t flags = 0;
    ASSERT_TRUE(reg.read_dword(reg_root::local_machine, vendor_key, "DriverFlags", flags));
    EXPECT_EQ(flags, 4u);
    EXPECT_EQ(c->driver_flags, 4u);
}

TEST_F(migrate, a_failed_save_leaves_the_old_settings_for_the_next_start) {
    put_old_settings();
    // A plain file at this path makes it impossible to create .config/Tervane below it, so saving
    // fails. The old values may be deleted and the mark set only after a successful save,
    // otherwise the settings would be lost.
    write_text(home + "/.config", "a file where the folder should be");
    auto c = make_unplaced();
    c->init();
    EXPECT_TRUE(reg.has(reg_root::current_user, user_key, "Nodes"));
    EXPECT_TRUE(reg.has(reg_root::current_user, user_key, "Peers"));
    EXPECT_FALSE(reg.has(reg_root::current_user, user_key, "Identity.Converted"));
    EXPECT_TRUE(reg.has_key(reg_root::current_user, user_key + "\\Notices"));
    // The count form must be restored on the failing path too.
    EXPECT_TRUE(compact_counts);
}

TEST_F(migrate, lost_files_are_recovered_from_a_converted_registry) {
    put_old_settings();
    // The first start converts and sets the mark. With the two files then removed, the mark alone
    // must not make the next start settle for defaults: the nickname and identity have to come
    // from what the registry still holds.
    ASSERT_TRUE(make_unplaced()->init());
    fs::remove(at("tervane.ini"));
    fs::remove(at("client.id"));
    auto c = make_unplaced();
    ASSERT_TRUE(c->init());
    EXPECT_NE(log_history().find("cfg: recovering from the registry\n"), std::string::npos);
    EXPECT_EQ(c->nickname, "oldnick");
    EXPECT_EQ(c->identity, 0x05000001u);
    EXPECT_TRUE(exists(at("tervane.ini")));
}

TEST_F(migrate, a_key_value_with_trailing_bytes_is_ignored) {
    // A stored identity of zero is enough to start a conversion; only a missing value prevents it,
    // as nothing_happens_without_an_old_identity shows.
    reg.put(reg_root::current_user, user_key, "Identity", uint32_t(0));
    reg.put(reg_root::current_user, user_key, "Key", bin{old_form([](bytes& b) {
                b += make_public_record(4, false);
                put_u8(b, 1);
                put_blob(b, "n");
                put_blob(b, "d");
                b += "!";
            })});
    auto c = make_unplaced();
    ASSERT_TRUE(c->init());
    EXPECT_EQ(keys.calls, 1); // no usable old pair: a new one was made
    EXPECT_NE(c->own_public_key, make_public_record(4));
}

// An old binary value that does not decode as a whole is left out with a line naming it; the rest
// of the settings convert.
TEST_F(migrate, a_malformed_value_is_left_out_with_a_line_naming_it) {
    // These three values decode completely. The rows below shorten, extend or alter them, so the
    // one change is what makes each row malformed.
    const bytes key = old_form([](bytes& b) {
        b += make_public_record(4, false);
        put_u8(b, 1);
        put_blob(b, "n");
        put_blob(b, "d");
    });
    // Five numbers take 20 bytes; the rows use 16, one number short, and 24, one too many.
    const bytes five = old_form([](bytes& b) {
        for (uint32_t v : {1u, 2u, 3u, 4u, 5u})
            put_u32(b, v);
    });
    // Two counted names of 7 letters take 18 bytes. Cutting 2 leaves a second count of 7 with 5
    // letters behind it. Unlike Peers, where the first record stays, the whole list is then
    // dropped and even the intact first name is not kept.
    const bytes nets = old_form([](bytes& b) {
        put_blob(b, "net one");
        put_blob(b, "net two");
    });
    const struct {
        const char* name;
        bytes value;
    } rows[] = {
        {"Key", key.substr(0, key.size() - 1)},
        {"Key", key + "!"},
        {"Key", bytes("\x07", 1) + key.substr(1)},
        {"WindowState", five.substr(0, 16)},
        {"WindowState", five + bytes(4, '\0')},
        {"Networks", nets.substr(0, nets.size() - 2)},
    };
    const std::string log_path = root + "/migrate.log";
    const std::string before = log_file();
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.name) + " of " + std::to_string(row.value.size()) + " bytes");
        // Each row has to begin unconverted. Files or the mark from the row before would make init
        // skip the conversion, and a leftover value could add its own log line.
        fs::remove_all(etc);
        reg.remove_value(reg_root::current_user, user_key, "Identity.Converted");
        for (const char* name : {"Key", "WindowState", "Networks"})
            reg.remove_value(reg_root::current_user, user_key, name);
        reg.put(reg_root::current_user, user_key, "Identity", uint32_t(0));
        reg.put(reg_root::current_user, user_key, "Nick", std::string("kept"));
        reg.put(reg_root::current_user, user_key, row.name, bin{row.value});
        // Logging never creates its file, so an empty one must exist first. Writing it anew also
        // clears the lines of the previous row.
        write_text(log_path, "");
        log_set_file(log_path);
        auto c = make_unplaced();
        const bool loaded = c->init();
        // The log file is put back before the assertion, since a failing ASSERT_TRUE leaves the
        // test at once and logging would stay directed into the temporary folder.
        log_set_file(before);
        ASSERT_TRUE(loaded);
        const std::string log = read_text(log_path);
        EXPECT_NE(log.find(std::string("cfg: ") + row.name + " value is malformed, ignored\n"),
                  std::string::npos)
            << log;
        EXPECT_EQ(c->nickname, "kept");
        EXPECT_NE(c->own_public_key, make_public_record(4));
        // Had the row's numbers 1 to 5 been taken, this entry would be 2.
        EXPECT_EQ(c->window_state[1], 0);
        EXPECT_TRUE(c->online_net.empty());
    }
}

TEST_F(migrate, nothing_happens_without_an_old_identity) {
    reg.put(reg_root::current_user, user_key, "Nick", std::string("ignored"));
    log_mark mark; // the conversions of earlier tests in this process are not this one's
    auto c = make_unplaced();
    ASSERT_TRUE(c->init());
    EXPECT_EQ(c->nickname, "Anonymous");
    EXPECT_EQ(mark.since().find("cfg: converting"), std::string::npos);
}

TEST_F(migrate, service_mode_converts_the_recorded_accounts_settings) {
    std::string hive_folder = root + "/account";
    // In service mode the settings belong to a recorded account, not to the current user. These
    // two machine values give its name and its hive file, and the account's values are then looked
    // up under that name in the users root.
    reg.put(reg_root::local_machine, vendor_key, "AccountName", std::string("tv-no-such-user"));
    reg.put(reg_root::local_machine, vendor_key, "AccountHive", hive_folder + "/user.reg");
    std::string path = "tv-no-such-user\\" + user_key;
    reg.put(reg_root::users, path, "Identity", uint32_t(0x05000009));
    reg.put(reg_root::users, path, "Nick", std::string("svc"));
    reg.put(reg_root::users, path, "Key", bin{old_form([](bytes& b) {
                b += make_public_record(4, false);
                put_u8(b, 1);
                put_blob(b, "n");
                put_blob(b, "d");
            })});

    // The first start cannot load the hive and must leave everything for a retry: no mark is set,
    // and the account name and hive path have to survive because the second start needs them
    // again.
    reg.fail_hive = true;
    auto failed = make_unplaced();
    failed->service_mode = 1;
    failed->init();
    EXPECT_NE(log_history().find("cfg: srv, failed to load hive\n"), std::string::npos);
    EXPECT_FALSE(reg.has(reg_root::users, path, "Identity.Converted"));

    reg.fail_hive = false;
    auto c = make_unplaced();
    c->service_mode = 1;
    ASSERT_TRUE(c->init());
    EXPECT_EQ(reg.hives.at("tv-no-such-user"), hive_folder + "/user.reg");
    // The folder is derived from where the hive file lies, not from HOME, which the fixture points
    // elsewhere.
    std::string expected_etc = hive_folder + "/.config/Tervane";
    EXPECT_EQ(c->config_folder, expected_etc);
    EXPECT_EQ(c->nickname, "svc");
    // The chosen folder is recorded as Profile for the whole machine, and the two account values
    // are removed after the successful conversion.
    std::string profile;
    EXPECT_TRUE(reg.read_string(reg_root::local_machine, vendor_key, "Profile", profile));
    EXPECT_EQ(profile, expected_etc);
    EXPECT_FALSE(reg.has(reg_root::local_machine, vendor_key, "AccountName"));
    EXPECT_FALSE(reg.has(reg_root::local_machine, vendor_key, "AccountHive"));
    EXPECT_TRUE(reg.has(reg_root::users, path, "Identity.Converted"));
}

} // namespace
} // namespace tv::test
