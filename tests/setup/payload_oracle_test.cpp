// The payload builder program and the reader against an independent Python reader and writer of
// the same layout: archives built by one side are read by the other. Also the builder's refusals.
#include "setup/payload.h"
#include "tests/setup/archive_bytes.h"
#include "tests/setup/setup_fixture.h"

#include <gtest/gtest.h>

#include <map>

namespace tv {
namespace {

using test::noise;
using test::read_bytes;
using test::run_program;
using test::scratch_folder;
using test::sha256_hex;
using test::text_bytes;
using test::tree_listing;
using test::write_bytes;

// One archive member. The method number is what the oracle's listing and write arguments use, 0
// for stored and 1 for deflate; manifest() turns it into the word the builder reads.
struct sample {
    std::string name;
    uint8_t method;
    std::string data;
};

// SetUp(), manifest() and the tests each call this afresh and compare the results with files
// written earlier, so it must return the same names and bytes on every call. Keep the names unique
// and free of spaces: they serve as file names, map keys and blank-separated fields.
std::vector<sample> samples() {
    std::vector<sample> s;
    // Empty and one-byte members, then sizes just below, at and just above 8192. 200001 is a
    // little over three times 65536, so it ends in a partial piece for either block size.
    for (size_t n : {size_t{0}, size_t{1}, size_t{8191}, size_t{8192}, size_t{8193},
                     size_t{65536}, size_t{200001}}) {
        s.push_back({"noise-" + std::to_string(n) + ".bin", 1, noise(n, static_cast<unsigned>(n))});
        s.push_back({"text-" + std::to_string(n) + ".txt", 1, text_bytes(n)});
    }
    s.push_back({"version", 0, "1.0.0.60\r\n"});
    s.push_back({"tervane.key", 0, noise(1200, 7)});
    s.push_back({"empty-stored", 0, ""});
    // The two escapes are the UTF-8 bytes of one letter. The second escape ends only because m is
    // not a hex digit; a letter from a to f there would be read as part of it.
    s.push_back({"n\xc3\xa4me-utf8.txt", 1, "non-ASCII name"});
    return s;
}

class payload_oracle : public ::testing::Test {
protected:
    void SetUp() override {
        for (const sample& s : samples())
            write_bytes(m_dir / ("in/" + s.name), s.data);
        // The setup program is an executable with the archive behind it: any ELF file will do.
        m_image = TV_MKPAYLOAD_BIN;
        write_bytes(m_dir / "tail.bin", noise(1000, 99));
    }
    // Writes one line per sample, such as "version stored in/version", after a comment line and a
    // blank line that the builder has to skip. The input paths are relative to the folder holding
    // the manifest.
    std::string manifest() {
        std::string text = "# members of the test archive\n\n";
        for (const sample& s : samples())
            text += s.name + (s.method == 0 ? " stored " : " deflate ") + "in/" + s.name + "\n";
        write_bytes(m_dir / "manifest", text);
        return m_dir / "manifest";
    }
    // Returns the builder's exit status and leaves what it printed in output for the failure
    // message. The result is always setup.bin in the scratch folder, with both an image and a
    // tail.
    int build(const std::string& manifest_path, std::string& output) {
        return run_program({TV_MKPAYLOAD_BIN, "-o", m_dir / "setup.bin", "-image", m_image,
                            "-tail", m_dir / "tail.bin", manifest_path},
                           output);
    }

