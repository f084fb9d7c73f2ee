// The adapter tool's debug log.
#include "adaptctl/tool_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "adaptctl/adapter_list.h"
#include "adaptctl/os/tool_files.h"
#include "foundation/os/sys.h"

namespace tv {

void tool_log(const char* fmt, ...) {
    auto t = os::now_local();
    char prefix[32];
    std::snprintf(prefix, sizeof prefix, "%02u %02u:%02u:%02u.%03u ", unsigned(t.day),
                  unsigned(t.hour), unsigned(t.minute), unsigned(t.second),
                  unsigned(t.millisecond));
    char body[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(body, sizeof body, fmt, ap);
    va_end(ap);
    // A line cut at the limit still ends with its newline, so that it does not run into the next.
    size_t fmt_len = std::strlen(fmt);
    if (n >= int(sizeof body) && fmt_len > 0 && fmt[fmt_len - 1] == '\n')
        body[sizeof body - 2] = '\n';
    // The file is opened for each line, as another process may rotate or remove it meanwhile.
    os::append_log_file(tool_log_path(), std::string(prefix) + body);
}

} // namespace tv
