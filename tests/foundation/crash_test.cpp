// The crash report that a faulting helper program leaves beside itself, and how that program ends.
#include "foundation/version.h"

#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tv {
namespace {

namespace fs = std::filesystem;

const char* const sections[] = {"[date/time]", "[version]",     "[mode]", "[error]",
                                "[stack]",     "[log history]", "[/eof]"};

struct crash_run {
    test::child_result result;
    std::string report;
    std::string exe;
    uintptr_t fault_fn = 0;
};

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs a copy of the crasher from `dir`, so that its program folder (and report) is that folder.
crash_run run_crasher(const std::string& dir, std::vector<std::string> args) {
    crash_run c;
    c.exe = dir + "/tv_crasher";
    if (!fs::exists(c.exe))
        fs::copy_file(TV_CRASHER, c.exe);
    args.insert(args.begin(), c.exe);
    c.result = test::run_child(args);
    if (fs::is_regular_file(dir + "/caramba.log"))
        c.report = read_file(dir + "/caramba.log");
    std::smatch m;
    if (std::regex_search(c.result.out, m, std::regex("fault_fn=([0-9a-f]+)")))
        c.fault_fn = std::stoull(m[1], nullptr, 16);
    return c;
}

// The text between a section's header line and the next blank line (or the end marker).
std::string section(const std::string& report, const std::string& name) {
    auto at = report.find(name + "\n");
    if (at == std::string::npos)
        return "<missing " + name + ">";
    at += name.size() + 1;
    auto end = name == "[log history]" ? report.find("\n[/eof]\n", at) : report.find("\n\n", at);
    return report.substr(at, end == std::string::npos ? std::string::npos : end - at);
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

void expect_one_complete_report(const std::string& report) {
    size_t at = 0;
    for (const char* s : sections) {
        auto found = report.find(std::string(s) + "\n", at);
        ASSERT_NE(found, std::string::npos) << s << " missing or out of order in:\n" << report;
        EXPECT_EQ(report.find(std::string(s) + "\n", found + 1), std::string::npos)
            << s << " twice";
        at = found;
    }
    EXPECT_TRUE(report.starts_with("[date/time]\n"));
    EXPECT_TRUE(report.ends_with("\n[/eof]\n"));
}

std::string today_month_day() {
    std::time_t now = std::time(nullptr);
    char buf[8];
    std::strftime(buf, sizeof buf, "%m/%d", std::localtime(&now));
    return buf;
}

TEST(crash_report, a_null_write_leaves_the_full_report_and_dies_of_the_signal) {
    test::temp_dir dir;
    std::string day_before = today_month_day();
    crash_run c = run_crasher(dir.path(), {"segv"});
    EXPECT_EQ(c.result.signal, SIGSEGV) << "exit code " << c.result.exit_code;
    expect_one_complete_report(c.report);

    std::string when = section(c.report, "[date/time]");
    EXPECT_TRUE(std::regex_match(when, std::regex(R"(\d{2}/\d{2} \d{2}:\d{2}:\d{2}\.\d{3})")))
        << when;
    EXPECT_TRUE(when.starts_with(day_before) || when.starts_with(today_month_day())) << when;
    EXPECT_EQ(section(c.report, "[version]"), ver_format(program_version()));
    EXPECT_EQ(section(c.report, "[mode]"), "0 0");

    std::string error = section(c.report, "[error]");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(error, m, std::regex("([0-9a-f]{8}) ([0-9a-f]{16})"))) << error;
    EXPECT_EQ(std::stoul(m[1], nullptr, 16), static_cast<unsigned long>(SIGSEGV));
    uintptr_t pc = std::stoull(m[2], nullptr, 16);

    // The walk starts at the faulting instruction, inside the faulting function.
    auto stack = lines_of(section(c.report, "[stack]"));
    ASSERT_FALSE(stack.empty());
    for (const auto& l : stack)
        EXPECT_TRUE(std::regex_match(l, std::regex("[0-9a-f]{16}"))) << l;
    EXPECT_EQ(std::stoull(stack[0], nullptr, 16), pc);
    ASSERT_NE(c.fault_fn, 0u) << c.result.out;
    EXPECT_GE(pc, c.fault_fn);
    EXPECT_LT(pc - c.fault_fn, 256u); // a few instructions in (more when instrumented)
    EXPECT_GE(stack.size(), 2u);      // and goes on into its callers

    // Exactly the lines logged, the open one last, nothing added.
    std::string history = section(c.report, "[log history]");
    auto held = lines_of(history);
    ASSERT_EQ(held.size(), 4u) << history;
    const std::regex prefix(R"(^\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \d{4,}\.\d{4,} )");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::regex_replace(held[i], prefix, ""), "crasher line " + std::to_string(i));
    EXPECT_EQ(std::regex_replace(held[3], prefix, ""), "open line without newline");
    EXPECT_FALSE(history.ends_with("\n"));

    // Outside service mode the user is told.
    EXPECT_NE(c.result.err.find("Caramba!\n\nTervane failed to handle a critical error"),
              std::string::npos)
        << c.result.err;
}

