// The setup's prelude: the package check, the administrator test, the temporary folder, the package
// version and the choice between a new installation and an update.
#include "setup/installer_state.h"
#include "setup/payload_builder.h"
#include "setup/rollback.h"
#include "setup/setup_registry.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/forked.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tv {
namespace {

using test::write_bytes;
namespace fs = std::filesystem;

// The prelude tests pack a small setup file under a private root, let CheckPackage fill the
// fixture's state, and hand that payload to InitInstaller on a fresh InstallerState whose fields
// or error indices they then check. TMPDIR points into the root meanwhile, so temporary folders
// are made where a test can list them. Within the test process, each state given to InitInstaller
// is rolled back afterwards, after a refusal too. This sink keeps error indices in call order and
// drops progress; one test bypasses the prelude and drives the choice of folder names with a
// counter.
class recording_page final : public setup_page_sink {
public:
    void progress(int, int) override {}
    void error(int index) override { errors.push_back(index); }
    std::vector<int> errors;
};

// A private root (store, TMPDIR) and a setup file whose archive holds the given "version".
class prelude : public ::testing::Test {
protected:
    void SetUp() override {
        const char* old = std::getenv("TMPDIR");
        // Copied, because the pointer from getenv may not outlive the setenv below. The flag
        // beside it tells an unset variable from an empty one, which TearDown has to restore
        // differently.
        m_old_tmp = old != nullptr ? old : "";
        m_had_tmp = old != nullptr;
        fs::create_directories(m_root.path() / "tmp");
        ::setenv("TMPDIR", (m_root.path() / "tmp").c_str(), 1);
        m_state.page = &m_page;
    }
    void TearDown() override {
        // Runs while TMPDIR still points into the root and before the member m_root is destroyed.
        RollbackInstall(m_state);
        if (m_had_tmp)
            ::setenv("TMPDIR", m_old_tmp.c_str(), 1);
        else
            ::unsetenv("TMPDIR");
    }
    // A null version leaves the member out of the archive, while an empty string packs an empty
    // member, so the two cases stay distinct. A second call replaces the setup file at the same
    // path and checks it again. It returns void because ASSERT_TRUE can only be used in such a
    // function.
    void setup_file(const std::string* version) {
        write_bytes(m_root.path() / "in/version", version != nullptr ? *version : "");
        write_bytes(m_root.path() / "in/other", "x");
        std::vector<payload_input> members = {{"other", (m_root.path() / "in/other").string(), 1}};
        if (version != nullptr)
            members.push_back({"version", (m_root.path() / "in/version").string(), 0});
        std::string error;
        ASSERT_TRUE(build_payload((m_root.path() / "TervaneSetup").string(), "", members, "", error))
            << error;
        m_state.setup_file = (m_root.path() / "TervaneSetup").string();
        ASSERT_TRUE(CheckPackage(m_state));
    }

    test::temp_root m_root;
    std::string m_old_tmp;
    bool m_had_tmp = false;
    // Declared before m_state, which points to it, so that it is destroyed after it.
    recording_page m_page;
    InstallerState m_state;
};

TEST_F(prelude, check_package_reports_index_1_for_a_file_without_archive) {
    write_bytes(m_root.path() / "TervaneSetup", std::string(20000, 'x'));
    m_state.setup_file = (m_root.path() / "TervaneSetup").string();
    EXPECT_FALSE(CheckPackage(m_state));
    // Comparing the whole vector also shows that the error is reported once, with no other index
    // beside it.
    EXPECT_EQ(m_page.errors, std::vector<int>{1});
}

TEST_F(prelude, reads_the_package_version_and_decides_new_or_update) {
    struct row {
        const char* what;
        // In update rows Version has to come first: the check of installed_version reads element
        // 0.
        std::vector<std::pair<const char*, const char*>> vendor_values;
        bool update;
        const char* folder;
    };
    const row rows[] = {
        {"no vendor key", {}, false, nullptr},
        {"Version without a location", {{"Version", "1.0.0.50"}, {"Profile", "bob"}}, false,
         nullptr},
        {"Version and LocationW", {{"Version", "1.0.0.50"}, {"LocationW", "/opt/elsewhere"}}, true,
         "/opt/elsewhere"},
        {"Version and the older Location", {{"Version", "0.9.7.1"}, {"Location", "/opt/old"}}, true,
         "/opt/old"},
        {"LocationW wins over Location",
         {{"Version", "1.0"}, {"Location", "/opt/old"}, {"LocationW", "/opt/new"}}, true,
         "/opt/new"},
    };
    // The line end belongs to the member but not to the version, which is expected as plain
    // 1.0.0.60.
    const std::string version = "1.0.0.60\r\n";
    setup_file(&version);
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        // The rows share one store. Without this, LocationW "/opt/elsewhere" of the third row
        // would still be there in the fourth and win over its Location "/opt/old".
        SetupRegDeleteTree(setup_hive::hklm, setup_vendor_key);
        for (const auto& [name, value] : r.vendor_values)
            ASSERT_TRUE(SetupRegWriteStr(setup_hive::hklm, setup_vendor_key, name, value));
        InstallerState s;
        s.setup_file = m_state.setup_file;
        s.payload = m_state.payload;
        ASSERT_TRUE(InitInstaller(s));
        EXPECT_EQ(s.package_version, "1.0.0.60");
        EXPECT_EQ(s.update_mode, r.update);
        if (r.update) {
            EXPECT_EQ(s.installed_version, r.vendor_values[0].second);
            // The stored location is taken as it stands, without the root in front; only the
            // default folder of a new installation gets the root.
            EXPECT_EQ(s.install_folder, r.folder);
        } else {
            EXPECT_EQ(s.install_folder, m_root.root() + "/opt/tervane");
        }
        // The temporary folder is new, private, and goes at the end.
        ASSERT_FALSE(s.temp_folder.empty());
        EXPECT_EQ(fs::status(s.temp_folder).permissions(), fs::perms::owner_all);
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test.
        EXPECT_EQ(s.temp_folder.rfind(m_root.root() + "/tmp/te0", 0), 0u) << s.temp_folder;
        const std::string temp = s.temp_folder;
        RollbackInstall(s);
        EXPECT_FALSE(fs::exists(temp));
    }
}

