// What the uninstaller tells about what it could not do: a record it cannot read, and each part
// that stays, named with the reason.
#include "setup/setup_actions.h"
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

} // namespace
} // namespace tv
