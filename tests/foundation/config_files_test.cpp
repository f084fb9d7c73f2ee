// Loading and saving the configuration files: forms, fall-backs, corrections, safety of saves.
#include "tests/foundation/config_fixture.h"

#include "foundation/key_record.h"
#include "foundation/log.h"

#include "foundation/oshelp.h"
#include "tests/support/child_process.h"
#include "tests/support/forked.h"

#include <csignal>
#include <map>

#include <sys/stat.h>

namespace tv::test {
namespace {

namespace fs = std::filesystem;

// clang-format off
constexpr char header_for_10_0_0_1[] =
    "#\n"
    "#\tDO NOT MODIFY. Tervane recreates this file from scratch every time\n"
    "#\tit needs to modify it. Therefore any changes made to the file while\n"
    "#\tTervane is running will be lost. All custom settings must go into\n"
    "#\ttervane-override.ini file instead, which is a read-only file loaded\n"
    "#\tby Tervane on startup immediately after it loads tervane.ini.\n"
    "#\n"
    "\n"
    "#\n"
    "#\t10.0.0.1\n"
    "#\n"
    "\n";

// Every saved key with a value other than its default, in the form and order a save writes.
constexpr char full_main_lines[] =
    "AllowService         1\n"
    "AutoAway             0\n"
    "AutoAwaySec          600\n"
    "AutoLogin            1\n"
    "AutoUpdate           1\n"
    "Bits                 001b3004\n"
    "BlockByDefault       1\n"
    "BlockMSPorts         1\n"
    "ConfirmEvict         0\n"
    "ConfirmExit          0\n"
    "CustomStatus         gone\\nfishing\\r!\n"
    "DblClick             3\n"
    "FixTcpPort           1\n"
    "FixUdpPort           1\n"
    "GuiAnyone            0\n"
    "GuiUser              alice\n"
    "GuiUser              bob\n"
    "GuideLast            5\n"
    "GuidePage            4\n"
    "GuideShow            0\n"
    "Identity             10.0.0.1\n"
    "ImBlink              0\n"
    "ImEnable             0\n"
    "ImSound              0\n"
    "LabelFormat          [$NICK]\n"
    "LabelType            2\n"
    "LogChats             1\n"
    "NickUpdate           12\n"
    "Nickname             Zoë\n"
    "NoTyping             1\n"
    "OnlineNet            games\n"
    "OnlineNet            work/lan\n"
    "Presence             1\n"
    "ShowOfflines         0\n"
    "SrvConnLast          0\n"
    "SrvProxyAddr         10.9.9.9\n"
    "SrvProxyAuto         0\n"
    "SrvProxyPass         @PASS@\n"
    "SrvProxyPort         3128\n"
    "SrvProxySavePass     1\n"
    "SrvProxyUser         proxyuser\n"
    "Status               %away\n"
    "StatusPeer           0\n"
    "TcpPort              443\n"
    "TrayOnly             0\n"
    "TreeMsgMask          7\n"
    "UdpPort              4000\n"
    "UpdatingTo           1.2.3.4\n"
    "Upnp                 0\n"
    "VerAvail             1.2.4.0\n"
    "VerShown             1.2.0.0\n"
    "WindowState          1 -8 20 640 480\n";
// clang-format on

std::string full_main_text() {
    std::string pass;
    // The enciphered form is computed here and put in place of the six characters @PASS@. EXPECT
    // is used because ASSERT returns without a value and does not compile in a function that
    // returns a string.
    EXPECT_TRUE(encipher_proxy_password("pa ss", pass));
    std::string t = std::string(header_for_10_0_0_1) + full_main_lines;
    t.replace(t.find("@PASS@"), 6, pass);
    return t;
}

// Maps each regular file's path, relative to the folder, to its bytes. Comparing two snapshots
// thus finds changed, added and missing files, leftovers of a save included; empty folders do not
// show.
std::map<std::string, std::string> snapshot(const std::string& folder) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(folder))
        if (e.is_regular_file())
            files[fs::relative(e.path(), folder).string()] = read_text(e.path().string());
    return files;
}

class config_files : public config_fixture {
protected:
    // A folder holding every file a configuration can have.
    void write_full_folder() {
        write_text(at("tervane.ini"), full_main_text());
        write_text(at("client.id"), "Identity 0a000001\n");
        write_text(at("client.pub"), make_public_record(1));
        write_text(at("client.pri"), make_private_record(1));
        // 300 and 120 are the smallest values other than zero that the load accepts in the third
        // and fourth place; 299 or 119 would lose the whole record.
        peer_info a;
        a.text = std::string(600, 'n'); // longer than any fixed line buffer
        a.label_type = 3;
        a.label_format = "$ADDR";
        a.blocked = true;
        a.values[0] = 10;
        a.values[2] = 300;
        a.values[3] = 120;
        peer_info b;
        b.text = "bob";
        b.label_type = 0;
        write_text(at("peers.ini"), peer_info_line(0x05010203, a) + peer_info_line(0x05010204, b));
        write_text(at("aliases.ini"), "5.1.2.3 5.9.9.9\n");
        write_text(at("routes.ini"), "5.1.2.3 10.0.0.0/8 192.168.1.1-192.168.1.9\n");
        // Differs from the 64 that holds without an override, so finding 128 proves that this file
        // was read.
        write_text(at("tervane-override.ini"), "TapQueueSize 128\n");
    }
};

