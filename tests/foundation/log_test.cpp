// The debug log's line building, history ring and file rules, and the crypto trace.
#include "foundation/log.h"

#include "tests/support/child_process.h"
#include "tests/support/thread_blocked.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

namespace tv {
namespace {

namespace fs = std::filesystem;

const std::regex prefix_re(R"(^\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \d{4,}\.\d{4,} )");

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}

// The text of a line without its prefix.
std::string body(const std::string& line) {
    std::smatch m;
    if (!std::regex_search(line, m, prefix_re))
        return "<no prefix: " + line + ">";
    return m.suffix();
}

// Every test starts on a fresh line and ends with the file unset: the log is process-wide.
class log_test : public ::testing::Test {
protected:
    void SetUp() override { log_printf("-- %s\n", "test start"); }
    void TearDown() override {
        log_printf("-- %s\n", "test end");
        log_set_file("");
        log_crypto_setup(false, "");
    }
    test::temp_dir dir;
    std::string file = dir.path() + "/tervane.log";
};

TEST_F(log_test, writes_nothing_until_the_file_exists_and_never_creates_it) {
    log_set_file(file);
    for (int i = 0; i < 3; ++i)
        log_printf("before %d\n", i);
    EXPECT_FALSE(fs::exists(file));

    std::ofstream(file).close();
    log_printf("after %d\n", 1);
    auto lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(std::regex_search(lines[0], prefix_re)) << lines[0];
    EXPECT_EQ(body(lines[0]), "after 1");

    // Removing the file stops the writes again; recreating it resumes them.
    fs::remove(file);
    log_printf("while missing\n");
    EXPECT_FALSE(fs::exists(file));
    std::ofstream(file).close();
    log_printf("back\n");
    lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(body(lines[0]), "back");
}

TEST_F(log_test, a_line_is_complete_only_when_the_format_ends_in_a_newline) {
    std::ofstream(file).close();
    log_set_file(file);
    log_printf("a");
    log_printf("%s", "x\n"); // a newline from an argument leaves the line open
    EXPECT_EQ(read_file(file), "");
    log_printf("b%d\n", 2);
    auto lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 2u); // the argument's newline is inside the one written line
    EXPECT_EQ(body(lines[0]), "ax");
    EXPECT_EQ(lines[1], "b2");
    // The line was written once, with one prefix.
    EXPECT_EQ(read_file(file).find(lines[0]), 0u);
}

TEST_F(log_test, empty_format_changes_nothing) {
    std::string before = log_history();
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    log_printf("");
#pragma GCC diagnostic pop
    EXPECT_EQ(log_history(), before);
    log_printf("next\n");
    EXPECT_NE(log_history(), before); // and the line after it starts afresh
    EXPECT_EQ(body(lines_of(log_history()).back()), "next");
}

TEST_F(log_test, history_keeps_the_last_32_lines_oldest_first) {
    for (int i = 0; i < 40; ++i)
        log_printf("line %02d\n", i);
    auto lines = lines_of(log_history());
    ASSERT_EQ(lines.size(), 32u);
    for (int i = 0; i < 32; ++i) {
        EXPECT_TRUE(std::regex_search(lines[i], prefix_re));
        EXPECT_EQ(body(lines[i]),
                  "line " + std::string(i + 8 < 10 ? "0" : "") + std::to_string(i + 8));
    }
}

TEST_F(log_test, a_long_line_is_cut_at_256_characters_and_keeps_its_newline) {
    std::ofstream(file).close();
    log_set_file(file);
    std::string text(300, 'x');
    log_printf("%s\n", text.c_str());
    log_printf("short\n");
    std::string content = read_file(file);
    auto lines = lines_of(content);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].size() + 1, 256u); // 256 characters including the newline
    EXPECT_EQ(body(lines[1]), "short");
    auto held = lines_of(log_history());
    EXPECT_EQ(held[held.size() - 2], lines[0]);
    EXPECT_EQ(held.back(), lines[1]);
}

