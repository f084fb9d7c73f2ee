// Network namespaces that a test creates and always deletes, and a root check.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace tv::test {

// True when the tests run as root (namespaces and TAP devices need it).
bool running_as_root();

// A named network namespace with a unique name ("tvt-<pid>-<n>"), deleted with everything in it
// when the object goes. Only loopback traffic and what the test builds happens inside.
class netns {
public:
    netns();
    ~netns();
    netns(const netns&) = delete;
    netns& operator=(const netns&) = delete;

    bool ok() const { return m_ok; }
    const std::string& name() const { return m_name; }
    // Runs "ip -n <name> <args...>"; true when it exits with 0.
    bool ip(const std::vector<std::string>& args) const;
    // Runs fn on a new thread that has entered the namespace, and waits for it. Sockets fn opens
    // belong to the namespace. False when the namespace could not be entered.
    bool run_inside(const std::function<void()>& fn) const;

private:
    std::string m_name;
    bool m_ok = false;
};

} // namespace tv::test
