// The payload archive: finding it, walking and extracting members, and refusing damaged archives
// with a clear error and nothing written.
#include "setup/payload.h"
#include "setup/payload_builder.h"
#include "setup/setup_log.h"
#include "tests/setup/archive_bytes.h"
#include "tests/setup/setup_fixture.h"

#include <gtest/gtest.h>

#include <cstring>

namespace tv {
namespace {

using namespace test::archive_bytes;
using test::noise;
using test::read_bytes;
using test::scratch_folder;
using test::text_bytes;
using test::tree_listing;
using test::write_bytes;

// An archive file in a scratch folder and an empty target folder beside it.
class payload_files : public ::testing::Test {
protected:
    payload_location put(const std::string& bytes) {
        write_bytes(m_dir / "setup.bin", bytes);
        payload_location where;
        payload_error err;
        EXPECT_TRUE(locate_payload(m_dir / "setup.bin", where, err)) << err.text;
        return where;
    }
    void SetUp() override {
        std::filesystem::create_directories(out());
        setup_log_set_file(m_dir / "setup.log");
    }
    void TearDown() override { setup_log_set_file(""); }
    std::string out() const { return m_dir / "out"; }

    scratch_folder m_dir;
};

TEST(payload_locate, searches_files_of_8192_bytes_and_more) {
    const std::string members = stored("version", "1.0.0.1");
    const std::string a = archive(members);
    ASSERT_EQ(a.size(), payload_window_bytes);
    uint64_t start = 0;
    uint32_t length = 0;
    payload_error err;
    EXPECT_TRUE(payload_locate(memory_source(a), start, length, err)) << err.text;
    EXPECT_EQ(length, members.size());
    EXPECT_EQ(start, a.size() - 26 - members.size());
    // One byte less: the same bytes without the first image byte no longer count.
    EXPECT_FALSE(payload_locate(memory_source(a.substr(1)), start, length, err));
    EXPECT_NE(err.text.find("too short"), std::string::npos);
}

TEST(payload_locate, takes_the_first_marker_of_the_window) {
    // Two complete archives: the first marker lies earlier in the window and wins, even though
    // the second one ends the file.
    const std::string first = stored("who", "first");
    const std::string second = stored("who", "second");
    std::string a = archive(first) + second + le32(static_cast<uint32_t>(second.size())) +
                    std::string(payload_marker);
    a = a.substr(a.size() - payload_window_bytes - 40); // both markers in the last 8,192 bytes
    memory_source src(a);
    uint64_t start = 0;
    uint32_t length = 0;
    payload_error err;
    ASSERT_TRUE(payload_locate(src, start, length, err)) << err.text;
    EXPECT_EQ(length, first.size());
    payload_member m;
    ASSERT_TRUE(payload_find(src, start, length, "who", m, err)) << err.text;
    EXPECT_EQ(a.substr(m.data_offset, m.stored_size), "first");
}

TEST(payload_locate, refuses_a_length_that_points_before_the_file) {
    for (uint32_t length : {uint32_t{9000}, uint32_t{0xFFFFFFFF}}) {
        std::string a(payload_window_bytes, 'I');
        a += le32(length) + std::string(payload_marker);
        uint64_t start = 0;
        uint32_t got = 0;
        payload_error err;
        EXPECT_FALSE(payload_locate(memory_source(a.substr(a.size() - payload_window_bytes)),
                                    start, got, err));
        EXPECT_NE(err.text.find("points before the start"), std::string::npos) << err.text;
    }
}

TEST(payload_locate, a_marker_only_in_the_tail_window_counts_up_to_offset_8170) {
    const std::string members = stored("a", "x");
    // Tail of 8,169 bytes: marker at window offset 1; of 8,170: offset 0, still found.
    for (size_t tail : {size_t{8169}, size_t{8170}}) {
        std::string a = archive(members, std::string(tail, 'T'), std::string(100, 'I'));
        uint64_t start = 0;
        uint32_t length = 0;
        payload_error err;
        EXPECT_TRUE(payload_locate(memory_source(a), start, length, err)) << tail;
    }
    std::string a = archive(members, std::string(8171, 'T'), std::string(100, 'I'));
    uint64_t start = 0;
    uint32_t length = 0;
    payload_error err;
    EXPECT_FALSE(payload_locate(memory_source(a), start, length, err));
}

// Member sizes around the copy buffer and the inflater's chunks, stored and deflated, incompressible
// and compressible: the bytes come back exactly.
TEST_F(payload_files, extracts_members_of_every_size_at_the_block_boundaries) {
    std::vector<std::pair<std::string, std::string>> inputs;
    for (size_t n : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193},
                     size_t{65535}, size_t{65536}, size_t{65537}, size_t{300000}}) {
        inputs.emplace_back("noise-" + std::to_string(n), noise(n, static_cast<unsigned>(n)));
        inputs.emplace_back("text-" + std::to_string(n), text_bytes(n));
    }
    std::string members;
    for (size_t i = 0; i < inputs.size(); ++i)
        members += i % 2 == 0 ? deflated(inputs[i].first, inputs[i].second)
                              : stored(inputs[i].first, inputs[i].second);
    const payload_location where = put(archive(members));
    for (const auto& [name, data] : inputs) {
        payload_error err;
        ASSERT_TRUE(ExtractFile(where, name, out(), true, 0640, &err)) << name << ": " << err.text;
        EXPECT_TRUE(test::same_bytes(read_bytes(out() + "/" + name), data)) << name;
        EXPECT_EQ(std::filesystem::status(out() + "/" + name).permissions(),
                  std::filesystem::perms(0640));
        std::string mem;
        ASSERT_TRUE(ExtractToMemory(where, name, data.size(), mem, &err)) << err.text;
        EXPECT_EQ(mem, data);
    }
}

