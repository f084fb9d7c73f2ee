// Reading the uninstall record: what the uninstaller acts on, and the damaged lines it refuses.
#include "setup/rollback.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

TEST(uninstall_record_reader, reads_every_entry_in_the_record_order) {
    uninstall_record r = parse_uninstall_record(
        "driver, tervane\r\nfile, /opt/tervane/uninstall.dat\r\nfile, /opt/tervane/tervane\r\n"
        "folder, /usr/share/applications/Tervane\r\nfolder, /opt/tervane\r\n"
        "regkey, HKLM\\Software\\Coravell Linkworks\\Tervane\r\nregkey, HKCU\\Software\\X\r\n"
        "regkey, HKCR\\MIME\\Database\\Content Type\\application/tervane\r\n"
        "regkey, HKLM\\Software\\Coravell Linkworks\\\r\nregkey, HKCR\\MIME\\Database\\\r\n");
    EXPECT_EQ(r.hardware_id, "tervane");
    EXPECT_EQ(r.files, (std::vector<std::string>{"/opt/tervane/uninstall.dat", "/opt/tervane/tervane"}));
    EXPECT_EQ(r.folders, (std::vector<std::string>{"/usr/share/applications/Tervane", "/opt/tervane"}));
    ASSERT_EQ(r.keys.size(), 3u);
    EXPECT_EQ(r.keys[0], std::make_pair(setup_hive::hklm, std::string("Software\\Coravell Linkworks\\Tervane")));
    EXPECT_EQ(r.keys[1].first, setup_hive::hkcu);
    EXPECT_EQ(r.keys[2], std::make_pair(setup_hive::hkcr,
                                        std::string("MIME\\Database\\Content Type\\application/tervane")));
    // Keys made on the way to those: apart, so that they go only when empty.
    EXPECT_EQ(r.parent_keys,
              (std::vector<std::pair<setup_hive, std::string>>{
                  {setup_hive::hklm, "Software\\Coravell Linkworks"}, {setup_hive::hkcr, "MIME\\Database"}}));
    EXPECT_EQ(r.skipped, 0);
}

TEST(uninstall_record_reader, skips_lines_that_would_reach_beyond_what_was_installed) {
    const char* bad[] = {
        "file, relative/tervane",          // not absolute
        "file, /opt/tervane/../../etc/passwd", // leaves the folder it names
        "folder, /opt/./tervane",
        "folder, /opt//tervane",
        "file, /opt/tervane/a\tb",          // a control character
        "regkey, HKLM\\",                   // the whole hive
        "regkey, HKCU\\\\Software",
        "regkey, HKLM\\\\",                 // the whole hive, as a key made on the way
        "regkey, HKLM\\Software\\\\",
        "regkey, HKXX\\Software",
        "Driver, tervane",
        "file,/opt/tervane/tervane",
    };
    for (const char* line : bad) {
        uninstall_record r = parse_uninstall_record(std::string("file, /ok\n") + line + "\n");
        EXPECT_EQ(r.skipped, 1) << line;
        EXPECT_EQ(r.files, std::vector<std::string>{"/ok"}) << line;
        EXPECT_TRUE(r.folders.empty() && r.keys.empty() && r.parent_keys.empty() &&
                    r.hardware_id.empty())
            << line;
    }
}

} // namespace
} // namespace tv
