// Helpers of the setup's tests that run programs: the stand-in client, a recording adapter tool,
// and waiting for what a started program reports.
#pragma once

#include "foundation/process.h"
#include "setup/launcher.h"
#include "tests/setup/setup_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace tv::test {

// The report lines of the stand-in client ($TERVANE_ROOT/reports/client.log).
inline std::vector<std::string> client_reports(const fs::path& root) {
    std::vector<std::string> lines;
    std::istringstream in(read_bytes(root / "reports/client.log"));
    std::string l;
    while (std::getline(in, l))
        lines.push_back(l);
    return lines;
}

// Waits until the stand-in has written at least n report lines. The bound only ends a test whose
// program never reports; it is no measure of speed.
inline bool wait_reports(const fs::path& root, size_t n) {
    for (int i = 0; i < 6000; ++i) {
        if (client_reports(root).size() >= n)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A folder for reports and the run folder that any user may write (the stand-in may run as
// another user).
inline void open_run_folders(const fs::path& root) {
    for (const char* d : {"reports", "run/tervane"}) {
        fs::create_directories(root / d);
        ::chmod((root / d).c_str(), 0777);
    }
}

// An adapter tool that records its words ("a|b|c|" per call) and exits with the code in a file
// (one of the verb's own when set).
struct recording_tool {
    fs::path script, log, code;
    explicit recording_tool(const fs::path& folder) {
        fs::create_directories(folder);
        script = folder / "adaptctl";
        log = folder / "calls.log";
        code = folder / "code";
        write_bytes(code, "0\n");
        write_bytes(script,
                    "#!/bin/sh\nfor a in \"$@\"; do printf '%s|' \"$a\" >> '" + log.string() +
                        "'; done\necho >> '" + log.string() + "'\nexit $(cat '" + code.string() +
                        "'.\"$2\" 2>/dev/null || cat '" + code.string() + "')\n",
                    0755);
    }
    void exit_with(int c, const std::string& verb = std::string()) {
        write_bytes(verb.empty() ? code : fs::path(code.string() + "." + verb), std::to_string(c) + "\n");
    }
    std::vector<std::string> calls() const {
        std::vector<std::string> v;
        std::istringstream in(read_bytes(log));
        std::string l;
        while (std::getline(in, l))
            v.push_back(l);
        return v;
    }
};

// Replaces the setup's pauses for a test: each pause sleeps a tenth of its length, so that the
// stop's long waits pass quickly while the processes it waits for still run in real time.
class quick_pauses {
public:
    quick_pauses() {
        set_setup_sleeper([](uint64_t ms) {
            std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10));
        });
    }
    ~quick_pauses() { set_setup_sleeper(nullptr); }
};

// Sets an environment variable for a scope.
class scoped_env {
public:
    scoped_env(const char* name, const char* value) : m_name(name) {
        const char* old = std::getenv(name);
        m_had = old != nullptr;
        if (m_had)
            m_old = old;
        if (value != nullptr)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~scoped_env() {
        if (m_had)
            ::setenv(m_name.c_str(), m_old.c_str(), 1);
        else
            ::unsetenv(m_name.c_str());
    }

private:
    std::string m_name, m_old;
    bool m_had = false;
};

// The uid of an account that is not root and that every Debian system has.
constexpr unsigned other_uid = 65534;

} // namespace tv::test