    scratch_folder m_dir;
    std::string m_image;
};

TEST_F(payload_oracle, python_reads_what_the_builder_writes) {
    std::string output;
    ASSERT_EQ(build(manifest(), output), 0) << output;
    // The image comes first, untouched.
    const std::string image = read_bytes(m_image);
    // If setup.bin is shorter than the image, substr returns what there is and the comparison
    // fails, rather than throwing.
    EXPECT_TRUE(test::same_bytes(read_bytes(m_dir / "setup.bin").substr(0, image.size()), image));

    ASSERT_EQ(run_program({TV_PYTHON3, TV_PAYLOAD_ORACLE, "list", m_dir / "setup.bin"}, output), 0)
        << output;
    std::string expected;
    std::istringstream lines(output);
    std::map<std::string, std::vector<std::string>> listed;
    for (std::string line; std::getline(lines, line);) {
        // Five blank-separated fields. The stored size is read only to reach the fields behind it:
        // for a deflated member it depends on the compressor, so it is not compared.
        std::istringstream f(line);
        std::string name, method, stored, size, hash;
        f >> name >> method >> stored >> size >> hash;
        listed[name] = {method, size, hash};
    }
    const std::vector<sample> all = samples();
    ASSERT_EQ(listed.size(), all.size()) << output;
    for (const sample& s : all) {
        SCOPED_TRACE(s.name);
        // Must stop the test here: operator[] would add an empty vector for a missing name, and
        // indexing that is undefined.
        ASSERT_EQ(listed.count(s.name), 1u);
        EXPECT_EQ(listed[s.name][0], std::to_string(s.method));
        EXPECT_EQ(listed[s.name][1], std::to_string(s.data.size()));
        EXPECT_EQ(listed[s.name][2], sha256_hex(s.data));
    }
    std::filesystem::create_directories(m_dir / "py");
    ASSERT_EQ(run_program({TV_PYTHON3, TV_PAYLOAD_ORACLE, "extract", m_dir / "setup.bin",
                           m_dir / "py"},
                          output),
              0)
        << output;
    for (const sample& s : all)
        EXPECT_TRUE(test::same_bytes(read_bytes(m_dir / ("py/" + s.name)), s.data)) << s.name;
}

TEST_F(payload_oracle, the_reader_reads_what_python_writes) {
    std::vector<std::string> argv = {TV_PYTHON3, TV_PAYLOAD_ORACLE, "write", m_dir / "setup.bin",
                                     "--image", m_image, "--tail", m_dir / "tail.bin"};
    // Each member is passed as name=method:path, for example version=0: followed by the path of
    // in/version.
    for (const sample& s : samples())
        argv.push_back(s.name + "=" + std::to_string(s.method) + ":" + (m_dir / ("in/" + s.name)));
    std::string output;
    ASSERT_EQ(run_program(argv, output), 0) << output;

    payload_location where;
    payload_error err;
    // Fills in where, which every ExtractFile call below depends on, so a failure ends the test.
    ASSERT_TRUE(locate_payload(m_dir / "setup.bin", where, err)) << err.text;
    std::filesystem::create_directories(m_dir / "cc");
    for (const sample& s : samples()) {
        SCOPED_TRACE(s.name);
        ASSERT_TRUE(ExtractFile(where, s.name, m_dir / "cc", true, 0644, &err)) << err.text;
        EXPECT_TRUE(test::same_bytes(read_bytes(m_dir / ("cc/" + s.name)), s.data));
    }
}

// Without an image or a tail the file would be only a few bytes long, so both writers have to pad
// it. The member is stored because two deflate implementations may produce different bytes for the
// same input.
TEST_F(payload_oracle, python_and_the_builder_agree_on_small_archives_padded_to_the_window) {
    write_bytes(m_dir / "small", "abc");
    write_bytes(m_dir / "manifest", "version stored small\n");
    std::string output;
    ASSERT_EQ(run_program({TV_MKPAYLOAD_BIN, "-o", m_dir / "setup.bin", m_dir / "manifest"}, output),
              0)
        << output;
    ASSERT_EQ(run_program({TV_PYTHON3, TV_PAYLOAD_ORACLE, "write", m_dir / "py.bin",
                           "version=0:" + (m_dir / "small")},
                          output),
              0);
    // Same layout, byte for byte: zero bytes first, then the member, length and marker.
    EXPECT_TRUE(test::same_bytes(read_bytes(m_dir / "setup.bin"), read_bytes(m_dir / "py.bin")));
    EXPECT_EQ(read_bytes(m_dir / "setup.bin").size(), payload_window_bytes);
}

// The damaged archives the reader refuses, the Python reader refuses too.
TEST_F(payload_oracle, python_refuses_the_damaged_archives_too) {
    for (const auto& r : test::archive_bytes::damaged_archives()) {
        SCOPED_TRACE(r.what);
        write_bytes(m_dir / "damaged.bin", test::archive_bytes::archive(r.members));
        // Starts each row with an empty folder, so files extracted for one row cannot affect the
        // next.
        std::filesystem::remove_all(m_dir / "py");
        std::filesystem::create_directories(m_dir / "py");
        std::string output;
        EXPECT_EQ(run_program({TV_PYTHON3, TV_PAYLOAD_ORACLE, "extract", m_dir / "damaged.bin",
                               m_dir / "py"},
                              output),
                  r.archive_sound ? 0 : 1)
            << output;
    }
    // Checked once after all rows: no member may have been written to this path outside the
    // scratch folder.
    EXPECT_FALSE(std::filesystem::exists("/etc/passwd-tv"));
}

// Inputs the builder refuses: it says why, and no archive (nor a temporary file) appears.
TEST_F(payload_oracle, the_builder_refuses_bad_members_and_writes_nothing) {
    write_bytes(m_dir / "in/plain", "x");
    // A sparse file of 4 GiB and one byte: its length does not fit the size field.
    std::filesystem::resize_file(m_dir / "in/plain", 1);
    {
        // The temporary stream closes at the end of this statement, before the file is resized.
        // The uint64_t is needed because shifting a 32-bit 1 by 32 is undefined. The length is
        // 4294967297, which cut to 32 bits would read as 1.
        std::ofstream(m_dir / "in/huge").put('\0');
        std::filesystem::resize_file(m_dir / "in/huge", (uint64_t{1} << 32) + 1);
    }
    // Stored, so the marker text would stand unchanged in the archive, close to its end.
    write_bytes(m_dir / "in/marker-at-end", std::string(2000, 'm') + std::string(payload_marker));
    // A deflated member holds at most 16 MiB, deflated into at most 8 MiB.
    write_bytes(m_dir / "in/16-mib-and-1", text_bytes((16u << 20) + 1));
    // 8454144 bytes, under the 16777216 allowed as input, so the first limit lets it through.
    // Noise hardly shrinks, so the deflated data passes 8388608 and trips the second limit.
    write_bytes(m_dir / "in/dense", noise((8u << 20) + 65536, 5));
    // Exactly 8170 bytes, the shortest tail that is refused.
    write_bytes(m_dir / "long-tail", std::string(8170, 't'));
    // extra holds options placed before the manifest path, and says is a part of the message that
    // the builder must print.
    struct row {
        const char* what;
        std::string manifest;
        std::vector<std::string> extra;
        std::string says;
    };
    const std::string name256(256, 'n');
    // Each row should break one rule only, or another refusal could answer first. The empty name
    // relies on the leading space not being skipped. The 4 GiB row puts a good member first, so a
    // refusal after valid input is covered too. The last row stops before the deflated size, which
    // depends on the compressor.
    const row rows[] = {
        {"name ..", ".. deflate in/plain\n", {}, "not a plain file name"},
        {"name with a folder", "sub/x deflate in/plain\n", {}, "not a plain file name"},
        {"absolute name", "/etc/x deflate in/plain\n", {}, "not a plain file name"},
        {"empty name", " deflate in/plain\n", {}, "not a plain file name"},
        {"name of 256 bytes", name256 + " deflate in/plain\n", {}, "1 to 255 bytes"},
        {"name given twice", "a deflate in/plain\na stored in/plain\n", {}, "given twice"},
        {"unknown method", "a lzma in/plain\n", {}, "unknown method \"lzma\""},
        {"member of 4 GiB", "a stored in/plain\nhuge deflate in/huge\n", {}, "4294967297 bytes"},
        {"missing input", "a deflate in/none\n", {}, "cannot read"},
        {"tail of 8170 bytes", "a deflate in/plain\n", {"-tail", m_dir / "long-tail"},
         "must be under 8170"},
        {"member data holding the marker near the end", "m stored in/marker-at-end\n", {},
         "holds the marker text"},
        {"deflated member above 16 MiB", "tervane deflate in/16-mib-and-1\n", {},
         "\"tervane\" (" + (m_dir / "in/16-mib-and-1") +
             ") is 16777217 bytes, more than the 16777216 a deflated member may have"},
        {"deflated member whose data passes 8 MiB", "tervane deflate in/dense\n", {},
         "\"tervane\" (" + (m_dir / "in/dense") + ") deflates to "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        write_bytes(m_dir / "manifest", r.manifest);
        std::vector<std::string> argv = {TV_MKPAYLOAD_BIN, "-o", m_dir / "out/setup.bin"};
        argv.insert(argv.end(), r.extra.begin(), r.extra.end());
        argv.push_back(m_dir / "manifest");
        // The output gets a folder of its own, apart from the inputs and the manifest, so the
        // listing below must be empty and would also show a temporary file left beside the output.
        std::filesystem::create_directories(m_dir / "out");
        std::string output;
        EXPECT_EQ(run_program(argv, output), 1) << output;
        EXPECT_NE(output.find(r.says), std::string::npos) << output;
        EXPECT_EQ(tree_listing(m_dir / "out"), "");
    }
}

} // namespace
} // namespace tv
