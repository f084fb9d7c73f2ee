// The adapter tool's log: its lines stay lines whatever the tool was given.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "adaptctl/adapter_list.h"
#include "adaptctl/tool_log.h"
#include "tests/support/temp_root.h"

namespace tv {
namespace {

std::vector<std::string> log_lines(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
        lines.push_back(text.substr(at, nl - at));
    if (at != text.size())
        lines.push_back(text.substr(at) + "<no line end>");
    return lines;
}

// An argument of any length (a hardware address text, a description path) is cut, but the line
// still ends, so that the next line does not run into it.
TEST(tool_log, a_line_cut_at_the_limit_keeps_its_line_end) {
    test::temp_root root;
    std::filesystem::create_directories(std::filesystem::path(tool_log_path()).parent_path());
    std::ofstream(tool_log_path()).close();
    for (size_t length : {10u, 1000u, 5000u}) {
        SCOPED_TRACE(length);
        std::ofstream(tool_log_path(), std::ios::trunc).close();
        const std::string arg(length, 'a');
        tool_log("get_setmac(%s, %s)\n", "tervane", arg.c_str());
        tool_log("not found\n");
        const std::vector<std::string> lines = log_lines(tool_log_path());
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_NE(lines[0].find("get_setmac(tervane, aaaaaaaaaa"), std::string::npos);
        EXPECT_EQ(lines[1].substr(lines[1].find(' ', 3) + 1), "not found");
    }
}

} // namespace
} // namespace tv
