// The adapter tool's command line: the access word, the verb and its argument, and the exit code.
#pragma once

#include <string>
#include <vector>

namespace tv {

// Exit codes of the tool.
constexpr int exit_done = 0;
constexpr int exit_restart = 1; // install/update: done, restart needed; setmac: write failed
constexpr int exit_failed = 2;
constexpr int exit_usage = 3;

// The operations behind the verbs; each returns the tool's exit code. The tap implementation acts
// on the TAP interfaces marked as the adapter; tests give a recording one.
class adapter_verbs {
public:
    virtual ~adapter_verbs() = default;
    virtual int install(const std::string& description) = 0;
    virtual int update(const std::string& description) = 0;
    virtual int remove() = 0;
    virtual int enable(bool on) = 0;
    virtual int rename(const std::string& name) = 0;
    virtual int config() = 0;
    virtual int setmac(const std::string& text) = 0;
    // Makes the recorded adapters again (the boot unit's verb).
    virtual int restore() = 0;
};

// argv[0] is the program; then the access word, the verb and its argument. Words compare
// case-insensitively; a verb that takes an argument needs exactly four words in all, the others at
// least three; anything else is the usage code 3 with no operation run.
int run_command_line(const std::vector<std::string>& argv, adapter_verbs& verbs);

} // namespace tv
