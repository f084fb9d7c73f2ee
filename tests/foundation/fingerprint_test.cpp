// The machine fingerprint: exact layout over fake sources, and stability on this machine.
#include "foundation/fingerprint.h"

#include "foundation/oshelp.h"
#include "foundation/process.h"
#include "tests/support/netns.h"
#include "tests/support/temp_root.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

namespace tv {
namespace {

// Builds machine ids from a table of fake sources and compares them, as hex, with layouts written
// out by hand. fake_machine supplies the processor, memory, disk, network card and product
// answers, build_machine_id turns them into bytes, and hex makes those bytes readable in a
// failure. A separate table checks is_real_mac alone. Where the command-line tool is available,
// further tests run it as its own process and require the same text from run to run, in this
// process, and after virtual interfaces appear.
std::string hex(std::string_view b) {
    static const char d[] = "0123456789abcdef";
    std::string s;
    // The unsigned type keeps a byte such as 0xAB at 171, giving table indexes 10 and 11; as a
    // signed char it could give a negative index.
    for (unsigned char c : b) {
        s += d[c >> 4];
        s += d[c & 15];
    }
    return s;
}

// A machine described by a table; disks and cards answer in index order until the list ends.
struct fake_machine : machine_sources {
    bool has_cpu = true, has_memory = true, has_product = true;
    uint32_t signature = 0x000906EA, mib = 16384;
    std::string vendor = "GenuineIntel", product = "00330-80000-00000-AA123";
    std::vector<std::pair<std::string, std::string>> disks;
    std::vector<mac_address> macs;

