// The adapter manager tool's command lines and the exit codes that count as success.
#include "engine/adapter_tool.h"

#include <cstdio>
#include <cstring>

#include "foundation/log.h"
#include "foundation/os/config_fs.h"
#include "foundation/process.h"

namespace tv {

adapter_tool::adapter_tool(std::string tool, uint32_t limit_ms)
    : m_tool(std::move(tool)), m_limit_ms(limit_ms) {}

std::string adapter_tool::tool_path() {
    if (!m_tool.empty())
        return m_tool;
    return os::program_folder() + "/adaptctl";
}

// Zero padding keeps the result at twelve digits, which with the terminator fits the 16-byte
// buffer: 0x05010002 gives "7A7905010002".
std::string adapter_tool::mac_text(uint32_t own) {
    char s[16];
    std::snprintf(s, sizeof s, "7A79%08X", own);
    return s;
}

// args must not be empty, since the messages below name its first element as the verb. exit_code
// stays -1 unless the tool exited by itself.
bool adapter_tool::run(const std::vector<std::string>& args, int& exit_code) {
    exit_code = -1;
    std::vector<std::string> argv{tool_path(), access_literal};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string line;
    // The joined line serves the log only; the process gets argv as separate elements, so spaces
    // in an argument do not split it.
    for (const auto& a : argv)
        line += (line.empty() ? "" : " ") + a;
    process_result r = run_process_result(argv, m_limit_ms);
    m_error.clear();
    switch (r.how) {
    case process_result::exited:
        exit_code = r.code;
        log_printf("CreateProcessW(%s) - done %d\n", line.c_str(), r.code);
        // Set even for code 0, because judging the code is left to the caller; enable() clears the
        // text once it accepts the code.
        m_error = argv.front() + " " + args.front() + " ended with " + std::to_string(r.code);
        return true;
    case process_result::not_started:
        log_printf("CreateProcessW(%s) failed with %d\n", line.c_str(), r.code);
        // In this case the code is an errno value, not an exit code.
        m_error = argv.front() + " cannot be started: " + std::strerror(r.code);
        return false;
    case process_result::timed_out:
        log_printf("nic: %s did not end within %u ms, killed\n", line.c_str(), m_limit_ms);
        m_error = argv.front() + " " + args.front() + " did not end in time";
        return false;
    case process_result::signalled:
        log_printf("nic: %s ended by signal %d\n", line.c_str(), r.code);
        m_error = argv.front() + " " + args.front() + " ended by signal " + std::to_string(r.code);
        return false;
    }
    return false;
}

bool adapter_tool::enable(uint32_t own) {
    int code;
    if (own != 0) {
        // Only a setmac that did not run to a normal exit stops here; its exit code is logged and
        // enabling goes on whatever it was.
        if (!run({"setmac", mac_text(own)}, code))
            return false;
        log_printf("nic: setmac() returned %d\n", code);
    }
    if (!run({"enable"}, code))
        return false;
    // With code 2, for example, this is false and the text run() stored stays as the reason.
    const bool ok = code == 0 || code == 1 || code == 128;
    if (ok)
        m_error.clear();
    return ok;
}

bool adapter_tool::disable() {
    int code;
    if (!run({"disable"}, code))
        return false;
    return code == 0 || code == 1 || code == 128;
}

bool adapter_tool::bind_protocols(bool bind) {
    const char* verb = bind ? "bind" : "unbind";
    int code;
    // Code 1, accepted by enable() and disable(), counts as failure here. A failure on ms_server
    // returns before ms_msclient is tried.
    if (!run({verb, "ms_server"}, code) || (code != 0 && code != 128))
        return false;
    return run({verb, "ms_msclient"}, code) && (code == 0 || code == 128);
}

} // namespace tv
