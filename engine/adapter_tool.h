// Runs the adapter manager tool for enabling and disabling the adapter and for protocol bindings.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tv {

// Starts `adaptctl` from the program's folder with an argv vector and judges its exit code. Every
// call blocks the calling thread until the tool ends or its time limit passes (then it is killed
// and the call fails). Owned by the device tap.
class adapter_tool {
public:
    static constexpr uint32_t default_limit_ms = 20000;
    static constexpr const char* access_literal = "lumbrick";

    // tool: the tool's path; empty = "adaptctl" in the running program's folder.
    explicit adapter_tool(std::string tool = {}, uint32_t limit_ms = default_limit_ms);

    // Runs the tool with the access literal and args. False when it could not be started, did not
    // end within the limit or did not exit normally; else true with its exit code.
    bool run(const std::vector<std::string>& args, int& exit_code);

    // Sets the hardware address that stands for own (when non-zero), then enables the adapter.
    bool enable(uint32_t own);
    bool disable();
    // bind or unbind file-sharing protocols: ms_server, then ms_msclient.
    bool bind_protocols(bool bind);

    // "7A79" followed by the address as eight hexadecimal digits.
    static std::string mac_text(uint32_t own);

    // Why the last call failed, for a person to read ("" after a success).
    const std::string& error() const { return m_error; }

private:
    // The tool's path, or empty when the program's folder is unknown.
    std::string tool_path();

    std::string m_tool;
    uint32_t m_limit_ms;
    std::string m_error;
};

} // namespace tv
