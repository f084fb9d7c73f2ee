// DHCP emulation: parses the system's DHCP requests, decides the answer and builds the reply frame.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/tap_frame.h"

namespace tv {

enum : uint8_t {
    dhcp_discover = 1,
    dhcp_offer = 2,
    dhcp_request_msg = 3,
    dhcp_ack = 5,
    dhcp_nak = 6,
    dhcp_release = 7,
};

constexpr size_t bootp_fixed_bytes = 240;   // BOOTP message up to and with the magic cookie
constexpr uint32_t dhcp_lease_s = 30758400; // 356 days
extern const uint8_t dhcp_server_mac[6];

// A valid request, viewed in place in the frame that carried it.
struct dhcp_request {
    const uint8_t* eth = nullptr;
    const uint8_t* ip = nullptr;
    const uint8_t* udp = nullptr;
    const uint8_t* payload = nullptr; // the BOOTP message
    size_t len = 0;
    uint16_t opt[256] = {}; // offset of each option's code byte in the payload; 0 = absent
    uint8_t type = 0;       // option 53
    bool broadcast = false; // answer to 255.255.255.255
    uint32_t ciaddr = 0;    // host order
    bool has_requested = false;
    uint32_t requested = 0; // option 50, host order
};

// Parses an Ethernet II IPv4 UDP frame from port 68 to port 67; false for anything that is not a
// valid DHCP request (dropped without a log).
bool dhcp_parse(const frame_class& c, dhcp_request& rq);

// The addresses the emulation answers with, shared with the lease thread under the tap mutex. All
// host order. held is the address the system holds: all-ones = unknown, 0 = none.
struct dhcp_state {
    uint32_t own = 0;
    uint32_t server = 0;
    uint32_t mask = 0xffffffff;
    uint32_t held = 0xffffffff;
    uint32_t requests = 0; // valid requests since open
};

struct dhcp_outcome {
    uint8_t reply = 0;  // message type of the reply, 0 = none
    bool ready = false; // an ACK: the system now holds the own address
};

// Counts the request and decides the answer; updates held on ACK and RELEASE. Call under the tap
// mutex.
dhcp_outcome dhcp_decide(const dhcp_request& rq, dhcp_state& st);

// Process-wide numbering of replies: the IPv4 identification and the count of replies built (odd
// replies carry a UDP checksum, even ones 0).
struct dhcp_counters {
    uint16_t ip_id = 1234;
    uint32_t replies = 0;
};
extern dhcp_counters dhcp_process_counters;

// Builds the reply frame into out and returns its size; with out null only returns the size (the
// counters are untouched then). -1 when the frame would exceed 1,514 bytes.
int dhcp_build_reply(uint8_t* out, const dhcp_request& rq, uint8_t type, const dhcp_state& st,
                     dhcp_counters& k);

} // namespace tv