// A FIFO named as the log file never stops a thread that logs (every thread does, the packet
// path too): with no reader the line is left out, and a reader that does not read costs the lines
// that do not fit.
TEST_F(log_test, a_fifo_as_the_log_file_never_stops_the_caller) {
    const std::string fifo = dir.path() + "/fifo.log";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* what;
        bool reader;
        long blocking_call; // where a thread that logs would wait
    } rows[] = {{"no reader", false, SYS_openat}, {"a full pipe", true, SYS_write}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        int reader = -1;
        if (row.reader) {
            reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(reader, 0);
            int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            ASSERT_GE(w, 0);
            const std::string block(4096, 'x');
            while (::write(w, block.data(), block.size()) > 0) {
            }
            ::close(w);
        }
        log_set_file(fifo);
        std::atomic<int> tid{0};
        std::atomic<bool> done{false};
        std::thread t([&] {
            tid = test::this_thread_id();
            log_printf("a line for the fifo\n");
            done = true;
        });
        bool waited = false;
        char drain[65536];
        while (!done) {
            if (tid != 0 && !waited && test::asleep_in_call(tid, row.blocking_call))
                waited = true;
            // A thread that waits is let go: a reader comes, and reads.
            if (waited && reader < 0)
                reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
            if (waited && reader >= 0)
                while (::read(reader, drain, sizeof drain) > 0) {
                }
            std::this_thread::yield();
        }
        t.join();
        log_set_file("");
        if (reader >= 0)
            ::close(reader);
        EXPECT_FALSE(waited);
    }
}

TEST_F(log_test, keeps_errno) {
    errno = EADDRINUSE;
    log_printf("errno %d\n", 1);
    EXPECT_EQ(errno, EADDRINUSE);
    std::ofstream(file).close();
    log_set_file(file);
    errno = ENOSPC;
    log_printf("errno %d\n", 2);
    EXPECT_EQ(errno, ENOSPC);
}

TEST_F(log_test, lines_from_two_threads_stay_whole) {
    std::ofstream(file).close();
    log_set_file(file);
    constexpr int per_thread = 3000;
    auto writer = [](char tag) {
        for (int i = 0; i < per_thread; ++i)
            log_printf("%c %05d\n", tag, i);
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    auto lines = lines_of(read_file(file));
    ASSERT_EQ(lines.size(), 2u * per_thread);
    int next_a = 0, next_b = 0;
    const std::regex body_re(R"(^([ab]) (\d{5})$)");
    for (const auto& l : lines) {
        std::smatch m;
        std::string b2 = body(l);
        ASSERT_TRUE(std::regex_match(b2, m, body_re)) << l;
        int& next = m[1] == "a" ? next_a : next_b;
        EXPECT_EQ(std::stoi(m[2]), next++); // each thread's lines in its order
    }
}

TEST_F(log_test, default_file_is_tervane_log_beside_the_program) {
    log_set_default_file();
    fs::path exe = fs::read_symlink("/proc/self/exe");
    EXPECT_EQ(log_file(), (exe.parent_path() / "tervane.log").string());
}

TEST_F(log_test, crypto_trace_only_while_enabled) {
    std::string trace = dir.path() + "/crypto.log";
    log_crypto("off %d\n", 1);
    log_crypto_setup(false, trace);
    log_crypto("off %d\n", 2);
    EXPECT_FALSE(fs::exists(trace));
    log_crypto_setup(true, "");
    log_crypto("no path\n");

    log_crypto_setup(true, trace);
    log_crypto("dh %s\n", "start");
    auto lines = lines_of(read_file(trace));
    ASSERT_EQ(lines.size(), 1u);
    // Day, time and process id; no thread id.
    EXPECT_TRUE(std::regex_match(lines[0],
                                 std::regex(R"(^\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \d{4,} dh start$)")))
        << lines[0];
    // Key material: nobody else may read the file.
    EXPECT_EQ(fs::status(trace).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    // Nothing of it reaches the debug log.
    EXPECT_EQ(log_history().find("dh start"), std::string::npos);
}

TEST_F(log_test, crypto_hex_writes_24_bytes_a_line) {
    std::string trace = dir.path() + "/crypto.log";
    log_crypto_setup(true, trace);
    std::string data;
    for (int i = 0; i < 50; ++i)
        data.push_back(static_cast<char>(i * 5));
    log_crypto_hex("     ", "key", data);
    log_crypto_hex("     ", "empty", "");
    log_crypto_bn("     ", "y", std::string("\0\0\x01\xab", 4));
    log_crypto_bn("     ", "zero", std::string("\0\0", 2));
    auto lines = lines_of(read_file(trace));
    std::vector<std::string> bodies;
    const std::regex pre(R"(^\d{2} \d{2}:\d{2}:\d{2}\.\d{3} \d{4,} )");
    for (const auto& l : lines)
        bodies.push_back(std::regex_replace(l, pre, ""));
    const std::vector<std::string> expected = {
        "     key =",
        "     00050a0f14191e23282d32373c41464b50555a5f64696e73",
        "     787d82878c91969ba0a5aaafb4b9bec3c8cdd2d7dce1e6eb",
        "     f0f5",
        "     empty =",
        "     y =",
        "     01ab",
        "     zero =",
    };
    EXPECT_EQ(bodies, expected);
}

} // namespace
} // namespace tv
