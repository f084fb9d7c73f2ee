// The fingerprint's sources on Linux: CPUID, sysinfo, sysfs disks and interfaces, the machine id.
#include "foundation/fingerprint.h"

#include "foundation/oshelp.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <sys/sysinfo.h>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace tv {

namespace {

namespace fs = std::filesystem;

// Collects the identity of the machine from CPUID, sysinfo, sysfs and the machine id files, and
// hands it out through linux_sources. Disks and network addresses are enumerated: index 0 takes a
// new snapshot, higher indexes read from it, and false marks the end, so a caller must start at 0
// and count up. trimmed_file turns an unreadable or blank file into empty text, which the callers
// treat as a missing value. system_sources keeps one object per thread, so threads do not disturb
// each other's snapshots.
std::string trimmed_file(const std::string& path, size_t max_bytes = 4096) {
    std::string s;
    if (!read_file(path, s, max_bytes))
        return std::string();
    size_t b = s.find_first_not_of(" \t\r\n");
    size_t e = s.find_last_not_of(" \t\r\n");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Block devices that are disks of the machine, in name order: virtual, optical and removable
// devices are left out so that the list does not change with a mounted image or a USB stick.
std::vector<std::string> machine_disks() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/block", ec)) {
        std::string n = e.path().filename().string();
        if (starts_with(n, "loop") || starts_with(n, "ram") || starts_with(n, "zram") ||
            starts_with(n, "dm-") || starts_with(n, "md") || starts_with(n, "sr") ||
            starts_with(n, "nbd"))
            continue;
        // Devices without a "device" entry have no hardware behind them. A missing "removable"
        // file reads as empty text and keeps the disk.
        if (!fs::exists(e.path() / "device", ec) || trimmed_file(e.path() / "removable") == "1")
            continue;
        names.push_back(n);
    }
    // Directory order is unspecified, so sorting keeps the drive numbers repeatable. The order is
    // by text: "sda", "sdaa", "sdb".
    std::sort(names.begin(), names.end());
    return names;
}

// Network interfaces backed by a device (not tun/tap, veth, bridges or other software devices),
// with a six-byte address, in interface index order.
std::vector<mac_address> machine_macs() {
    std::vector<std::pair<long, mac_address>> found;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/sys/class/net", ec)) {
        if (!fs::exists(e.path() / "device", ec))
            continue;
        if (trimmed_file(e.path() / "addr_len") != "6")
            continue;
        std::string text = trimmed_file(e.path() / "address");
        mac_address mac{};
        unsigned v[6];
        // Six pairs of digits and five colons make 17 characters. The length test is needed
        // because sscanf alone would also accept shorter groups such as "1:2:3:4:5:6".
        if (text.size() != 17 || std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x", &v[0], &v[1],
                                             &v[2], &v[3], &v[4], &v[5]) != 6)
            continue;
        for (int i = 0; i < 6; ++i)
            mac[static_cast<size_t>(i)] = static_cast<uint8_t>(v[i]);
        // An unreadable ifindex parses as 0 and so sorts first; equal indexes are ordered by
        // address.
        long index = std::strtol(trimmed_file(e.path() / "ifindex").c_str(), nullptr, 10);
        found.emplace_back(index, mac);
    }
    std::sort(found.begin(), found.end());
    std::vector<mac_address> macs;
    for (const auto& f : found)
        macs.push_back(f.second);
    return macs;
}

class linux_sources : public machine_sources {
public:
    bool cpu_info(uint32_t& signature, std::string& vendor) override {
#if defined(__x86_64__) || defined(__i386__)
        unsigned a, b, c, d;
        if (__get_cpuid(0, &a, &b, &c, &d) == 0)
            return false;
        char text[12];
        // The vendor text lies in EBX, EDX, ECX, in that order, lowest byte first: 0x64636261 in
        // EBX yields "abcd".
        for (int i = 0; i < 4; ++i) {
            text[i] = static_cast<char>(b >> (8 * i));
            text[4 + i] = static_cast<char>(d >> (8 * i));
            text[8 + i] = static_cast<char>(c >> (8 * i));
        }
        if (__get_cpuid(1, &a, &b, &c, &d) == 0 || a == 0)
            return false;
        // The outputs are written only after both CPUID leaves succeeded, so a false return leaves
        // them unchanged.
        vendor.assign(text, 12);
        signature = a;
        return true;
#else
        (void)signature;
        (void)vendor;
        return false;
#endif
    }

    bool memory_mib(uint32_t& mib) override {
        struct sysinfo si {};
        if (::sysinfo(&si) != 0)
            return false;
        // Widened before multiplying, so that a 32-bit totalram cannot overflow; a mem_unit of 0
        // counts as 1. 4294967296 bytes shifted by 20 give 4096 MiB.
        unsigned long long bytes_total =
            static_cast<unsigned long long>(si.totalram) * (si.mem_unit ? si.mem_unit : 1);
        mib = static_cast<uint32_t>(bytes_total >> 20);
        return true;
    }

    bool disk_identity(int drive, std::string& serial, std::string& model) override {
        // The list is rebuilt only for drive 0, so the numbering stays fixed during one
        // enumeration even if a disk appears or goes away.
        if (drive == 0)
            m_disks = machine_disks();
        if (drive < 0 || static_cast<size_t>(drive) >= m_disks.size())
            return false;
        const std::string base = "/sys/block/" + m_disks[static_cast<size_t>(drive)];
        std::string s = trimmed_file(base + "/device/serial");
        if (s.empty())
            s = trimmed_file(base + "/serial"); // virtio
        if (s.empty()) {
            // SCSI unit serial number page: 4 header bytes, then the text.
            std::string page;
            if (read_file(base + "/device/vpd_pg80", page, 512) && page.size() > 4) {
                page = page.substr(4);
                size_t bgn = page.find_first_not_of(' ');
                // The explicit length 2 puts the NUL into the set; without it the string would end
                // at the space. The text "  AB12" followed by two NULs gives bgn 2, end 5 and the
                // serial "AB12".
                size_t end = page.find_last_not_of(std::string(" \0", 2));
                s = bgn == std::string::npos ? "" : page.substr(bgn, end - bgn + 1);
            }
        }
        std::string m = trimmed_file(base + "/device/model");
        if (s.empty() && m.empty())
            return false; // no identity to read, as when both identify commands fail
        // Longer texts are cut, not rejected. One of the two may be empty, since only the absence
        // of both fails.
        serial = s.substr(0, 20);
        model = m.substr(0, 40);
        return true;
    }

    bool nth_mac(int index, mac_address& mac) override {
        if (index == 0)
            m_macs = machine_macs();
        if (index < 0 || static_cast<size_t>(index) >= m_macs.size())
            return false;
        mac = m_macs[static_cast<size_t>(index)];
        return true;
    }

    bool windows_product_id(std::string& id) override {
        // The second path is tried only when the first gives no text, so the first file wins if
        // both exist.
        for (const char* p : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
            std::string s = trimmed_file(p, 512);
            if (!s.empty()) {
                id = s;
                return true;
            }
        }
        return false;
    }

private:
    std::vector<std::string> m_disks;
    std::vector<mac_address> m_macs;
};

} // namespace

machine_sources& system_sources() {
    // Being thread_local, the object dies with its thread, so the reference must not outlive it.
    static thread_local linux_sources s;
    return s;
}

} // namespace tv