    // The outputs are filled even when the answer is false. With has_cpu off, an id that hashed
    // the vendor text anyway would differ from the digest of empty input that the test expects.
    bool cpu_info(uint32_t& s, std::string& v) override {
        s = signature;
        v = vendor;
        return has_cpu;
    }
    bool memory_mib(uint32_t& m) override {
        m = mib;
        return has_memory;
    }
    bool disk_identity(int n, std::string& serial, std::string& model) override {
        // A serial of <fails> ends the list early, as an index past the end does, so a test can
        // place a failure before further entries.
        if (n < 0 || static_cast<size_t>(n) >= disks.size() || disks[n].first == "<fails>")
            return false;
        serial = disks[n].first;
        model = disks[n].second;
        return true;
    }
    bool nth_mac(int n, mac_address& m) override {
        if (n < 0 || static_cast<size_t>(n) >= macs.size())
            return false;
        m = macs[n];
        return true;
    }
    bool windows_product_id(std::string& id) override {
        id = product;
        return has_product;
    }
};

// Digests below were computed with md5sum over the same input bytes.
constexpr const char* md5_empty = "d41d8cd98f00b204e9800998ecf8427e";

// The forty bytes are 4 for the leading number, 17 for a length byte and digest, 1 for no disks, 1
// for no cards, and 17 for the product digest. A missing source keeps its place in the layout.
TEST(fingerprint, machine_without_sources_gives_forty_bytes) {
    fake_machine m;
    m.has_cpu = m.has_memory = m.has_product = false;
    bytes id;
    ASSERT_TRUE(build_machine_id(id, m));
    EXPECT_EQ(hex(id), std::string("00000002") + "10" + md5_empty + "00" + "00" + "10" + md5_empty);
}

TEST(fingerprint, layout_and_digests_match_independent_md5) {
    fake_machine m;
    // The failure at index 1 must end the disk search: the expected count is 01, although index 2
    // would answer. Cards behave differently, because a rejected address is passed over and the
    // search goes on, so the first and fourth of four give a count of 02.
    m.disks = {{"WD-123", "WDC WD10EZEX"}, {"<fails>", ""}, {"never", "reached"}};
    m.macs = {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E},
              {0x02, 0x00, 0x54, 0x55, 0x4E, 0x01}, // a virtual adapter's prefix: left out
              {0x00, 0x11, 0x22, 0x33, 0x33, 0x33}, // last three equal: left out
              {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F}};
    bytes id;
    ASSERT_TRUE(build_machine_id(id, m));
    EXPECT_EQ(hex(id), std::string("00000002") +
                           "10d73ff8f2480fb846ef9504c22052fc8c" // signature LE, vendor, MiB LE
                           "01"
                           "10e88126a030b58d14a675b394ce276d07" // serial/20 + model/40
                           "02"
                           "100fc130b2f3ed57462c0113b43a1e4379"
                           "10d83bebed7dd7310941fb6dfe3b7ce423"
                           "1099af90eb69fed23501ea73ffb37e4552");
}

TEST(fingerprint, uses_the_normal_count_form_whatever_is_set) {
    fake_machine m;
    bytes normal, under_old_form;
    ASSERT_TRUE(build_machine_id(normal, m));
    {
        // The inner block limits the other count form to this one build. If the id followed that
        // setting, its length and count fields would change and the same machine would get two
        // ids.
        count_form_scope old_form(false);
        ASSERT_TRUE(build_machine_id(under_old_form, m));
    }
    EXPECT_EQ(hex(under_old_form), hex(normal));
}

// Several rows come in pairs one byte apart, which pins where a rule ends: 02:00:54:55:4E is
// refused but 02:00:54:55:4F passes, and FF FF after 00:1A:D5 is refused but FF FE passes. Byte
// positions in the row comments count from one.
TEST(fingerprint, real_mac_rules) {
    struct row {
        mac_address mac;
        bool real;
    } rows[] = {
        {{0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, true},
        {{0xAC, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, true},
        {{0x02, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, true},
        {{0x04, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}, false}, // first byte not in the list
        {{0x00, 0xFF, 0x2B, 0x3C, 0x4D, 0x5E}, false},
        {{0x00, 0x03, 0x80, 0x3C, 0x4D, 0x5E}, false},
        {{0x00, 0xA0, 0x90, 0x3C, 0x4D, 0x5E}, false},
        {{0x00, 0x53, 0x45, 0x3C, 0x4D, 0x5E}, false},
        {{0x02, 0x00, 0x54, 0x55, 0x4E, 0x5E}, false},
        {{0x02, 0x00, 0x54, 0x55, 0x4F, 0x5E}, true},
        {{0x00, 0x1A, 0x2B, 0x07, 0x07, 0x07}, false}, // last three equal
        {{0x00, 0x1A, 0xD5, 0xFF, 0xFF, 0x5E}, false},
        {{0x00, 0x1A, 0xD5, 0xFF, 0xFE, 0x5E}, true},
        {{0x00, 0x00, 0x00, 0x00, 0x4D, 0x5E}, false}, // bytes 2-4 zero
        {{0x00, 0x1A, 0x2B, 0x00, 0x00, 0x5E}, false}, // bytes 4 and 5 zero
        {{0x02, 0xFC, 0x00, 0x00, 0x00, 0x01}, false},
    };
    for (const row& r : rows)
        EXPECT_EQ(is_real_mac(r.mac), r.real)
            << hex(std::string_view(reinterpret_cast<const char*>(r.mac.data()), r.mac.size()));
}

#ifdef TV_FOUNDATION_TOOL
// The fingerprint that a separate run of a program computes on this machine.
std::string fingerprint_of_a_run(const std::vector<std::string>& prefix, const std::string& out) {
    // An empty prefix runs the tool directly; otherwise the prefix is a command that takes the
    // tool and its arguments as its own trailing arguments.
    std::vector<std::string> argv = prefix;
    argv.insert(argv.end(), {TV_FOUNDATION_TOOL, "fingerprint", out});
    int code = -1;
    std::string text;
    // The file is read only after the process ran and exited with 0, so a failed run yields the
    // marker text and not leftover content.
    if (!run_process(argv, 30000, code) || code != 0 || !read_file(out, text))
        return "failed";
    return text;
}

TEST(fingerprint, stable_across_runs_on_this_machine) {
    test::temp_root root;
    std::string first = fingerprint_of_a_run({}, root.root() + "/a");
    std::string second = fingerprint_of_a_run({}, root.root() + "/b");
    // Two failed runs would both return the marker and compare equal, so the first result is
    // checked before the comparison.
    ASSERT_NE(first, "failed");
    EXPECT_EQ(first, second);
    bytes here;
    ASSERT_TRUE(build_machine_id(here));
    // The tool's output is the hex text plus a newline, which has to be added to the id built in
    // this process.
    EXPECT_EQ(hex(here) + "\n", first);
    EXPECT_EQ(first.substr(0, 8), "00000002");
}

TEST(fingerprint, unchanged_by_tap_veth_and_bridge_interfaces) {
    if (!test::running_as_root())
        GTEST_SKIP() << "needs root to create a network namespace and interfaces";
    test::netns ns;
    ASSERT_TRUE(ns.ok());
    test::temp_root root;
    // "ip netns exec" shows the namespace's own interfaces in /sys/class/net.
    const std::vector<std::string> inside{"ip", "netns", "exec", ns.name()};
    std::string before = fingerprint_of_a_run(inside, root.root() + "/before");
    ASSERT_NE(before, "failed");
    ASSERT_TRUE(ns.ip({"tuntap", "add", "dev", "tvtap0", "mode", "tap"}));
    ASSERT_TRUE(ns.ip({"link", "add", "tvveth0", "type", "veth", "peer", "name", "tvveth1"}));
    ASSERT_TRUE(ns.ip({"link", "add", "tvbr0", "type", "bridge"}));
    // Addresses a virtual adapter might get that would pass the address rules.
    ASSERT_TRUE(ns.ip({"link", "set", "tvtap0", "address", "00:1a:2b:3c:4d:5e"}));
    // This address and the one for the tap differ from each other only in the last byte. Both have
    // the form real_mac_rules accepts, so an unchanged id shows that the interfaces were left out
    // for another reason than their address.
    ASSERT_TRUE(ns.ip({"link", "set", "tvveth0", "address", "00:1a:2b:3c:4d:5f"}));
    std::string after = fingerprint_of_a_run(inside, root.root() + "/after");
    EXPECT_EQ(before, after);
}
#endif

} // namespace
} // namespace tv
