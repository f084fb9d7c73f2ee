// What the setup asks of the running system, on Linux.
#include "setup/os/system_info.h"

#include <sys/stat.h>
#include <sys/utsname.h>

namespace tv::os {

bool tun_device_present() {
    struct stat st {};
    return ::stat("/dev/net/tun", &st) == 0 && S_ISCHR(st.st_mode);
}

std::string kernel_machine() {
    struct utsname u {};
    return ::uname(&u) == 0 ? std::string(u.machine) : std::string();
}

} // namespace tv::os
