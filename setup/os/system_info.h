// What the setup asks of the running system.
#pragma once

#include <string>

namespace tv::os {

// /dev/net/tun exists as a character device.
bool tun_device_present();
// The kernel's machine name (uname -m).
std::string kernel_machine();

} // namespace tv::os
