// The adapter verbs on Linux: the adapter is a persistent TAP interface of the kernel's tun driver,
// marked by its alias, owned by the group tervane, with an MTU of 1400.
#pragma once

#include <memory>

#include "adaptctl/command_line.h"

namespace tv {

// The MTU that lets a full inner packet plus the tunnel's overhead fit a 1500-byte path.
constexpr int adapter_mtu = 1400;
// Interfaces made by install are named from this pattern (the kernel fills in the number).
constexpr const char* adapter_name_pattern = "tervane%d";
// The group whose members may open the adapter.
constexpr const char* adapter_group = "tervane";

std::unique_ptr<adapter_verbs> new_tap_verbs();

} // namespace tv
