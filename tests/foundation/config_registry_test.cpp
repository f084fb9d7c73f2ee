// The configuration over the real hive-file registry store: adapter-driver flags and a migration.
#include "foundation/log.h"
#include "foundation/registry.h"
#include "tests/foundation/config_fixture.h"

#include <cstdlib>

namespace tv::test {
namespace {

namespace fs = std::filesystem;

// Runs the configuration on the registry store that keeps its hives in files, with the environment
// pointing the system root and the home folders into the test's private folder. Each test first
// writes values through the Reg functions, then lets init read them, and checks both the config
// and what is left in the store.
class config_hive : public config_fixture {
protected:
    // The base set-up has to run first: it creates root, which the paths below are built from, and
    // sets etc, which is replaced here by the folder under XDG_CONFIG_HOME.
    void SetUp() override {
        config_fixture::SetUp();
        ::setenv("TERVANE_ROOT", (root + "/sys").c_str(), 1);
        ::setenv("HOME", (root + "/home").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root + "/home/.config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root + "/home/.local/share").c_str(), 1);
        etc = root + "/home/.config/Tervane";
    }
    void TearDown() override {
        ::unsetenv("TERVANE_ROOT");
        config_fixture::TearDown();
    }
    std::unique_ptr<config> make_real() {
        auto c = make();
        // Replaces the memory registry that make() put in; the folders and the key source stay.
        c->registry = &file_registry();
        return c;
    }
};

TEST_F(config_hive, driver_flags_come_from_the_machine_store_and_go_back_to_it) {
    ASSERT_TRUE(RegWriteDword(reg_root::local_machine, vendor_key, "DisableDriverOnExit", 0));
    ASSERT_TRUE(RegWriteDword(reg_root::local_machine, vendor_key, "DriverFlags", 4));
    auto c = make_real();
    ASSERT_TRUE(c->init());
    EXPECT_EQ(c->driver_flags, 4u);
    uint32_t v = 0;
    // init also removes this value from the store, so reading it now has to fail.
    EXPECT_FALSE(RegReadDword(reg_root::local_machine, vendor_key, "DisableDriverOnExit", v));
    c->driver_flags = 6;
    c->is_admin = true;
    ASSERT_TRUE(c->save());
    ASSERT_TRUE(RegReadDword(reg_root::local_machine, vendor_key, "DriverFlags", v));
    EXPECT_EQ(v, 6u);
}

TEST_F(config_hive, old_settings_in_the_users_hive_are_converted) {
    ASSERT_TRUE(RegWriteDword(reg_root::current_user, vendor_key, "Identity", 0x05000011));
    ASSERT_TRUE(RegWriteStr(reg_root::current_user, vendor_key, "Nick", "from the hive"));
    bytes key = make_public_record(4, false);
    {
        // The private part must use the same count form as the public record before it. The scope
        // ends with the block, so init doesn't run under it.
        count_form_scope f(false);
        put_u8(key, 1);
        put_blob(key, "n");
        put_blob(key, "d");
    }
    ASSERT_TRUE(RegWriteValue(reg_root::current_user, vendor_key, "Key", reg_binary, key));
    ASSERT_TRUE(
        RegWriteDword(reg_root::current_user, std::string(vendor_key) + "\\Notices", "lan", 12));
    auto c = make_real();
    // With no folder given, init has to work it out from the environment.
    c->config_folder.clear();
    ASSERT_TRUE(c->init());
    EXPECT_EQ(c->config_folder, etc);
    EXPECT_EQ(c->nickname, "from the hive");
    EXPECT_EQ(c->identity, 0x05000011u);
    EXPECT_EQ(c->get_last_message("lan"), 12u);
    uint32_t converted = 0;
    // The marker holds the converted identity itself, not just a yes or no.
    ASSERT_TRUE(RegReadDword(reg_root::current_user, vendor_key, "Identity.Converted", converted));
    EXPECT_EQ(converted, 0x05000011u);
    EXPECT_FALSE(RegKeyExists(reg_root::current_user, std::string(vendor_key) + "\\Notices"));
}

} // namespace
} // namespace tv::test
