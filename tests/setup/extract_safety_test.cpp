// Writing and deleting as the setup does, with links planted where it writes: nothing outside the
// target is written or deleted, and a target is either the old file or the whole new one.
#include "setup/payload.h"
#include "setup/payload_builder.h"
#include "setup/setup_files.h"
#include "tests/setup/setup_fixture.h"
#include "tests/support/forked.h"

#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>

namespace tv {
namespace {

using test::noise;
using test::read_bytes;
using test::scratch_folder;
using test::text_bytes;
using test::tree_listing;
using test::write_bytes;
namespace fs = std::filesystem;

// An archive with one big deflated member "tervane" and a small one "license.txt" (made once for
// the suite), plus for each test a folder "outside" holding a file that must never change.
class extract_safety : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_files = new scratch_folder;
        s_big = new std::string(text_bytes(16u << 20));
        write_bytes(*s_files / "in/tervane", *s_big);
        write_bytes(*s_files / "in/license.txt", "licence text");
        std::string error;
        ASSERT_TRUE(build_payload(*s_files / "setup.bin", "",
                                  {{"tervane", *s_files / "in/tervane", 1},
                                   {"license.txt", *s_files / "in/license.txt", 1}},
                                  "", error))
            << error;
        payload_error err;
        ASSERT_TRUE(locate_payload(*s_files / "setup.bin", s_where, err)) << err.text;
    }
    static void TearDownTestSuite() {
        delete s_files;
        delete s_big;
    }
    void SetUp() override {
        write_bytes(m_dir / "outside/secret", "do not touch", 0600);
        fs::create_directories(m_dir / "opt/tervane");
        m_outside = tree_listing(m_dir / "outside");
    }

    static scratch_folder* s_files;
    static std::string* s_big;
    static payload_location s_where;
    const std::string& m_big = *s_big;
    const payload_location& m_where = s_where;
    scratch_folder m_dir;
    std::string m_outside;
};

scratch_folder* extract_safety::s_files = nullptr;
std::string* extract_safety::s_big = nullptr;
payload_location extract_safety::s_where;

TEST_F(extract_safety, a_link_at_the_target_is_replaced_not_followed) {
    fs::create_symlink(m_dir / "outside/secret", m_dir / "opt/tervane/license.txt");
    ASSERT_TRUE(ExtractFile(m_where, "license.txt", m_dir / "opt/tervane", true));
    EXPECT_FALSE(fs::is_symlink(m_dir / "opt/tervane/license.txt"));
    EXPECT_TRUE(test::same_bytes(read_bytes(m_dir / "opt/tervane/license.txt"), "licence text"));
    EXPECT_EQ(tree_listing(m_dir / "outside"), m_outside);
}

TEST_F(extract_safety, a_link_in_a_parent_folder_is_refused) {
    // The install folder, or a folder above it, replaced by a link to a folder elsewhere.
    fs::create_directory_symlink(m_dir / "outside", m_dir / "opt/tervane/sub");
    fs::create_directory_symlink(m_dir / "outside", m_dir / "linked");
    const std::string targets[] = {m_dir / "opt/tervane/sub", m_dir / "linked",
                                   m_dir / "linked/../opt/tervane"};
    for (const std::string& t : targets) {
        SCOPED_TRACE(t);
        payload_error err;
        EXPECT_FALSE(ExtractFile(m_where, "license.txt", t, true, 0644, &err));
        EXPECT_EQ(err.code, 873);
        EXPECT_FALSE(ExtractFile(m_where, "license.txt", t + "/secret", false, 0644, &err));
    }
    EXPECT_EQ(tree_listing(m_dir / "outside"), m_outside);
}

TEST_F(extract_safety, a_process_killed_while_extracting_leaves_the_old_file_or_the_new_one) {
    write_bytes(m_dir / "opt/tervane/tervane", "old program", 0755);
    const fs::path folder = m_dir / "opt/tervane";
    // A file beside the target holding at least `bytes`: the new file part-written.
    auto written = [&folder](uintmax_t bytes) {
        return [&folder, bytes] {
            std::error_code ec;
            for (const auto& e : fs::directory_iterator(folder, ec)) {
                if (e.path().filename() == "tervane")
                    continue;
                const uintmax_t size = fs::file_size(e.path(), ec);
                if (!ec && size >= bytes)
                    return true;
            }
            return false;
        };
    };
    // Kill points spread over the extraction: at times (before, during or after the writing,
    // whatever the machine's load makes of them) and at amounts of the new file written, which
    // land while it is being written however slow the machine is. Each run leaves either file,
    // whole; a temporary file left behind shows a kill that landed while the new file was written.
    auto extract = [&] { ExtractFile(m_where, "tervane", folder, true, 0755); };
    int interrupted = 0;
    auto check = [&] {
        const std::string now = read_bytes(folder / "tervane");
        EXPECT_TRUE(now == "old program" || now == m_big) << "size " << now.size();
        for (const auto& e : fs::directory_iterator(folder)) {
            if (e.path().filename() != "tervane") {
                ++interrupted;
                fs::remove(e.path());
            }
        }
    };
    for (unsigned ms : {1u, 3u, 8u, 27u, 90u, 200u}) {
        SCOPED_TRACE(std::to_string(ms) + " ms");
        test::run_forked_and_kill(extract, ms * 1000);
        check();
    }
    for (uintmax_t mib : {0u, 1u, 6u, 12u, 15u}) {
        SCOPED_TRACE(std::to_string(mib) + " MiB written");
        test::run_forked_and_kill_when(extract, written(mib << 20));
        check();
    }
    EXPECT_GT(interrupted, 0) << "no kill landed while the file was written";
}