// A member's name may take all 255 bytes a file name has: the new file is written beside the
// old one under a shorter temporary name (here cut inside a two-byte character too).
TEST_F(payload_files, a_member_name_of_255_bytes_is_extracted_over_the_file_before) {
    std::string two_byte = "x";
    while (two_byte.size() < 255)
        two_byte += "\xc3\xa4";
    const std::pair<std::string, std::string> members[] = {
        {std::string(255, 'n'), text_bytes(70000)}, {two_byte, "stored bytes"}};
    const payload_location where = put(archive(deflated(members[0].first, members[0].second) +
                                               stored(members[1].first, members[1].second)));
    for (const auto& [name, data] : members) {
        SCOPED_TRACE(name);
        ASSERT_EQ(name.size(), 255u);
        std::filesystem::remove_all(out());
        write_bytes(out() + "/" + name, "the file before");
        payload_error err;
        ASSERT_TRUE(ExtractFile(where, name, out(), true, 0644, &err)) << err.text;
        EXPECT_TRUE(test::same_bytes(read_bytes(out() + "/" + name), data));
        // The folder holds the file alone: no temporary file is left.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out()),
                                std::filesystem::directory_iterator()),
                  1);
    }
}

// A deflated member holds at most 8 MiB that inflate to at most 16 MiB. Members at the limits are
// taken out; a record that claims more is refused from its fields, before anything is written.
TEST_F(payload_files, deflated_members_above_8_mib_packed_or_16_mib_unpacked_are_refused) {
    const std::string full = text_bytes(16u << 20);
    const std::string dense = noise((8u << 20) - 65536, 3);
    const std::string dense_z = deflate_raw(dense);
    ASSERT_LE(dense_z.size(), 8u << 20);
    const std::string over_z = deflate_raw(text_bytes((16u << 20) + 1));
    const std::string over_packed = noise((8u << 20) + 1, 4);
    struct row {
        std::string name, record;
        const std::string* data; // the member's bytes, or nullptr when it is refused
    };
    const row rows[] = {
        {"16-mib", deflated("16-mib", full), &full},
        {"8-mib-packed", deflated("8-mib-packed", dense), &dense},
        {"16-mib-and-1",
         record("16-mib-and-1", 1, over_z, (16u << 20) + 1, static_cast<uint32_t>(over_z.size())),
         nullptr},
        {"8-mib-and-1-packed", record("8-mib-and-1-packed", 1, over_packed, 70000, (8u << 20) + 1),
         nullptr},
    };
    std::string members;
    for (const row& r : rows)
        members += r.record;
    const payload_location where = put(archive(members));
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::filesystem::remove_all(out());
        std::filesystem::create_directories(out());
        payload_error err;
        std::string mem = "kept";
        if (r.data != nullptr) {
            ASSERT_TRUE(ExtractFile(where, r.name, out(), true, 0644, &err)) << err.text;
            EXPECT_TRUE(test::same_bytes(read_bytes(out() + "/" + r.name), *r.data));
            ASSERT_TRUE(ExtractToMemory(where, r.name, payload_member_max_bytes, mem, &err));
            EXPECT_TRUE(test::same_bytes(mem, *r.data));
            continue;
        }
        EXPECT_FALSE(ExtractFile(where, r.name, out(), true, 0644, &err));
        EXPECT_EQ(err.code, 895);
        EXPECT_NE(err.text.find("a deflated member holds at most 8388608"), std::string::npos)
            << err.text;
        EXPECT_EQ(tree_listing(out()), "");
        EXPECT_FALSE(ExtractToMemory(where, r.name, payload_member_max_bytes, mem, &err));
        EXPECT_EQ(err.code, 895);
        EXPECT_TRUE(test::same_bytes(mem, "kept"));
    }
}

