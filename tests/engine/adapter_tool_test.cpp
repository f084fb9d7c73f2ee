// Adapter tool calls against a small fake tool: command lines, exit-code rules, hangs, descriptors.
#include "engine/adapter_tool.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tv {
namespace {

namespace fs = std::filesystem;

// A fake adaptctl in a fresh folder: records each command line in "calls"; exits with the code in
// "code.<verb>[.<arg>]" when present; hangs when "hang.<verb>" exists; lists its descriptors when
// asked.
class fake_tool : public testing::Test {
protected:
    // Writes the shell script that stands in for the tool. The static counter separates the tests
    // of one process and the pid separates processes, so no test sees another's calls or control
    // files.
    void SetUp() override {
        static int n = 0;
        dir = fs::temp_directory_path() /
              ("tv_fake_tool_" + std::to_string(getpid()) + "_" + std::to_string(n++));
        fs::create_directories(dir);
        tool = (dir / "adaptctl").string();
        std::ofstream s(tool);
        // The script finds its control files through its own path, $0. $2 is the verb and $3 its
        // argument; for a verb without one, "code.enable." is looked up first, is not there, and
        // "code.enable" decides. The call is recorded before the hang and the exits, so hanging
        // and failing runs count too. exec lets sleep keep the shell's pid, so the pid file names
        // the process that hangs.
        s << "#!/bin/sh\n"
             "d=$(dirname \"$0\")\n"
             "echo \"$*\" >> \"$d/calls\"\n"
             "if [ -f \"$d/fds\" ]; then for f in /proc/$$/fd/*; do echo \"${f##*/}\"; done > "
             "\"$d/fds.out\"; fi\n"
             "if [ -f \"$d/hang.$2\" ]; then echo $$ > \"$d/pid\"; exec sleep 600; fi\n"
             "if [ -f \"$d/code.$2.$3\" ]; then exit $(cat \"$d/code.$2.$3\"); fi\n"
             "if [ -f \"$d/code.$2\" ]; then exit $(cat \"$d/code.$2\"); fi\n"
             "exit 0\n";
        // The file must be flushed and closed before it is run: Linux refuses to execute a file
        // that is still open for writing.
        s.close();
        fs::permissions(tool, fs::perms::owner_all);
    }
    void TearDown() override { fs::remove_all(dir); }

    void set_code(const std::string& key, int code) {
        std::ofstream(dir / ("code." + key)) << code;
    }
    void touch(const std::string& name) { std::ofstream(dir / name) << ""; }
    // Gives one entry for each run, in order, with the arguments joined by blanks; with no run yet
    // there is no file and the result is empty.
    std::vector<std::string> calls() {
        std::vector<std::string> out;
        std::ifstream in(dir / "calls");
        for (std::string l; std::getline(in, l);)
            out.push_back(l);
        return out;
    }

    fs::path dir;
    std::string tool;
};

TEST(adapter_tool_mac, encodes_the_address_after_7a79) {
    EXPECT_EQ(adapter_tool::mac_text(0x05010203), "7A7905010203");
    // Letters come out in upper case and a zero byte keeps both digits: c0 a8 00 fe becomes
    // C0A800FE.
    EXPECT_EQ(adapter_tool::mac_text(0xc0a800fe), "7A79C0A800FE");
}

TEST_F(fake_tool, enable_sets_the_mac_first) {
    adapter_tool t(tool);
    EXPECT_TRUE(t.enable(0x05010203));
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"lumbrick setmac 7A7905010203", "lumbrick enable"}));
}

TEST_F(fake_tool, enable_without_an_address_only_enables) {
    adapter_tool t(tool);
    EXPECT_TRUE(t.enable(0));
    EXPECT_EQ(calls(), (std::vector<std::string>{"lumbrick enable"}));
}

TEST_F(fake_tool, a_failed_setmac_does_not_stop_enabling) {
    // Only setmac gets a code file, so the enable after it exits with 0 and that result alone
    // decides.
    set_code("setmac", 2);
    adapter_tool t(tool);
    EXPECT_TRUE(t.enable(0x05010203));
    EXPECT_EQ(calls().size(), 2u);
}

