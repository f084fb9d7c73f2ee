// The adapter tool's command line: which verb runs with which argument, and the usage code 3 with
// nothing run for everything else.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "adaptctl/command_line.h"

namespace tv {
namespace {

// Records the one operation a command line runs and answers with a code of its own (42), so
// the test sees that the operation's code is the tool's.
class recording_verbs : public adapter_verbs {
public:
    std::vector<std::string> calls;
    int install(const std::string& d) override { return note("install " + d); }
    int update(const std::string& d) override { return note("update " + d); }
    int remove() override { return note("remove"); }
    int enable(bool on) override { return note(on ? "enable" : "disable"); }
    int rename(const std::string& n) override { return note("rename " + n); }
    int config() override { return note("config"); }
    int setmac(const std::string& t) override { return note("setmac " + t); }
    int restore() override { return note("restore"); }

private:
    int note(std::string c) {
        calls.push_back(std::move(c));
        return 42;
    }
};

struct case_row {
    std::vector<std::string> argv;
    std::string call; // empty: nothing may run
};

TEST(command_line, runs_the_verb_or_gives_the_usage_code) {
    const case_row rows[] = {
        {{"adaptctl", "lumbrick", "install", "/tmp/a b/tervane.inf"},
         "install /tmp/a b/tervane.inf"},
        {{"adaptctl", "LUMBRICK", "Install", "x.inf"}, "install x.inf"},
        {{"adaptctl", "lumbrick", "INSTALL", "x.inf"}, "install x.inf"},
        {{"adaptctl", "lumbrick", "update", "x.inf"}, "update x.inf"},
        {{"adaptctl", "lumbrick", "remove"}, "remove"},
        {{"adaptctl", "lumbrick", "remove", "extra", "words"}, "remove"},
        {{"adaptctl", "lumbrick", "enable"}, "enable"},
        {{"adaptctl", "LumBrick", "Disable", "extra"}, "disable"},
        {{"adaptctl", "lumbrick", "rename", "Tervane"}, "rename Tervane"},
        {{"adaptctl", "lumbrick", "rename", "a b"}, "rename a b"},
        {{"adaptctl", "lumbrick", "config"}, "config"},
        {{"adaptctl", "lumbrick", "setmac", "7A7905010203"}, "setmac 7A7905010203"},
        {{"adaptctl", "lumbrick", "restore"}, "restore"},
        // A missing or an extra argument.
        {{"adaptctl", "lumbrick", "install"}, ""},
        {{"adaptctl", "lumbrick", "install", "a", "b"}, ""},
        {{"adaptctl", "lumbrick", "update"}, ""},
        {{"adaptctl", "lumbrick", "rename"}, ""},
        {{"adaptctl", "lumbrick", "rename", "a", "b"}, ""},
        {{"adaptctl", "lumbrick", "setmac"}, ""},
        {{"adaptctl", "lumbrick", "setmac", "7A79", "05010203"}, ""},
        // Unknown verbs, the protocol bindings among them.
        {{"adaptctl", "lumbrick", "bind", "ms_server"}, ""},
        {{"adaptctl", "lumbrick", "unbind", "ms_msclient"}, ""},
        {{"adaptctl", "lumbrick", "frobnicate"}, ""},
        {{"adaptctl", "lumbrick", ""}, ""},
        {{"adaptctl", "lumbrick", "enable\n"}, ""},
        {{"adaptctl", "lumbrick", "enabled"}, ""},
        // No or another access word, too few words.
        {{"adaptctl", "lumbrik", "enable"}, ""},
        {{"adaptctl", "enable", "lumbrick"}, ""},
        {{"adaptctl", "lumbrick"}, ""},
        {{"adaptctl"}, ""},
        {{}, ""},
    };
    for (const auto& r : rows) {
        recording_verbs v;
        std::string line;
        for (const auto& a : r.argv)
            line += "[" + a + "]";
        int code = run_command_line(r.argv, v);
        if (r.call.empty()) {
            EXPECT_EQ(code, exit_usage) << line;
            EXPECT_TRUE(v.calls.empty()) << line;
        } else {
            EXPECT_EQ(code, 42) << line;
            ASSERT_EQ(v.calls.size(), 1u) << line;
            EXPECT_EQ(v.calls[0], r.call) << line;
        }
    }
}

} // namespace
} // namespace tv