TEST_F(payload_files, extracts_to_a_file_of_another_name) {
    const payload_location where = put(archive(deflated("tervane-amd64.sys", "driver")));
    ASSERT_TRUE(ExtractFile(where, "tervane-amd64.sys", out() + "/tervane.sys", false));
    EXPECT_TRUE(test::same_bytes(read_bytes(out() + "/tervane.sys"), "driver"));
    EXPECT_FALSE(std::filesystem::exists(out() + "/tervane-amd64.sys"));
}

// Raw deflate has no checksum; a stream that ends early or was damaged into another valid stream
// shows itself by its length.
TEST_F(payload_files, a_deflated_member_shorter_than_its_size_is_refused) {
    const std::string z = deflate_raw("short");
    const payload_location where =
        put(archive(record("m", 1, z, 1000, static_cast<uint32_t>(z.size()))));
    payload_error err;
    EXPECT_FALSE(ExtractFile(where, "m", out(), true, 0644, &err));
    EXPECT_NE(err.text.find("inflates to 5 bytes, its size is 1000"), std::string::npos) << err.text;
    EXPECT_EQ(tree_listing(out()), "");
}

TEST_F(payload_files, extract_to_memory_refuses_a_member_above_the_limit) {
    const payload_location where = put(archive(stored("version", "1.0.0.60\r\n") +
                                               deflated("big", std::string(65, 'v'))));
    std::string out_text;
    payload_error err;
    EXPECT_TRUE(ExtractToMemory(where, "version", 64, out_text, &err));
    EXPECT_EQ(out_text, "1.0.0.60\r\n");
    out_text = "kept";
    EXPECT_FALSE(ExtractToMemory(where, "big", 64, out_text, &err));
    EXPECT_EQ(err.code, 895);
    EXPECT_EQ(out_text, "kept");
}

// Damaged archives and unsafe names: each is refused with its log code and a sentence, and the
// target folder stays empty (no file, no temporary file).
TEST_F(payload_files, refuses_damaged_archives_and_writes_nothing) {
    for (const damaged_archive& r : damaged_archives()) {
        SCOPED_TRACE(r.what);
        std::filesystem::remove(m_dir / "setup.log");
        const payload_location where = put(archive(r.members));
        payload_error err;
        EXPECT_FALSE(ExtractFile(where, r.member, out(), true, 0644, &err));
        EXPECT_EQ(err.code, r.code);
        EXPECT_NE(err.text.find(r.says), std::string::npos) << err.text;
        EXPECT_EQ(tree_listing(out()), "");
        EXPECT_FALSE(std::filesystem::exists("/etc/passwd-tv"));
        const std::string log = read_bytes(m_dir / "setup.log");
        EXPECT_NE(log.find("error in line " + std::to_string(r.code) + "\n"), std::string::npos)
            << log;
        std::string mem = "kept";
        if (r.code != 873) { // memory has no file name to refuse
            EXPECT_FALSE(ExtractToMemory(where, r.member, payload_member_max_bytes, mem));
            EXPECT_EQ(mem, "kept");
        }
    }
}

TEST_F(payload_files, a_failed_extraction_keeps_the_previous_file) {
    const std::string z = deflate_raw(text_bytes(100000));
    const payload_location where = put(archive(
        record("tervane", 1, z.substr(0, z.size() - 10), 100000, static_cast<uint32_t>(z.size() - 10))));
    write_bytes(out() + "/tervane", "the installed program", 0755);
    EXPECT_FALSE(ExtractFile(where, "tervane", out(), true, 0755));
    EXPECT_TRUE(test::same_bytes(read_bytes(out() + "/tervane"), "the installed program"));
    EXPECT_EQ(tree_listing(out()).find(".tmp-"), std::string::npos);
}

TEST(payload_list, walks_every_member_and_ends_at_the_archive_end) {
    const std::string members = stored("a", "1") + deflated("b", "22") + stored("c", "");
    std::vector<payload_member> list;
    payload_error err;
    const std::string a = archive(members);
    memory_source src(a);
    uint64_t start = 0;
    uint32_t length = 0;
    ASSERT_TRUE(payload_locate(src, start, length, err));
    ASSERT_TRUE(payload_list(src, start, length, list, err)) << err.text;
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].name, "a");
    EXPECT_EQ(list[1].method, payload_deflated);
    EXPECT_EQ(list[2].stored_size, 0u);
}

} // namespace
} // namespace tv
