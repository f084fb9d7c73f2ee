// The operations of config_store and ui_settings: peer keys, routes, marks, the start-up entry.
#include "tests/foundation/config_fixture.h"

#include <cstdlib>
#include <map>

namespace tv::test {
namespace {

namespace fs = std::filesystem;

// Tests call make() for a second object when the answer must come from the files and not from what
// `c` holds in memory.
class config_store_ops : public config_fixture {
protected:
    void SetUp() override {
        config_fixture::SetUp();
        c = make();
        c->register_keys();
    }
    std::unique_ptr<config> c;
};

// The map makes the comparison independent of visiting order, but a second visit to one address
// would overwrite the first unnoticed.
struct key_collector final : peer_key_visitor {
    void on_peer_key(uint32_t addr, const bytes& key) override { seen[addr] = key; }
    std::map<uint32_t, bytes> seen;
};

TEST_F(config_store_ops, peer_keys_are_kept_in_files_named_by_address) {
    // The highest byte comes first in the file name: 0x05010203 gives 5.1.2.3.
    c->put_peer_key(0x05010203, make_public_record(1));
    EXPECT_EQ(read_text(at("RSA Keys/5.1.2.3.pub")), make_public_record(1));
    auto other = make();
    bytes key;
    ASSERT_TRUE(other->get_peer_key(0x05010203, key));
    EXPECT_EQ(key, make_public_record(1));
    EXPECT_FALSE(other->get_peer_key(0x05010204, key));

    // A new key for the address replaces the file and what a reader of the cache gets.
    c->put_peer_key(0x05010203, make_public_record(2));
    EXPECT_EQ(read_text(at("RSA Keys/5.1.2.3.pub")), make_public_record(2));
    ASSERT_TRUE(make()->get_peer_key(0x05010203, key));
    EXPECT_EQ(key, make_public_record(2));
    ASSERT_TRUE(c->get_peer_key(0x05010203, key));
    EXPECT_EQ(key, make_public_record(2));

    // A file that does not hold exactly one public record counts as no key.
    const std::pair<const char*, bytes> bad[] = {
        {"5.0.0.1.pub", make_public_record(1) + "x"},
        {"5.0.0.2.pub", make_private_record(1)},
        {"5.0.0.3.pub", bytes(2000, '\0')},
    };
    for (const auto& [name, data] : bad) {
        SCOPED_TRACE(name);
        write_text(at(std::string("RSA Keys/") + name), data);
        uint32_t addr = 0;
        ASSERT_TRUE(str_to_ip(std::string(name).substr(0, 7), addr));
        EXPECT_FALSE(other->get_peer_key(addr, key));
    }

    c->delete_peer_key(0x05010203);
    EXPECT_FALSE(exists(at("RSA Keys/5.1.2.3.pub")));
    // `c` returned this key just before, so deleting only the file and keeping a copy in memory
    // would fail here.
    EXPECT_FALSE(c->get_peer_key(0x05010203, key));
}

TEST_F(config_store_ops, for_each_peer_key_visits_loadable_keys_of_real_addresses) {
    c->put_peer_key(0x05010203, make_public_record(1));
    c->put_peer_key(0x05010204, make_public_record(2));
    // This key is well formed, so only the name can rule the file out. The next name parses, but
    // to the zero address, and the last has a good address with unusable content.
    write_text(at("RSA Keys/junk.pub"), make_public_record(3));
    write_text(at("RSA Keys/0.0.0.0.pub"), make_public_record(4));
    write_text(at("RSA Keys/5.0.0.9.pub"), "broken");
    key_collector v;
    make()->for_each_peer_key(v);
    EXPECT_EQ(v.seen, (std::map<uint32_t, bytes>{{0x05010203, make_public_record(1)},
                                                 {0x05010204, make_public_record(2)}}));
}

TEST_F(config_store_ops, last_message_marks_round_trip_and_saturate) {
    c->set_last_message("lan", 4294967295u);
    EXPECT_EQ(read_text(at("Networks/lan")), "LastMessage 4294967295\n");
    EXPECT_EQ(c->get_last_message("lan"), 4294967295u);
    // 4294967296 is one above the 32-bit maximum and must read as 4294967295, not wrap to 0. A
    // negative number or a keyword in lower case gives 0.
    const std::pair<const char*, uint32_t> files[] = {
        {"LastMessage 4294967296\n", 4294967295u},
        {"LastMessage 12", 12},
        {"LastMessage\t7 trailing", 7},
        {"LastMessage -1\n", 0},
        {"lastmessage 5\n", 0},
        {"garbage\n", 0},
    };
    for (const auto& [text, value] : files) {
        SCOPED_TRACE(text);
        write_text(at("Networks/lan"), text);
        // `c` itself wrote 4294967295, so the rows after the first pass only if the file is read
        // again.
        EXPECT_EQ(c->get_last_message("lan"), value);
    }
    EXPECT_EQ(c->get_last_message("never"), 0u);
}

TEST_F(config_store_ops, network_names_cannot_leave_the_networks_folder) {
    const char* names[] = {"../x",  "a/b",  ".",       "..",        "..\\..\\y",
                           "ctl\n", "100%", ".hidden", "plain name"};
    // Starts at 1 because a name without a mark reads as 0.
    uint32_t mark = 1;
    for (const char* name : names) {
        SCOPED_TRACE(name);
        c->set_last_message(name, mark);
        EXPECT_EQ(c->get_last_message(name), mark);
        ++mark;
    }
    // Every mark is a file directly inside Networks, and nothing else was written.
    size_t files = 0;
    // Walking from etc catches a file that landed beside Networks. One written above etc is not
    // seen, but leaves the count short of nine, as would two names sharing one file.
    for (const auto& e : fs::recursive_directory_iterator(etc)) {
        if (e.is_regular_file()) {
            EXPECT_EQ(e.path().parent_path(), fs::path(at("Networks")));
            ++files;
        }
    }
    EXPECT_EQ(files, std::size(names));
    EXPECT_TRUE(exists(at("Networks/plain name")));
    // A mark under the empty name is not kept, so the 5 reads back as 0.
    c->set_last_message("", 5);
    EXPECT_EQ(c->get_last_message(""), 0u);
}

TEST_F(config_store_ops, the_start_up_entry_is_made_and_removed) {
    ::setenv("TERVANE_ROOT", root.c_str(), 1);
    EXPECT_FALSE(c->has_startup_link());
    c->create_startup_link();
    EXPECT_TRUE(c->has_startup_link());
    // TERVANE_ROOT puts the entry below the test's root instead of the system's own /etc.
    std::string text = read_text(root + "/etc/xdg/autostart/tervane.desktop");
    EXPECT_NE(text.find("Exec="), std::string::npos);
    EXPECT_NE(text.find(prog + "/tervane"), std::string::npos);
    c->remove_startup_link();
    EXPECT_FALSE(c->has_startup_link());
    ::unsetenv("TERVANE_ROOT");
}

} // namespace
} // namespace tv::test