TEST_F(fake_tool, enable_and_disable_accept_codes_0_1_and_128) {
    struct {
        int code;
        bool ok;
    } cases[] = {{0, true}, {1, true}, {128, true}, {2, false}, {3, false}, {127, false}};
    for (auto& tc : cases) {
        SCOPED_TRACE(tc.code);
        set_code("enable", tc.code);
        set_code("disable", tc.code);
        adapter_tool t(tool);
        EXPECT_EQ(t.enable(0), tc.ok);
        EXPECT_EQ(t.disable(), tc.ok);
    }
    // Address 0 skips setmac in every case, whatever code enable gives.
    for (auto& c : calls())
        EXPECT_EQ(c.find("setmac"), std::string::npos);
}

TEST_F(fake_tool, bind_runs_the_client_only_after_the_server_succeeded) {
    struct {
        bool bind;
        int server, client;
        bool ok;
        size_t runs;
    } cases[] = {
        {true, 0, 0, true, 2},  {false, 128, 0, true, 2}, {true, 0, 128, true, 2},
        {true, 3, 0, false, 1}, {false, 1, 0, false, 1},  {true, 0, 3, false, 2},
        {true, 0, 1, false, 2},
    };
    for (auto& tc : cases) {
        SCOPED_TRACE(testing::Message() << tc.bind << " " << tc.server << " " << tc.client);
        // The script appends, so without this the runs of earlier cases would be counted too.
        fs::remove(dir / "calls");
        const char* verb = tc.bind ? "bind" : "unbind";
        set_code(std::string(verb) + ".ms_server", tc.server);
        set_code(std::string(verb) + ".ms_msclient", tc.client);
        adapter_tool t(tool);
        EXPECT_EQ(t.bind_protocols(tc.bind), tc.ok);
        auto c = calls();
        ASSERT_EQ(c.size(), tc.runs);
        EXPECT_EQ(c[0], std::string("lumbrick ") + verb + " ms_server");
        if (tc.runs == 2) {
            EXPECT_EQ(c[1], std::string("lumbrick ") + verb + " ms_msclient");
        }
    }
}

TEST_F(fake_tool, a_hanging_tool_is_killed_and_the_call_fails) {
    touch("hang.enable");
    // On a loaded machine the fake tool's shell may not reach its hang within a short limit; it is
    // then killed before it writes its pid, and the call is tried again with a longer limit until
    // a run of it did hang.
    std::string pid;
    // The limit doubles from 300 ms up to 38400 ms, at most eight tries; a missing pid file leaves
    // pid empty and the loop goes on.
    for (uint32_t limit_ms = 300; pid.empty() && limit_ms <= 60000; limit_ms *= 2) {
        SCOPED_TRACE(limit_ms);
        fs::remove(dir / "pid");
        adapter_tool t(tool, limit_ms);
        EXPECT_FALSE(t.enable(0));
        EXPECT_NE(t.error().find("did not end in time"), std::string::npos) << t.error();
        std::ifstream(dir / "pid") >> pid;
    }
    ASSERT_FALSE(pid.empty());
    // A killed process nobody has waited for keeps its /proc entry as a zombie, so a missing entry
    // shows both.
    EXPECT_FALSE(fs::exists("/proc/" + pid)); // killed and reaped
}

TEST_F(fake_tool, a_missing_tool_fails) {
    adapter_tool t((dir / "absent").string());
    EXPECT_FALSE(t.enable(0x05010203));
    EXPECT_FALSE(t.disable());
    EXPECT_FALSE(t.bind_protocols(true));
    int code = 0;
    // A tool that cannot be started makes run itself return false, whereas a failing exit code is
    // handed back in code.
    EXPECT_FALSE(t.run({"enable"}, code));
}

TEST_F(fake_tool, the_tool_inherits_no_descriptors) {
    // A descriptor opened without close-on-exec, as a careless library might.
    int fd = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(fd, 0);
    // dup2 leaves close-on-exec off on the copy, so 77 would pass through a plain fork and exec.
    ASSERT_EQ(dup2(fd, 77), 77);
    ::close(fd);
    touch("fds");
    adapter_tool t(tool);
    EXPECT_TRUE(t.disable());
    ::close(77);
    std::ifstream in(dir / "fds.out");
    std::vector<std::string> fds;
    for (std::string l; std::getline(in, l);)
        fds.push_back(l);
    ASSERT_FALSE(fds.empty());
    for (auto& f : fds)
        EXPECT_NE(f, "77");
    // Shows that the listing worked: a pattern without matches would leave a lone "*", which is
    // not empty and not 77 either.
    EXPECT_NE(std::find(fds.begin(), fds.end(), "0"), fds.end());
}

} // namespace
} // namespace tv
