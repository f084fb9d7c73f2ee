// What the uninstaller tells about what it could not do: a record it cannot read, and each part
// that stays, named with the reason.
#include "setup/setup_actions.h"
#include "tests/setup/client_fixture.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace tv {
namespace {

using namespace test;

TEST(uninstall_account, a_record_it_cannot_read_is_named_with_the_reason) {
    struct row {
        const char* what;
        void (*make)(const fs::path& record);
        const char* reason;
    };
    const row rows[] = {
        {"missing", [](const fs::path&) {}, "there is no such file"},
        {"a folder", [](const fs::path& r) { fs::create_directories(r / "x"); }, "not a regular file"},
        {"a link", [](const fs::path& r) { fs::create_symlink("/etc/hostname", r); }, "not a regular file"},
        {"too large", [](const fs::path& r) { write_bytes(r, std::string((1 << 20) + 1, 'x')); },
         "larger than a record can be"},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        temp_root root;
        const std::string dir = root.root() + "/opt/tervane";
        fs::create_directories(dir);
        r.make(dir + "/uninstall.dat");
        std::vector<std::string> left;
        EXPECT_FALSE(Uninstall(dir, uninstall_options{}, &left));
        EXPECT_EQ(left, std::vector<std::string>{dir + "/uninstall.dat: " + r.reason});
    }
}

TEST(uninstall_account, each_part_that_stays_is_named_with_the_reason) {
    temp_root root;
    scratch_folder elsewhere;
    const std::string dir = root.root() + "/opt/tervane";
    write_bytes(dir + "/tervane", "program");
    write_bytes(elsewhere / "x", "not the installation's");
    // A listed file behind a link that replaced a folder of the installation: the link is never
    // opened as a folder.
    fs::create_symlink(elsewhere.path(), dir + "/lib");
    write_bytes(dir + "/uninstall.dat", "driver, \nfile, " + dir + "/uninstall.dat\nfile, " + dir +
                                            "/lib/x\nfile, " + dir + "/tervane\nfolder, " + dir + "\n");
    std::vector<std::string> left;
    ASSERT_TRUE(Uninstall(dir, uninstall_options{}, &left));
    EXPECT_EQ(left, std::vector<std::string>{dir + "/lib/x: " + std::strerror(ENOTDIR)});
    EXPECT_FALSE(fs::exists(dir + "/tervane"));
    EXPECT_EQ(read_bytes(elsewhere / "x"), "not the installation's");
}

// An adapter that the tool cannot remove keeps what removes it: the tool, the uninstall program
// and the record, so that a second run finishes the uninstallation.
TEST(uninstall_account, an_adapter_that_stays_keeps_the_tool_and_the_record_for_another_run) {
    temp_root root;
    scratch_folder tools;
    recording_tool tool(tools.path());
    const std::string dir = root.root() + "/opt/tervane";
    fs::create_directories(dir);
    fs::copy_file(tool.script, dir + "/adaptctl");
    write_bytes(dir + "/uninstall", "program", 0755);
    write_bytes(dir + "/tervane", "program", 0755);
    const std::string record = "driver, tervane\nfile, " + dir + "/uninstall.dat\nfile, " + dir +
                               "/adaptctl\nfile, " + dir + "/uninstall\nfile, " + dir +
                               "/tervane\nfolder, " + dir + "\n";
    write_bytes(dir + "/uninstall.dat", record);
    tool.exit_with(2, "remove");
    std::vector<std::string> left;
    ASSERT_TRUE(Uninstall(dir, uninstall_options{}, &left));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].rfind(dir + "/adaptctl remove: ", 0), 0u) << left[0];
    EXPECT_FALSE(fs::exists(dir + "/tervane"));
    EXPECT_TRUE(fs::exists(dir + "/adaptctl"));
    EXPECT_TRUE(fs::exists(dir + "/uninstall"));
    EXPECT_EQ(read_bytes(dir + "/uninstall.dat"), record);

    // Once the tool removes the adapter, the next run takes the rest.
    tool.exit_with(0, "remove");
    ASSERT_TRUE(Uninstall(dir, uninstall_options{}, &left));
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(tool.calls().size(), 2u);
}

} // namespace
} // namespace tv