TEST_F(prelude, a_version_member_without_a_leading_number_ends_the_prelude) {
    // The number has to open the member: in the last text it stands on the second line and is not
    // looked for there.
    for (const char* text : {"x1.0.0.60", "", "\r\n1.0"}) {
        SCOPED_TRACE(text);
        const std::string version = text;
        setup_file(&version);
        InstallerState s;
        s.payload = m_state.payload;
        EXPECT_FALSE(InitInstaller(s));
        RollbackInstall(s);
    }
    setup_file(nullptr);
    InstallerState s;
    s.payload = m_state.payload;
    EXPECT_FALSE(InitInstaller(s));
    RollbackInstall(s);
    // Its 65 characters are all digits, so unlike the texts above it is refused for its length.
    const std::string too_long(65, '1');
    setup_file(&too_long);
    InstallerState t;
    t.payload = m_state.payload;
    EXPECT_FALSE(InitInstaller(t));
    RollbackInstall(t);
    EXPECT_TRUE(m_page.errors.empty());
}

TEST_F(prelude, without_root_reports_index_3_and_makes_nothing) {
    const std::string version = "1.0.0.60";
    setup_file(&version);
    // Listed after the setup file is built, so that only what InitInstaller makes can cause a
    // difference.
    const std::string before = test::tree_listing(m_root.path() / "tmp");
    // The effective user is changed in a child process, so the test itself keeps its rights. The
    // child needs a page of its own, since what it records in memory never reaches the parent.
    test::forked_end end = test::run_forked([&] {
        // Exit code 2 tells a user change that was refused from a wrong result of the prelude,
        // which gives 1.
        if (::seteuid(65534) != 0)
            return 2;
        recording_page page;
        InstallerState s;
        s.page = &page;
        s.payload = m_state.payload;
        return !InitInstaller(s) && page.errors == std::vector<int>{3} ? 0 : 1;
    });
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_EQ(test::tree_listing(m_root.path() / "tmp"), before);
}

TEST_F(prelude, temporary_folder_names_that_exist_are_missed_tries) {
    const fs::path base = m_root.path() / "tmp";
    uint32_t next = 0x100000; // masked to 20 bits: the names start at te000000.tmp
    // Held by reference, next both steers the names and counts the tries: the first call uses 0, 1
    // and 2 on taken names and succeeds with 3.
    auto counter = [&next] { return next++; };
    // Taken names: a folder, a file, and a link to a folder elsewhere (never used).
    fs::create_directories(base / "te000000.tmp");
    write_bytes(base / "te000001.tmp", "");
    fs::create_directories(m_root.path() / "elsewhere");
    fs::create_directory_symlink(m_root.path() / "elsewhere", base / "te000002.tmp");
    std::string out;
    ASSERT_TRUE(make_setup_temp_folder(base.string(), counter, out));
    EXPECT_EQ(out, (base / "te000003.tmp").string());
    EXPECT_EQ(fs::status(out).permissions(), fs::perms::owner_all);

    // Twenty taken names in a row: no folder.
    for (uint32_t i = 0; i < 20; ++i) {
        char name[16];
        // Gives te000010.tmp to te000023.tmp, 12 characters each, which fit the buffer with their
        // terminator.
        std::snprintf(name, sizeof name, "te0%05x.tmp", 0x10u + i);
        fs::create_directories(base / name);
    }
    next = 0x10;
    EXPECT_FALSE(make_setup_temp_folder(base.string(), counter, out));
    // Exactly twenty tries were made, so the free name te000024.tmp was not reached.
    EXPECT_EQ(next, 0x10u + 20);
}

} // namespace
} // namespace tv