TEST_F(config_files, a_full_folder_loads_and_saves_in_the_exact_forms) {
    write_full_folder();
    auto c = load();
    EXPECT_EQ(c->identity, 0x0a000001u);
    EXPECT_EQ(c->srv_proxy_pass, "pa ss");
    // The file holds backslash sequences; in memory they are real line ends.
    EXPECT_EQ(c->custom_status, "gone\nfishing\r!");
    EXPECT_EQ(c->nickname, "Zoë");
    EXPECT_EQ(c->tap_queue_size, 128u);
    EXPECT_EQ(c->peer_infos.at(0x05010203).text.size(), 600u);
    EXPECT_EQ(c->window_state[1], -8);
    // Both flags are set by hand because nothing was changed: they make the save write the peer
    // records and the key files again.
    c->peers_changed = true;
    c->key_pair_new = true;
    ASSERT_TRUE(c->save());
    EXPECT_EQ(read_text(at("tervane.ini")), full_main_text());
    EXPECT_FALSE(exists(at("tervane-old.ini")));
    EXPECT_EQ(read_text(at("client.id")), "Identity 0a000001\n");
    // The expected text is built from the loaded records, so a field changed by the load would
    // pass here; the file's form and order are what is checked.
    EXPECT_EQ(read_text(at("peers.ini")),
              peer_info_line(0x05010203, c->peer_infos.at(0x05010203)) +
                  peer_info_line(0x05010204, c->peer_infos.at(0x05010204)));
    EXPECT_TRUE(fs::is_directory(at("RSA Keys")));
    EXPECT_TRUE(fs::is_directory(at("Networks")));
    EXPECT_TRUE(fs::is_directory(at("Chat Logs")));
    auto first = snapshot(etc);

    // A second load and save must give the same bytes in each file. Anything that loading altered
    // or saving formatted differently would show up here.
    auto again = load();
    again->peers_changed = true;
    again->key_pair_new = true;
    ASSERT_TRUE(again->save());
    EXPECT_EQ(snapshot(etc), first);
}

// The peers change with every peer met and ask for saves; the main file is written only when its
// text changed or it is gone.
TEST_F(config_files, a_save_writes_the_main_file_only_when_its_text_changed_or_it_is_gone) {
    write_full_folder();
    auto c = load();
    // Brings the main file to its saved state, so that the inode taken next is the one to compare
    // with.
    ASSERT_TRUE(c->save());
    // A write renames a new file in: a new inode.
    const auto inode = [&] {
        // Gives 0 when the file cannot be found, which no real file is expected to have; the
        // ASSERT below keeps two failed calls from passing as an unchanged file.
        struct stat st {};
        return ::stat(at("tervane.ini").c_str(), &st) == 0 ? st.st_ino : ino_t(0);
    };
    const auto written = inode();
    ASSERT_NE(written, 0u);

    c->peers_changed = true;
    c->peer_infos[0x05010209].text = "new peer";
    ASSERT_TRUE(c->save());
    // The peers were written, but the main file's text is the same, so its inode must be too.
    EXPECT_EQ(inode(), written) << "an unchanged main file was written again";
    EXPECT_NE(read_text(at("peers.ini")).find(peer_info_line(0x05010209, c->peer_infos.at(0x05010209))),
              std::string::npos);

    c->nickname = "Someone else";
    ASSERT_TRUE(c->save());
    // The new file exists before it takes the old one's name, so the two cannot share an inode
    // number.
    EXPECT_NE(inode(), written);
    EXPECT_EQ(load()->nickname, "Someone else");

    // The settings in memory have not changed since the last save; the missing file alone must
    // cause the write.
    fs::remove(at("tervane.ini"));
    ASSERT_TRUE(c->save());
    EXPECT_EQ(load()->nickname, "Someone else");
}