TEST(crash_report, the_stack_names_the_faulting_function) {
    test::temp_dir dir;
    crash_run c = run_crasher(dir.path(), {"segv"});
    auto stack = lines_of(section(c.report, "[stack]"));
    ASSERT_FALSE(stack.empty());
    // The program is position-independent: turn its run-time address into a file address with the
    // symbol's file address from nm.
    auto nm = test::run_child({"nm", "-C", c.exe});
    ASSERT_EQ(nm.exit_code, 0) << nm.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        nm.out, m, std::regex(R"(([0-9a-f]+) t \(anonymous namespace\)::crash_by_null_write\(\))")))
        << nm.out;
    uintptr_t load_base = c.fault_fn - std::stoull(m[1], nullptr, 16);
    char file_addr[32];
    std::snprintf(file_addr, sizeof file_addr, "0x%jx",
                  static_cast<uintmax_t>(std::stoull(stack[0], nullptr, 16) - load_base));
    auto a2l = test::run_child({"addr2line", "-f", "-C", "-e", c.exe, file_addr});
    ASSERT_EQ(a2l.exit_code, 0) << a2l.err;
    EXPECT_NE(a2l.out.find("crash_by_null_write"), std::string::npos) << a2l.out;
}

struct fault_case {
    const char* kind;
    int signal;
};

TEST(crash_report, every_kind_of_fault_is_reported_and_ends_the_process_with_its_signal) {
    const fault_case cases[] = {
        {"segv", SIGSEGV},           {"abort", SIGABRT},
        {"throw", SIGABRT},          // an uncaught exception ends in abort
        {"recurse", SIGSEGV},        // stack overflow: the report runs on its own stack
        {"recurse_thread", SIGSEGV}, // the same on a thread that set up its signal stack
    };
    for (const auto& f : cases) {
        SCOPED_TRACE(f.kind);
        test::temp_dir dir;
        crash_run c = run_crasher(dir.path(), {f.kind});
        EXPECT_EQ(c.result.signal, f.signal) << "exit code " << c.result.exit_code;
        expect_one_complete_report(c.report);
        std::string error = section(c.report, "[error]");
        EXPECT_EQ(std::stoul(error.substr(0, 8), nullptr, 16),
                  static_cast<unsigned long>(f.signal));
        EXPECT_FALSE(lines_of(section(c.report, "[stack]")).empty());
    }
}

TEST(crash_report, a_normal_exit_writes_nothing) {
    test::temp_dir dir;
    crash_run c = run_crasher(dir.path(), {"exit"});
    EXPECT_EQ(c.result.signal, 0);
    EXPECT_EQ(c.result.exit_code, 0);
    EXPECT_FALSE(fs::exists(dir.path() + "/caramba.log"));
}

TEST(crash_report, reports_accumulate_in_the_file) {
    test::temp_dir dir;
    run_crasher(dir.path(), {"segv"});
    crash_run c = run_crasher(dir.path(), {"abort"});
    auto second = c.report.find("[date/time]\n", 1);
    ASSERT_NE(second, std::string::npos) << c.report;
    expect_one_complete_report(c.report.substr(0, second));
    expect_one_complete_report(c.report.substr(second));
    EXPECT_EQ(section(c.report.substr(second), "[error]").substr(0, 8), "00000006");
}

TEST(crash_report, service_mode_is_written_and_keeps_the_notice_off_the_terminal) {
    test::temp_dir dir;
    crash_run c = run_crasher(dir.path(), {"segv", "service"});
    EXPECT_EQ(section(c.report, "[mode]"), "0 1");
    EXPECT_EQ(c.result.err.find("Caramba!"), std::string::npos) << c.result.err;
    EXPECT_EQ(c.result.signal, SIGSEGV);
}

TEST(crash_report, history_holds_the_last_32_lines) {
    test::temp_dir dir;
    crash_run c = run_crasher(dir.path(), {"segv", "lines", "40"});
    auto held = lines_of(section(c.report, "[log history]"));
    ASSERT_EQ(held.size(), 32u);
    EXPECT_NE(held.front().find("crasher line 9"), std::string::npos) << held.front();
    EXPECT_NE(held[30].find("crasher line 39"), std::string::npos);
    EXPECT_NE(held.back().find("open line without newline"), std::string::npos);
}

TEST(crash_report, a_report_that_cannot_be_written_hands_the_fault_to_the_previous_action) {
    test::temp_dir dir;
    fs::create_directory(dir.path() + "/caramba.log"); // cannot be opened for appending
    crash_run with_previous = run_crasher(dir.path(), {"segv", "previous"});
    EXPECT_EQ(with_previous.result.signal, 0);
    EXPECT_EQ(with_previous.result.exit_code, 42);
    // Without one of ours, the fault still ends the process as a failure (the default action, or
    // the sanitizer's own handler in an instrumented build).
    crash_run with_default = run_crasher(dir.path(), {"segv"});
    EXPECT_TRUE(with_default.result.signal != 0 || with_default.result.exit_code != 0);
    EXPECT_EQ(with_default.result.err.find("Caramba!"), std::string::npos);
}

TEST(crash_report, a_written_report_ends_the_process_even_with_a_previous_action) {
    test::temp_dir dir;
    crash_run c = run_crasher(dir.path(), {"segv", "previous"});
    expect_one_complete_report(c.report);
    EXPECT_EQ(c.result.signal, SIGSEGV);
}

TEST(crash_report, a_second_fault_during_a_report_goes_to_the_previous_action) {
    test::temp_dir dir;
    // A FIFO that nobody reads: the first report blocks in opening it, and stays in the handler.
    auto fifo = test::run_child({"mkfifo", dir.path() + "/caramba.log"});
    ASSERT_EQ(fifo.exit_code, 0) << fifo.err;
    crash_run c = run_crasher(dir.path(), {"second", "previous"});
    EXPECT_EQ(c.result.signal, 0);
    EXPECT_EQ(c.result.exit_code, 42); // the second fault was handed over, not reported
}

} // namespace
} // namespace tv
