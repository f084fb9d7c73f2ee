// What the adapter tool accepts as an interface name and a hardware address, its adapter list file
// and the boot unit it writes (checked by systemd's own unit checker where it is installed).
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "adaptctl/adapter_list.h"
#include "foundation/process.h"
#include "foundation/process_output.h"
#include "tests/support/temp_root.h"

namespace tv {
namespace {

TEST(adapter_names, kernel_acceptable_names_only) {
    const std::pair<const char*, bool> rows[] = {
        {"tervane0", true},
        {"Tervane", true},
        {"a", true},
        {"abcdefghijklmno", true},   // 15 bytes
        {"abcdefghijklmnop", false}, // 16 bytes
        {"", false},
        {".", false},
        {"..", false},
        {"...", true},
        {"a b", false},
        {"a\tb", false},
        {" a", false},
        {"a/b", false},
        {"/", false},
        {"a:1", false},
        {"tervane%d", false},
        {"caf\xc3\xa9", false},
        {"a\nb", false},
    };
    for (const auto& [name, ok] : rows)
        EXPECT_EQ(valid_adapter_name(name), ok) << "[" << name << "]";
}

TEST(adapter_macs, twelve_hex_digits_of_a_unicast_address) {
    struct row {
        const char* text;
        bool ok;
        mac_addr mac;
    };
    const row rows[] = {
        {"7A7905010203", true, {0x7a, 0x79, 0x05, 0x01, 0x02, 0x03}},
        {"7a79050102ff", true, {0x7a, 0x79, 0x05, 0x01, 0x02, 0xff}},
        {"020000000001", true, {0x02, 0, 0, 0, 0, 1}},
        {"7B7905010203", false, {}}, // group bit
        {"010000000000", false, {}},
        {"FFFFFFFFFFFF", false, {}}, // broadcast
        {"000000000000", false, {}},
        {"7A790501020", false, {}},
        {"7A79050102030", false, {}},
        {"7A:79:05:01:02:03", false, {}},
        {"7A79050102G3", false, {}},
        {"xyz", false, {}},
        {"", false, {}},
        {"7A790501020 ", false, {}},
    };
    for (const auto& r : rows) {
        mac_addr got{9, 9, 9, 9, 9, 9};
        EXPECT_EQ(parse_mac_text(r.text, got), r.ok) << r.text;
        if (r.ok) {
            EXPECT_EQ(got, r.mac) << r.text;
            mac_addr again;
            ASSERT_TRUE(parse_mac_text(mac_text(got), again));
            EXPECT_EQ(again, got);
        } else {
            EXPECT_EQ(got, (mac_addr{9, 9, 9, 9, 9, 9})) << r.text << ": changed on failure";
        }
    }
}

TEST(adapter_list, round_trip_and_bad_lines_left_out) {
    std::vector<adapter_entry> list = {
        {"tervane0", {0x7a, 0x79, 5, 1, 2, 3}, true, false},
        {"Tervane", {0x02, 0, 0, 0, 0, 1}, false, true},
    };
    int bad = -1;
    EXPECT_EQ(parse_adapter_list(format_adapter_list(list), bad), list);
    EXPECT_EQ(bad, 0);

    std::string text = "# comment\n"
                       "\n"
                       "tervane0 7A7905010203 up noautoconf\r\n"
                       "a/b 7A7905010203 up autoconf\n"      // bad name
                       "tervane1 7B7905010203 up autoconf\n" // multicast
                       "tervane2 7A7905010203 maybe autoconf\n"
                       "tervane3 7A7905010203 up\n"
                       "tervane4 7A7905010203 up autoconf extra\n"
                       "tervane0 020000000001 down autoconf\n"   // a second tervane0
                       "  Tervane\t020000000001  down autoconf"; // no final line end
    auto got = parse_adapter_list(text, bad);
    EXPECT_EQ(bad, 6);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], list[0]);
    EXPECT_EQ(got[1], list[1]);
}

// Runs systemd's unit checker on a unit file; -1 when it is not installed.
int verify_unit(const std::string& path) {
    for (const char* p : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"})
        if (::access(p, X_OK) == 0) {
            int code = -1;
            return run_process({p, "verify", path}, 60000, code) ? code : -2;
        }
    return -1;
}

TEST(boot_unit, tool_paths_with_specials_reach_systemd_intact) {
    test::temp_root root;
    // A tool in a folder whose name holds a blank, a specifier and a command separator. The unit
    // checker fails on a command that is not executable, so a wrongly quoted path fails the check.
    auto dir = root.path() / "opt/a b%n;x";
    std::filesystem::create_directories(dir);
    auto tool = dir / "adaptctl";
    { std::ofstream(tool) << "#!/bin/sh\nexit 0\n"; }
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    std::string text;
    ASSERT_TRUE(boot_unit_text(tool.string(), text));
    EXPECT_NE(text.find(" lumbrick restore\n"), std::string::npos);
    auto unit = root.path() / "tervane-adapter.service";
    { std::ofstream(unit) << text; }
    int rc = verify_unit(unit.string());
    if (rc == -1)
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    EXPECT_EQ(rc, 0) << text;

    // The same unit for a tool that does not exist fails the check: the check can fail.
    ASSERT_TRUE(boot_unit_text((dir / "missing").string(), text));
    { std::ofstream(unit) << text; }
    EXPECT_NE(verify_unit(unit.string()), 0);
}

// systemd's exposure score of a unit file (0 to 10, lower is safer), read from its offline
// security review; -1 when systemd-analyze is not installed, -2 when the review did not run.
double exposure(const std::string& unit) {
    for (const char* p : {"/usr/bin/systemd-analyze", "/bin/systemd-analyze"})
        if (::access(p, X_OK) == 0) {
            std::string out;
            auto r = run_process_output({p, "security", "--offline=yes", "--no-pager", unit}, {},
                                        60000, 1 << 20, out);
            auto at = out.find("Overall exposure level for ");
            if (r.how != process_result::exited || at == std::string::npos)
                return -2;
            at = out.find(": ", at);
            return at == std::string::npos ? -2 : std::strtod(out.c_str() + at + 2, nullptr);
        }
    return -1;
}

TEST(boot_unit, restore_runs_in_a_sandbox) {
    test::temp_root root;
    auto tool = root.path() / "adaptctl";
    { std::ofstream(tool) << "#!/bin/sh\nexit 0\n"; }
    std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    std::string text;
    ASSERT_TRUE(boot_unit_text(tool.string(), text));
    auto unit = root.path() / "tervane-adapter.service";
    { std::ofstream(unit) << text; }
    double score = exposure(unit.string());
    if (score == -1)
        GTEST_SKIP() << "systemd-analyze is not installed (Debian package systemd)";
    // A oneshot that needs only CAP_NET_ADMIN, the tun device and netlink can be shut in far
    // enough; without its sandbox the unit scores 9.5 ("UNSAFE").
    EXPECT_GE(score, 0) << text;
    EXPECT_LE(score, 4.0) << text;
}

TEST(boot_unit, paths_systemd_cannot_take_refused) {
    for (const char* path :
         {"/opt/tervane\n/adaptctl", "/opt/ter\x01vane/adaptctl", "/opt/a\"b/adaptctl",
          "/opt/a\\b/adaptctl", "/opt/a'b/adaptctl", "/opt/a$b/adaptctl"}) {
        std::string text = "unchanged";
        EXPECT_FALSE(boot_unit_text(path, text)) << path;
        EXPECT_EQ(text, "unchanged");
    }
}

} // namespace
} // namespace tv