TEST_F(config_files, settings_and_key_files_are_private) {
    fs::create_directories(etc);
    // Starts with the folder open to everyone, so that owner-only rights after the save prove they
    // were tightened and not merely set when the folder was made.
    fs::permissions(etc, fs::perms::all);
    auto c = load();
    c->identity = 0x05000001;
    // A peer record and a last message, so that peers.ini and Networks/net exist to be checked.
    c->lookup_peer_info(0x05000002, false);
    c->set_last_message("net", 5);
    ASSERT_TRUE(c->save());
    EXPECT_EQ(fs::status(etc).permissions(), fs::perms::owner_all);
    for (const char* f :
         {"tervane.ini", "client.pub", "client.pri", "client.id", "peers.ini", "Networks/net"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(fs::status(at(f)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    }
    for (const char* d : {"RSA Keys", "Networks", "Chat Logs"}) {
        SCOPED_TRACE(d);
        EXPECT_EQ(fs::status(at(d)).permissions(), fs::perms::owner_all);
    }
}

TEST_F(config_files, a_first_start_makes_a_key_pair_and_keeps_it_until_there_is_an_identity) {
    auto c = load();
    EXPECT_EQ(keys.calls, 1);
    EXPECT_TRUE(c->key_pair_new);
    EXPECT_TRUE(log_history().find("cfg: generting keypair ..") != std::string::npos);
    // Saving without an identity succeeds but writes no key files. key_pair_new stays set, so the
    // save after the enrolment still knows that the pair has to be written.
    ASSERT_TRUE(c->save());
    EXPECT_FALSE(exists(at("client.id")));
    EXPECT_FALSE(exists(at("client.pub")));
    EXPECT_TRUE(c->key_pair_new);
    c->identity = 0x05000007;
    ASSERT_TRUE(c->save());
    EXPECT_EQ(read_text(at("client.id")), "Identity 05000007\n");
    EXPECT_EQ(read_text(at("client.pub")), c->own_public_key);
    EXPECT_EQ(read_text(at("client.pri")), c->own_private_key);
    auto next = load();
    // The counter still stands at 1 from the first load: the second one took the pair from the
    // files.
    EXPECT_EQ(keys.calls, 1);
    EXPECT_EQ(next->own_private_key, c->own_private_key);
}

// A first start (no settings, no identity) beside an existing peers.ini, say from a copied
// profile: its records are read before the first save could write the records over them.
TEST_F(config_files, a_first_start_keeps_the_peer_records_already_there) {
    peer_info p;
    p.text = "kept nickname";
    write_text(at("peers.ini"), peer_info_line(0x05000002, p));
    auto c = load();
    ASSERT_EQ(c->peer_infos.count(0x05000002), 1u);
    EXPECT_EQ(c->peer_infos.at(0x05000002).text, "kept nickname");
    c->identity = 0x05000007;
    // Returns a reference to the record, made if absent, so the text is set in the stored one.
    c->lookup_peer_info(0x05000003, false).text = "new";
    c->peers_changed = true;
    ASSERT_TRUE(c->save());
    auto next = load();
    // Two records: the one read at the first start and the one added after it. Had the first load
    // skipped peers.ini, the save would have left just the new one.
    EXPECT_EQ(next->peer_infos.size(), 2u);
    EXPECT_EQ(next->peer_infos.at(0x05000002).text, "kept nickname");
}

TEST_F(config_files, a_bad_value_stops_the_file_and_keeps_the_lines_before_it) {
    write_text(at("client.id"), "Identity 0a000001\n");
    // SrvPort abc is the third line: the two before it count, and reading of this file ends there.
    // The override file is still read afterwards and gives TcpPort 77.
    write_text(at("tervane.ini"), "Nickname first\nUdpPort 4000\nSrvPort abc\nTcpPort 99\n");
    write_text(at("tervane-override.ini"), "TcpPort 77\n");
    write_text(at("client.pub"), make_public_record(1));
    write_text(at("client.pri"), make_private_record(1));
    auto c = load();
    EXPECT_EQ(c->nickname, "first");
    EXPECT_EQ(c->udp_port, 4000);
    // The built-in value, untouched by the text that is no number.
    EXPECT_EQ(c->srv_port, 12975);
    EXPECT_EQ(c->tcp_port, 77);
    EXPECT_EQ(c->own_public_key, make_public_record(1));
}

TEST_F(config_files, the_old_main_file_is_read_when_the_main_file_is_gone_and_saved_at_once) {
    // Here the identity comes from the old main file itself, as there is no client.id.
    write_text(at("tervane-old.ini"), "Identity 0a000005\nNickname old\n");
    write_text(at("client.pub"), make_public_record(1));
    write_text(at("client.pri"), make_private_record(1));
    auto c = load();
    EXPECT_EQ(c->nickname, "old");
    EXPECT_NE(log_history().find("cfg: recovering from tervane-old.ini"), std::string::npos);
    // The test calls no save: the load has written the new main file and then the old one is gone.
    EXPECT_NE(read_text(at("tervane.ini")).find("Nickname             old\n"), std::string::npos);
    EXPECT_FALSE(exists(at("tervane-old.ini")));
}

TEST_F(config_files, client_id_wins_over_the_main_file_and_forces_a_save) {
    write_text(at("client.id"), "Identity 0a000001\n");
    write_text(at("tervane.ini"), "Identity 10.0.0.2\n");
    write_text(at("client.pub"), make_public_record(1));
    write_text(at("client.pri"), make_private_record(1));
    auto c = load();
    EXPECT_EQ(c->identity, 0x0a000001u);
    // Written by the load, without a call to save, so the two files agree again.
    EXPECT_NE(read_text(at("tervane.ini")).find("Identity             10.0.0.1\n"),
              std::string::npos);
}

TEST_F(config_files, client_id_alone_is_enough_to_go_on) {
    write_text(at("client.id"), "Identity 0a000003\n");
    write_text(at("tervane-override.ini"), "Nickname over\n");
    write_text(at("client.pub"), make_public_record(1));
    write_text(at("client.pri"), make_private_record(1));
    auto c = load();
    EXPECT_EQ(c->identity, 0x0a000003u);
    EXPECT_EQ(c->nickname, "over");
    // The identity from client.id is known before the keys are looked at, so the existing pair is
    // used and none is made.
    EXPECT_EQ(keys.calls, 0);
}

struct refusal_case {
    const char* what;
    std::function<void(config_files&)> prepare;
};

TEST_F(config_files, a_configuration_that_cannot_be_used_is_refused) {
    // Checks the refusal alone, not the message. In the first three rows an identity is known, so
    // unusable keys are not replaced by a new pair.
    const refusal_case cases[] = {
        {"known identity without keys",
         [](config_files& f) { write_text(f.at("client.id"), "Identity 0a000001\n"); }},
        {"a client.pri that does not parse",
         [](config_files& f) {
             write_text(f.at("client.id"), "Identity 0a000001\n");
             write_text(f.at("client.pub"), make_public_record(1));
             write_text(f.at("client.pri"), make_private_record(1).substr(0, 50));
         }},
        {"a client.pub with a byte too many",
         [](config_files& f) {
             write_text(f.at("client.id"), "Identity 0a000001\n");
             // A single byte beyond the record makes it invalid; the whole file must be one
             // record.
             write_text(f.at("client.pub"), make_public_record(1) + "x");
             write_text(f.at("client.pri"), make_private_record(1));
         }},
        {"no server key", [](config_files& f) { fs::remove(f.prog + "/tervane.key"); }},
        {"a server key of neither form",
         [](config_files& f) {
             write_text(f.prog + "/tervane.key", make_public_record(7, false, 256) + "z");
         }},
        {"no key pair can be made", [](config_files& f) { f.keys.fail = true; }},
    };
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.what);
        // A fresh fixture for each row, so that files removed or written for one cannot affect the
        // next.
        TearDown();
        SetUp();
        rc.prepare(*this);
        auto c = make();
        EXPECT_FALSE(c->init());
        EXPECT_FALSE(c->loaded);
    }
}

TEST_F(config_files, the_server_key_is_read_in_either_count_form) {
    // Both forms of the same key must end in the same bytes: the loaded key is held in the compact
    // form whichever was in the file.
    for (bool compact : {false, true}) {
        SCOPED_TRACE(compact);
        write_text(prog + "/tervane.key", make_public_record(0x33, compact, 256));
        auto c = load();
        EXPECT_EQ(c->server_key, make_public_record(0x33, true, 256));
        EXPECT_TRUE(compact_counts);
    }
    // Pins the size of the long form made by the helper, so that the two rounds above really read
    // different layouts.
    EXPECT_EQ(make_public_record(0x33, false, 256).size(), 264u);
}

TEST_F(config_files, corrections_are_applied_after_the_files) {
    // Values outside what the program accepts next to one that is fine: RateTx 100 is raised to
    // 40960 while RateRx 50000 stays. SrvConnMask 13 is binary 1101 and becomes 5, binary 0101.
    write_text(at("tervane.ini"),
               "LabelType 7\nDblClick 4\nRateTx 100\nRateRx 50000\nUdpPort 0\n"
               "SrvConnMask 13\nSrvConnLast 2\nCompression 1\nLogCryptoFile /elsewhere\n");
    reg.put(reg_root::local_machine, vendor_key, "DisableDriverOnExit", uint32_t(1));
    reg.put(reg_root::local_machine, vendor_key, "LocationW", std::string("/opt/tervane"));
    auto c = make();
    // Has to be set between make() and init(), because the fingerprint is taken during the load.
    c->fingerprint_source = [](bytes& fp) {
        fp = "fingerprint";
        return true;
    };
    ASSERT_TRUE(c->init());
    EXPECT_EQ(c->default_peer_info.label_type, 3);
    EXPECT_EQ(c->dbl_click, 0u);
    EXPECT_EQ(c->rate_tx, 40960u);
    EXPECT_EQ(c->rate_rx, 50000u);
    EXPECT_FALSE(c->fix_udp_port);
    EXPECT_EQ(c->srv_conn_mask, 5u);
    EXPECT_EQ(c->srv_conn_last, 0u);
    // Compression 1 in the file arrives as the lowest bit of peer_bits.
    EXPECT_EQ(c->peer_bits & 1, 1u);
    EXPECT_EQ(c->bits, 0x1A3004u);
    // The path /elsewhere from the main file is replaced by one in the configuration folder.
    EXPECT_EQ(c->log_crypto_file, etc + "/tervane-crypto.log");
    EXPECT_EQ(c->upnp_log_file, etc + "/tervane-upnp.log");
    EXPECT_EQ(c->sound_path, prog + "/tervane.wav");
    EXPECT_EQ(c->fingerprint, "fingerprint");
    // The registry value is taken over into driver_flags and then removed from the registry, as
    // the next check shows.
    EXPECT_EQ(c->driver_flags, 1u);
    EXPECT_FALSE(reg.has(reg_root::local_machine, vendor_key, "DisableDriverOnExit"));
    EXPECT_EQ(c->install_folder, "/opt/tervane");
    // Only the label type correction saves.
    EXPECT_NE(read_text(at("tervane.ini")).find("LabelType            3\n"), std::string::npos);
}

// The crypto trace follows LogCrypto: loaded with it on, the trace goes to the corrected file in
// the configuration folder; a later change of either key reaches the trace at once.
TEST_F(config_files, the_crypto_trace_follows_its_keys) {
    // The trace is global to the process. The destructor turns it off even when an ASSERT ends the
    // test early, so that later tests do not write into this one's files.
    struct trace_off {
        ~trace_off() { log_crypto_setup(false, ""); }
    } restore;
    write_text(at("tervane.ini"), "LogCrypto 1\nLogCryptoFile /elsewhere\n");
    auto c = load();
    log_crypto("loaded\n");
    EXPECT_NE(read_text(at("tervane-crypto.log")).find("loaded\n"), std::string::npos);

    const std::string moved = root + "/moved.log";
    // A path set through set_key is used as given, unlike the one from the main file, which the
    // load moved to the configuration folder.
    ASSERT_TRUE(c->set_key("LogCryptoFile", moved));
    log_crypto("moved\n");
    EXPECT_NE(read_text(moved).find("moved\n"), std::string::npos);

    ASSERT_TRUE(c->set_key("LogCrypto", "0"));
    log_crypto("off\n");
    EXPECT_EQ(read_text(moved).find("off\n"), std::string::npos);

    // Turns on only LogCrypto. The line must land in the moved file, which shows that switching
    // the trace off did not lose its path.
    ASSERT_TRUE(c->read_key_text("override", "LogCrypto 1\n"));
    log_crypto("on again\n");
    EXPECT_NE(read_text(moved).find("on again\n"), std::string::npos);
}

TEST_F(config_files, no_low_band_clears_bit_2_of_bits) {
    write_text(at("tervane-override.ini"), "NoLowBand 1\nBits 0\n");
    auto c = load();
    // The file asks for 0, so the bits of 0x182000 are added by the load. 0x4, which is set in the
    // plain result 0x1A3004, is the bit that NoLowBand takes away.
    EXPECT_EQ(c->bits, 0x182000u);
}

TEST_F(config_files, a_never_saved_key_is_honoured_but_not_written_back) {
    write_text(at("client.id"), "Identity 0a000001\n");
    write_text(at("tervane.ini"), "Obfuscate 1\nNickname n\n");
    write_text(at("client.pub"), make_public_record(1));
    write_text(at("client.pri"), make_private_record(1));
    auto c = load();
    // The key takes effect when it is read from the main file; the save below then writes that
    // file without it.
    EXPECT_TRUE(c->obfuscate);
    ASSERT_TRUE(c->save());
    EXPECT_EQ(read_text(at("tervane.ini")).find("Obfuscate"), std::string::npos);
}

TEST_F(config_files, an_over_long_line_cannot_set_a_second_key) {
    // A status that a peer or the server could have chosen, with a key line where a fixed buffer
    // would have cut it.
    std::string status(5000, 's');
    // Puts 18 characters in place of 18, so the length stays 5000 and the comparison with the
    // whole status below is exact.
    status.replace(1023, 18, " Identity 0a000001");
    write_text(at("tervane-override.ini"), "Status " + status + "\nNickname after\n");
    auto c = load();
    EXPECT_EQ(c->identity, 0u);
    EXPECT_EQ(c->status, status);
    EXPECT_EQ(c->nickname, "after");
    // Lines beyond the reader's limit are skipped whole.
    write_text(at("tervane-override.ini"),
               "Status " + std::string(70000, 'x') + " Identity 0a000001\nNickname z\n");
    // The line of over 70000 characters gives neither a status nor an identity, and reading goes
    // on at the next line, so the nickname is found.
    auto d = load();
    EXPECT_EQ(d->identity, 0u);
    EXPECT_EQ(d->status, "");
    EXPECT_EQ(d->nickname, "z");
}

TEST_F(config_files, a_long_proxy_password_does_not_make_the_rest_of_the_file_unreadable) {
    auto c = load();
    c->identity = 0x05000001;
    c->srv_proxy_save_pass = true;
    // Enciphering makes the saved line longer than the 250 characters of the password. The
    // settings written after it show whether the reader kept its place.
    c->srv_proxy_pass = std::string(250, 'q');
    c->srv_proxy_port = 3129; // written after SrvProxyPass
    // Differs from the default, so finding it after the load proves that its line was read.
    c->tray_only = false;
    ASSERT_TRUE(c->save());
    auto d = load();
    EXPECT_EQ(d->srv_proxy_pass, std::string(250, 'q'));
    EXPECT_EQ(d->srv_proxy_port, 3129);
    EXPECT_FALSE(d->tray_only);
}

TEST_F(config_files, values_with_line_ends_survive_a_save) {
    auto c = load();
    c->identity = 0x05000001;
    c->status = "line1\nline2\r\n";
    ASSERT_TRUE(c->save());
    // In the file each line end is a backslash and a letter. A raw line feed would cut the value,
    // and the rest would be read as a line of its own.
    EXPECT_NE(read_text(at("tervane.ini")).find("Status               line1\\nline2\\r\\n\n"),
              std::string::npos);
    EXPECT_EQ(load()->status, "line1\nline2\r\n");
}

struct reader_case {
    const char* line;
    const char* nickname; // expected after the line
};

TEST_F(config_files, key_lines_are_split_as_the_reader_says) {
    // "Anonymous" is the default and marks lines that set nothing: comments, keys without a value
    // and keys in the wrong case. Blanks at the end belong to the value, but a final carriage
    // return does not. The last row holds two backslashes and an r: the first backslash stays and
    // the rest becomes a carriage return, as a backslash has no escape of its own.
    const reader_case cases[] = {
        {"Nickname a b ", "a b "},     {"  \tNickname\t x", "x"},  {"Nickname x\r", "x"},
        {"# Nickname x", "Anonymous"}, {"Nickname", "Anonymous"},  {"Nickname   ", "Anonymous"},
        {"nickname x", "Anonymous"},   {"Nickname x\\ny", "x\ny"}, {"Nickname \\\\r", "\\\r"},
    };
    for (const auto& rc : cases) {
        SCOPED_TRACE(rc.line);
        // Overwrites the file of the row before, and each row loads a new object, so no nickname
        // carries over.
        write_text(at("tervane-override.ini"), std::string(rc.line) + "\n");
        EXPECT_EQ(load()->nickname, rc.nickname);
    }
}

TEST_F(config_files, empty_and_missing_files_are_logged) {
    write_text(at("tervane-override.ini"), "");
    load();
    std::string log = log_history();
    // An empty file and a missing one get different lines, so a user can tell which it was.
    EXPECT_NE(log.find("cfg: [" + at("tervane-override.ini") + "] is empty"), std::string::npos);
    EXPECT_NE(log.find("cfg: cannot open [" + at("tervane.ini") + "]"), std::string::npos);
}

// The values are unsigned, so negative numbers are given by their bits, 0x80000000 being the
// lowest. label_type_after matters only where the record is kept.
struct peer_line_case {
    const char* what;
    uint32_t values[4];
    uint8_t label_type;
    bool kept;
    uint8_t label_type_after;
};

TEST_F(config_files, peer_lines_are_checked_when_loaded) {
    // Zero is accepted in each place. Otherwise the third value must be at least 300 and the
    // fourth at least 120, and a record with a bad value is dropped whole. A label type that is
    // too high costs only itself: 4 becomes 0 and the record stays.
    const peer_line_case cases[] = {
        {"plain", {0, 0, 0, 0}, 2, true, 2},
        {"third 299", {0, 0, 299, 0}, 1, false, 0},
        {"third 300", {0, 0, 300, 0}, 1, true, 1},
        {"third 5000", {0, 0, 5000, 0}, 1, true, 1},
        {"fourth 119", {0, 0, 0, 119}, 1, false, 0},
        {"first negative", {0x80000000u, 0, 0, 0}, 1, false, 0},
        {"second negative", {0, 0xFFFFFFFFu, 0, 0}, 1, false, 0},
        {"label type 4", {0, 0, 0, 0}, 4, true, 0},
    };
    write_text(at("client.id"), "Identity 0a000001\n");
    write_text(at("client.pub"), make_public_record(1));
    write_text(at("client.pri"), make_private_record(1));
    for (const auto& pc : cases) {
        SCOPED_TRACE(pc.what);
        peer_info p;
        p.text = "t";
        p.label_type = pc.label_type;
        std::copy(pc.values, pc.values + 4, p.values);
        // The record is followed by three broken lines: two with bad identifiers and one whose
        // data has an odd number of digits. The size check below shows that none of them makes a
        // record or disturbs the good one.
        write_text(at("peers.ini"),
                   peer_info_line(0x05000002, p) + "zz 00\n0500000x 00\n05000003 abc\n");
        auto c = load();
        ASSERT_EQ(c->peer_infos.count(0x05000002), pc.kept ? 1u : 0u);
        EXPECT_EQ(c->peer_infos.size(), pc.kept ? 1u : 0u);
        if (pc.kept) {
            EXPECT_EQ(c->peer_infos.at(0x05000002).label_type, pc.label_type_after);
            EXPECT_EQ(c->peer_infos.at(0x05000002).values[2], pc.values[2]);
        }
    }
}

TEST_F(config_files, a_peer_record_of_any_length_survives_a_save) {
    auto c = load();
    c->identity = 0x05000001;
    // Far beyond the length at which lines of the settings files are skipped, so peer lines must
    // not fall under that limit.
    c->lookup_peer_info(0x05000002, false).text = std::string(100000, 'n');
    ASSERT_TRUE(c->save());
    EXPECT_EQ(load()->peer_infos.at(0x05000002).text.size(), 100000u);
}

TEST_F(config_files, temporary_records_are_not_saved) {
    auto c = load();
    c->identity = 0x05000001;
    c->lookup_peer_info(0x05000002, false);
    // The second argument marks the record as temporary; it is in memory like the other, but the
    // save leaves it out.
    c->lookup_peer_info(0x05000003, true);
    ASSERT_TRUE(c->save());
    std::string peers = read_text(at("peers.ini"));
    EXPECT_NE(peers.find("05000002 "), std::string::npos);
    EXPECT_EQ(peers.find("05000003"), std::string::npos);
}

TEST_F(config_files, aliases_take_virtual_addresses_only) {
    write_text(
        prog + "/aliases.txt",
        "5.1.2.3 5.9.9.9\n5.1.2.4 21.0.0.1\n21.0.0.1 5.1.1.1\nfoo 5.1.1.1\n5.1.2.5 5.9.9.9\n");
    auto c = load();
    EXPECT_NE(log_history().find("cfg: aliases.txt ok"), std::string::npos);
    EXPECT_EQ(c->alias_to_peer, (std::map<uint32_t, uint32_t>{{0x05090909, 0x05010205}}));
    EXPECT_EQ(c->peer_to_alias,
              (std::map<uint32_t, uint32_t>{{0x05010203, 0x05090909}, {0x05010205, 0x05090909}}));
    // The configuration folder's file is preferred.
    write_text(at("aliases.ini"), "5.0.0.1 5.0.0.2\n");
    // aliases.txt is still in the program folder, yet none of its entries appear: the two files
    // are not merged.
    EXPECT_EQ(load()->alias_to_peer, (std::map<uint32_t, uint32_t>{{0x05000002, 0x05000001}}));
}

TEST_F(config_files, routes_limit_peers_to_their_ranges) {
    auto none = load();
    EXPECT_FALSE(routed_tunneling);
    // Without a routes file there are no limits, so any peer may use any address.
    EXPECT_TRUE(none->in_peer_routes(0x05000009, 0x01020304));

    write_text(at("routes.ini"), "5.1.2.3 10.0.0.0/8  nonsense 10.1.0.9-10.1.0.1 192.168.5.5\n"
                                 "5.1.2.4 0.0.0.0/0\nbad 1.1.1.1\n5.1.2.5\n");
    auto c = load();
    EXPECT_TRUE(routed_tunneling);
    // "nonsense" is dropped. The /8 network, the range given backwards and the single address
    // remain, which makes three.
    EXPECT_EQ(c->routes.at(0x05010203).size(), 3u);
    struct {
        uint32_t peer, addr;
        bool in;
    } const checks[] = {
        {0x05010203, 0x0a000000, true},  {0x05010203, 0x0affffff, true},
        {0x05010203, 0x0b000000, false}, {0x05010203, 0x0a010005, true},
        {0x05010203, 0xc0a80505, true},  {0x05010203, 0xc0a80506, false},
        {0x05010204, 0x00000000, true},  {0x05010204, 0xffffffff, true},
        {0x05010209, 0x0a000001, false},
    };
    for (const auto& ch : checks)
        EXPECT_EQ(c->in_peer_routes(ch.peer, ch.addr), ch.in)
            << std::hex << ch.peer << " " << ch.addr;
}

TEST_F(config_files, an_empty_routes_file_turns_routing_on_with_no_routes) {
    write_text(at("routes.ini"), "");
    auto c = load();
    EXPECT_TRUE(routed_tunneling);
    EXPECT_TRUE(c->routes.empty());
    // With no routes at all nothing is limited, although the file turned routing on. A peer
    // without a line is refused only when there are routes for others.
    EXPECT_TRUE(c->in_peer_routes(1, 2));
}

TEST_F(config_files, a_save_that_runs_out_of_space_loses_nothing) {
    // Writes fail beyond the size limit: first within the private key, then within the main file.
    for (bool new_keys : {true, false}) {
        SCOPED_TRACE(new_keys);
        TearDown();
        SetUp();
        write_full_folder();
        auto before = snapshot(etc);
        // Runs in a child process so that the size limit does not bind the test itself. Exit codes
        // tell the failures apart: 2 the load failed, 1 the save claimed success, 3 the request
        // was lost.
        forked_end end = run_forked([&] {
            auto c = make();
            if (!c->init())
                return 2;
            // Set after init(), so that the load and any save it makes are not limited.
            limit_file_size(new_keys ? 500 : 1000);
            c->nickname = "changed";
            c->peers_changed = true;
            if (new_keys) {
                c->key_pair_new = true;
                c->own_private_key = make_private_record(9);
                c->own_public_key = make_public_record(9);
            }
            c->request_save();
            if (c->save())
                return 1;
            return c->save_requested ? 0 : 3;
        });
        // Writing beyond a file size limit raises SIGXFSZ, which by default ends the process. A
        // signal of 0 shows that the child got an error from the write and finished by itself.
        ASSERT_EQ(end.signal, 0);
        ASSERT_EQ(end.exit_code, 0);
        // Every file is as it was, and no temporary file is left behind.
        EXPECT_EQ(snapshot(etc), before);
        EXPECT_EQ(load()->nickname, "Zoë");
    }
}

TEST_F(config_files, a_failed_save_keeps_its_request) {
    auto c = load();
    c->request_save();
    // tervane.key is a regular file, so no folder can be made below it and the save fails at its
    // first step.
    c->config_folder = prog + "/tervane.key/sub"; // a folder that cannot be made
    EXPECT_FALSE(c->save());
    EXPECT_TRUE(c->save_requested);
}

TEST_F(config_files, key_files_survive_a_process_killed_while_saving) {
    // Leaves a complete, enrolled folder behind, so that even a child killed before its first save
    // finds something valid to load.
    auto c = load();
    c->identity = 0x05000001;
    ASSERT_TRUE(c->save());
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        forked_end end = run_forked_and_kill(
            [&] {
                auto s = make();
                if (!s->init())
                    return;
                // Never ends by itself; the kill stops it. Were init() to fail, the child would
                // leave normally and the check for SIGKILL would catch it.
                for (uint32_t i = 0;; ++i) {
                    // Both halves are made from the same number, so they match within each save;
                    // the cast wraps after 255. A mixture of two saves gives halves of different
                    // keys, except where the numbers coincide.
                    s->own_public_key = make_public_record(static_cast<uint8_t>(i));
                    s->own_private_key = make_private_record(static_cast<uint8_t>(i));
                    s->key_pair_new = true;
                    // The added part runs from 1 to 0x10000, so the identity is never 0 and
                    // changes with each save.
                    s->identity = 0x05000000 + (i & 0xffff) + 1;
                    s->save();
                }
            },
            static_cast<unsigned>(2000 + round * 1500));
        ASSERT_EQ(end.signal, SIGKILL);
        auto after = load();
        ASSERT_TRUE(after->loaded);
        EXPECT_NE(after->identity, 0u);
        // Which of the saved pairs survives is left open; the halves must share a modulus, so that
        // they belong together.
        EXPECT_EQ(key_record_modulus(after->own_public_key),
                  key_record_modulus(after->own_private_key));
    }
}

