// Chat logs on disk: the line format with the byte-order mark only at the start of a new file,
// a full disk that loses no line (on a small tmpfs), and links planted in the place of the log or
// its folder that are never written through.
#include "tests/support/child_process.h"
#include "ui/chat_log.h"

#include <QDateTime>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace tv {
namespace {

namespace fs = std::filesystem;
using test::temp_dir;

std::time_t at(int month, int day, int h, int m, int s) {
    return std::time_t(QDateTime(QDate(2026, month, day), QTime(h, m, s)).toSecsSinceEpoch());
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(chat_log, lines_are_stamped_and_the_mark_starts_only_a_new_file) {
    temp_dir dir;
    const std::string folder = dir.file("Chat Logs");
    chat_log log(folder, "10.0.0.2.txt");
    EXPECT_EQ(log.append(at(3, 9, 14, 5, 7), {"first"}), "");
    EXPECT_EQ(log.append(at(12, 31, 23, 59, 58), {"zweite \xc3\xbc"}), "");
    const std::string want = "\xEF\xBB\xBF[03/09 14:05:07] first\r\n"
                             "[12/31 23:59:58] zweite \xc3\xbc\r\n";
    EXPECT_EQ(read_file(folder + "/10.0.0.2.txt"), want);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    // A second writer of the same file (the window made again) adds no second mark.
    chat_log again(folder, "10.0.0.2.txt");
    EXPECT_EQ(again.append(at(1, 2, 3, 4, 5), {"third"}), "");
    EXPECT_EQ(read_file(folder + "/10.0.0.2.txt"), want + "[01/02 03:04:05] third\r\n");
    // A network line: header and text as two lines.
    chat_log net(folder, "net - lab.txt");
    EXPECT_EQ(net.append(at(3, 9, 14, 5, 7), {"[bob]", "hello"}), "");
    EXPECT_EQ(read_file(folder + "/net - lab.txt"),
              "\xEF\xBB\xBF[03/09 14:05:07] [bob]\r\nhello\r\n");

    std::vector<std::string> lines;
    std::string err;
    ASSERT_TRUE(again.load(lines, err, 1 << 20));
    EXPECT_EQ(lines, (std::vector<std::string>{"[03/09 14:05:07] first",
                                               "[12/31 23:59:58] zweite \xc3\xbc",
                                               "[01/02 03:04:05] third"}));
    // A log without the mark loses nothing of its first line.
    dir.write("Chat Logs/plain.txt", "[01/01 00:00:00] no mark\r\n");
    ASSERT_TRUE(chat_log(folder, "plain.txt").load(lines, err, 1 << 20));
    EXPECT_EQ(lines, std::vector<std::string>{"[01/01 00:00:00] no mark"});
    EXPECT_FALSE(chat_log(folder, "none.txt").load(lines, err, 1 << 20));
}

// Only the file's own first bytes are its mark: a line that begins with the same character (a
// zero-width no-break space a peer sent) keeps it, also when a long log is read from its end.
TEST(chat_log, a_line_that_begins_like_the_mark_keeps_it_in_a_cut_load) {
    temp_dir dir;
    const std::string folder = dir.file("Chat Logs");
    const std::string mark = "\xEF\xBB\xBF";
    fs::create_directories(folder);
    dir.write("Chat Logs/peer.txt", mark + "[01/01 00:00:00] first line\r\n" + mark + "second\r\n");
    const struct {
        size_t max_bytes;
        std::vector<std::string> want;
    } cases[] = {
        {1 << 20, {"[01/01 00:00:00] first line", mark + "second"}},
        {12, {mark + "second"}}, // the cut falls in the first line
    };
    for (const auto& c : cases) {
        std::vector<std::string> lines;
        std::string err;
        ASSERT_TRUE(chat_log(folder, "peer.txt").load(lines, err, c.max_bytes)) << err;
        EXPECT_EQ(lines, c.want) << c.max_bytes;
    }
}

TEST(chat_log, a_link_in_place_of_the_log_or_its_folder_is_never_written_through) {
    temp_dir dir;
    const std::string folder = dir.file("Chat Logs");
    fs::create_directory(folder);
    const std::string victim = dir.write("victim", "precious\n");
    fs::create_symlink(victim, folder + "/10.0.0.2.txt");
    chat_log log(folder, "10.0.0.2.txt");
    EXPECT_NE(log.append(at(3, 9, 14, 5, 7), {"line"}), "");
    EXPECT_EQ(read_file(victim), "precious\n");
    EXPECT_TRUE(log.failing());
    // A dangling link is not followed either (it would create the file elsewhere).
    fs::create_symlink(dir.file("elsewhere"), folder + "/10.0.0.3.txt");
    EXPECT_NE(chat_log(folder, "10.0.0.3.txt").append(at(3, 9, 14, 5, 7), {"line"}), "");
    EXPECT_FALSE(fs::exists(dir.file("elsewhere")));
    // The folder itself replaced by a link to another folder.
    const std::string other = dir.file("other");
    fs::create_directory(other);
    const std::string linked = dir.file("Linked Logs");
    fs::create_directory_symlink(other, linked);
    EXPECT_NE(chat_log(linked, "10.0.0.2.txt").append(at(3, 9, 14, 5, 7), {"line"}), "");
    EXPECT_TRUE(fs::is_empty(other));
}

// A tmpfs of 64 KiB mounted for the test (root only), taken away at the end.
struct small_disk {
    temp_dir dir;
    bool mounted = false;
    small_disk() {
        const std::string cmd =
            "mount -t tmpfs -o size=64k,mode=0700 tervane-chat-test '" + dir.path() + "' 2>/dev/null";
        mounted = std::system(cmd.c_str()) == 0;
    }
    ~small_disk() {
        if (mounted)
            std::system(("umount '" + dir.path() + "'").c_str());
    }
    // Fills the disk; the filler file's name.
    std::string fill() {
        const std::string f = dir.file("filler");
        std::ofstream out(f, std::ios::binary);
        const std::string block(512, 'f');
        for (int i = 0; i < 1000 && out; ++i)
            out.write(block.data(), std::streamsize(block.size())), out.flush();
        return f;
    }
};

TEST(chat_log, a_full_disk_loses_no_line_and_says_so_once) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting the small disk needs root";
    small_disk disk;
    ASSERT_TRUE(disk.mounted);
    const std::string folder = disk.dir.file("Chat Logs");
    chat_log log(folder, "10.0.0.2.txt");
    ASSERT_EQ(log.append(at(3, 9, 14, 5, 7), {"before"}), "");
    const std::string path = folder + "/10.0.0.2.txt";
    const std::string before = read_file(path);
    const std::string filler = disk.fill();

    // Lines long enough that none fits into what is left of a block.
    const std::string big(6000, 'x');
    const std::string err = log.append(at(3, 9, 14, 5, 8), {"one " + big});
    EXPECT_NE(err, "");
    EXPECT_TRUE(log.failing());
    EXPECT_EQ(log.append(at(3, 9, 14, 5, 9), {"two " + big}), ""); // said once per outage
    EXPECT_EQ(read_file(path), before);                            // no part of a line landed

    std::filesystem::remove(filler);
    EXPECT_EQ(log.append(at(3, 9, 14, 5, 10), {"three"}), "");
    EXPECT_FALSE(log.failing());
    EXPECT_EQ(log.waiting_bytes(), 0u);
    EXPECT_EQ(read_file(path), before + "[03/09 14:05:08] one " + big + "\r\n" +
                                   "[03/09 14:05:09] two " + big + "\r\n" +
                                   "[03/09 14:05:10] three\r\n");
}

TEST(chat_log, a_new_log_on_a_full_disk_gets_its_mark_once_space_returns) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting the small disk needs root";
    small_disk disk;
    ASSERT_TRUE(disk.mounted);
    const std::string folder = disk.dir.file("Chat Logs");
    std::filesystem::create_directory(folder);
    const std::string filler = disk.fill();
    chat_log log(folder, "net - lab.txt");
    EXPECT_NE(log.append(at(3, 9, 14, 5, 7), {"[bob]", std::string(6000, 'y')}), "");
    std::filesystem::remove(filler);
    EXPECT_EQ(log.append(at(3, 9, 14, 5, 8), {"[me]", "ok"}), "");
    EXPECT_EQ(read_file(folder + "/net - lab.txt"),
              "\xEF\xBB\xBF[03/09 14:05:07] [bob]\r\n" + std::string(6000, 'y') +
                  "\r\n[03/09 14:05:08] [me]\r\nok\r\n");
}

} // namespace
} // namespace tv