TEST_F(extract_safety, a_full_disk_leaves_the_old_file_and_no_temporary_file) {
    write_bytes(m_dir / "opt/tervane/tervane", "old program", 0755);
    test::forked_end end = test::run_forked([&] {
        test::limit_file_size(1 << 20);
        payload_error err;
        bool ok = ExtractFile(m_where, "tervane", m_dir / "opt/tervane", true, 0755, &err);
        return !ok && err.text.find("File too large") != std::string::npos ? 0 : 1;
    });
    EXPECT_EQ(end.signal, 0);
    EXPECT_EQ(end.exit_code, 0);
    EXPECT_TRUE(test::same_bytes(read_bytes(m_dir / "opt/tervane/tervane"), "old program"));
    EXPECT_EQ(std::distance(fs::directory_iterator(m_dir / "opt/tervane"), fs::directory_iterator()),
              1);
}

TEST_F(extract_safety, a_running_program_is_replaced) {
    // Writing into a running executable fails (ETXTBSY); a new file renamed over it does not.
    fs::copy_file("/bin/sleep", m_dir / "opt/tervane/tervane");
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const std::string p = m_dir / "opt/tervane/tervane";
        execl(p.c_str(), p.c_str(), "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Wait until the child runs the copied program, then replace it.
    for (std::string exe; exe.find("opt/tervane/tervane") == std::string::npos;) {
        std::error_code ec;
        exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
        ASSERT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the copied program did not start";
    }
    payload_error err;
    EXPECT_TRUE(ExtractFile(m_where, "tervane", m_dir / "opt/tervane", true, 0755, &err))
        << err.text;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    EXPECT_TRUE(test::same_bytes(read_bytes(m_dir / "opt/tervane/tervane"), m_big));
}

TEST_F(extract_safety, delete_tree_removes_links_and_never_what_they_point_to) {
    const fs::path tree = m_dir / "opt/tervane";
    write_bytes(tree / "a/b/c/file", "x");
    fs::create_directory_symlink(m_dir / "outside", tree / "a/dir-link");
    fs::create_symlink(m_dir / "outside/secret", tree / "a/b/file-link");
    fs::create_symlink(m_dir / "nowhere", tree / "dangling");
    EXPECT_TRUE(DeleteTree(tree));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(tree_listing(m_dir / "outside"), m_outside);
}

TEST_F(extract_safety, delete_tree_of_a_link_removes_only_the_link) {
    fs::create_directory_symlink(m_dir / "outside", m_dir / "opt/link");
    EXPECT_TRUE(DeleteTree(m_dir / "opt/link"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(m_dir / "opt/link")));
    EXPECT_EQ(tree_listing(m_dir / "outside"), m_outside);
}

TEST_F(extract_safety, delete_tree_below_a_linked_folder_is_refused) {
    fs::create_directory_symlink(m_dir / "outside", m_dir / "opt/link");
    write_bytes(m_dir / "outside/sub/file", "inner");
    m_outside = tree_listing(m_dir / "outside");
    EXPECT_FALSE(DeleteTree(m_dir / "opt/link/sub"));
    EXPECT_FALSE(DeleteFileOrMark(m_dir / "opt/link/secret"));
    EXPECT_EQ(tree_listing(m_dir / "outside"), m_outside);
}

TEST_F(extract_safety, create_folder_lists_what_it_made_and_refuses_links) {
    std::vector<std::string> made;
    ASSERT_TRUE(CreateFolder(m_dir / "opt/tervane/x/y", &made));
    EXPECT_EQ(made, (std::vector<std::string>{m_dir / "opt/tervane/x", m_dir / "opt/tervane/x/y"}));
    made.clear();
    ASSERT_TRUE(CreateFolder(m_dir / "opt/tervane/x/y", &made));
    EXPECT_TRUE(made.empty());
    fs::create_directory_symlink(m_dir / "outside", m_dir / "opt/link");
    EXPECT_FALSE(CreateFolder(m_dir / "opt/link/new", &made));
    EXPECT_TRUE(made.empty());
    EXPECT_EQ(tree_listing(m_dir / "outside"), m_outside);
}

TEST(files_differ, compares_length_and_bytes) {
    scratch_folder dir;
    write_bytes(dir / "a", noise(20000, 1));
    write_bytes(dir / "b", noise(20000, 1));
    std::string c = noise(20000, 1);
    c[16385] ^= 1;
    write_bytes(dir / "c", c);
    write_bytes(dir / "d", noise(20001, 1).substr(0, 19999));
    EXPECT_FALSE(FilesDiffer(dir / "a", dir / "b"));
    EXPECT_TRUE(FilesDiffer(dir / "a", dir / "c"));
    EXPECT_TRUE(FilesDiffer(dir / "a", dir / "d"));
    EXPECT_TRUE(FilesDiffer(dir / "a", dir / "missing"));
}

} // namespace
} // namespace tv