TEST_F(config_files, an_interrupted_key_save_is_completed_by_the_next_load) {
    write_text(at("client.id"), "Identity 0a000001\n");
    // The private key was replaced, the new public key still waits beside the old one.
    write_text(at("client.pub"), make_public_record(1));
    // The waiting public key fits the private key in place, so the load renames it over the old
    // one.
    write_text(at("client.pub.new"), make_public_record(2));
    write_text(at("client.pri"), make_private_record(2));
    auto c = load();
    EXPECT_EQ(c->own_public_key, make_public_record(2));
    EXPECT_FALSE(exists(at("client.pub.new")));
    // A stale new file that does not belong to the private key is dropped.
    write_text(at("client.pub.new"), make_public_record(3));
    auto d = load();
    EXPECT_EQ(d->own_public_key, make_public_record(2));
    EXPECT_FALSE(exists(at("client.pub.new")));
}

TEST_F(config_files, a_key_save_that_cannot_be_completed_keeps_the_new_public_key) {
    write_text(at("client.id"), "Identity 0a000001\n");
    write_text(at("client.pub.new"), make_public_record(2));
    write_text(at("client.pri"), make_private_record(2));
    // Nothing can be renamed over a folder: the completion fails this time.
    fs::create_directory(at("client.pub"));
    load(false);
    // The waiting file holds the only copy of the public half of this private key, so a failed
    // completion must not delete it.
    ASSERT_TRUE(exists(at("client.pub.new")));
    // With the folder out of the way the next load can finish the rename, and the pair is whole
    // without another save.
    fs::remove(at("client.pub"));
    auto d = load();
    EXPECT_EQ(d->own_public_key, make_public_record(2));
    EXPECT_EQ(d->own_private_key, make_private_record(2));
    EXPECT_FALSE(exists(at("client.pub.new")));
}

} // namespace
} // namespace tv::test

namespace tv::test {
namespace {

TEST_F(config_files, with_root_rights_only_a_root_owned_file_may_move_the_log) {
    // Changing a file's owner and the rule itself both need root, so the test is skipped for other
    // users.
    if (!IsAdmin())
        GTEST_SKIP() << "needs root: the rule is about a process with root rights";
    std::string before = log_file();
    std::string elsewhere = root + "/elsewhere.log";
    write_text(at("tervane-override.ini"), "LogFile " + elsewhere + "\n");
    // Gives the file to a user other than root; its content stays the same in both halves of the
    // test, so the owner alone decides.
    ASSERT_EQ(run_child({"chown", "65534", at("tervane-override.ini")}).exit_code, 0);
    load();
    EXPECT_EQ(log_file(), before);
    EXPECT_NE(log_history().find("cfg: LogFile ignored"), std::string::npos);
    ASSERT_EQ(run_child({"chown", "0", at("tervane-override.ini")}).exit_code, 0);
    load();
    EXPECT_EQ(log_file(), elsewhere);
    // The log target is global to the process and now points into the test's folder; it is put
    // back for the tests that follow.
    log_set_file(before);
}

} // namespace
} // namespace tv::test
