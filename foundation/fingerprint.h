// The machine fingerprint: a version marker and MD5 digests of hardware and system properties,
// one per disk and per network card, so a receiver recognises the machine after a part changed.
#pragma once

#include "foundation/bytes.h"

#include <array>
#include <cstdint>
#include <string>

namespace tv {

using mac_address = std::array<uint8_t, 6>;

// Where the properties come from: the running system (system_sources), or a fake in tests.
class machine_sources {
public:
    virtual ~machine_sources() = default;
    // Processor signature (CPUID leaf 1, EAX) and the 12-character vendor text; false when the
    // processor has no identification or the signature is 0.
    virtual bool cpu_info(uint32_t& signature, std::string& vendor) = 0;
    // Total physical memory in MiB.
    virtual bool memory_mib(uint32_t& mib) = 0;
    // The n-th disk (from 0): serial (20 characters) and model (40), space-padded.
    virtual bool disk_identity(int drive, std::string& serial, std::string& model) = 0;
    // The n-th network card with a six-byte hardware address, in interface order.
    virtual bool nth_mac(int index, mac_address& mac) = 0;
    // The system's product identifier text (here the machine id).
    virtual bool windows_product_id(std::string& id) = 0;
};

// The running machine: CPUID, sysinfo, sysfs disks (loop, ram, zram, dm, md, optical and removable
// devices left out), interfaces backed by real hardware (no tun, veth, bridge), /etc/machine-id.
machine_sources& system_sources();

// False for addresses that virtual adapters, placeholders and broadcast-like patterns use.
bool is_real_mac(const mac_address& mac);

// Builds the fingerprint (4 + 17 + 1 + 17n + 1 + 17m + 17 bytes for n disks and m cards). False
// only when a digest cannot be made; the output is then not to be used.
bool build_machine_id(bytes& out, machine_sources& sources);
bool build_machine_id(bytes& out);

} // namespace tv
