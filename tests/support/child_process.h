// Runs a helper or outside program for a test and collects its output and how it ended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tv::test {

struct child_result {
    int exit_code = -1; // valid when signal == 0
    int signal = 0;     // the signal that ended the child, 0 when it exited
    std::string out;
    std::string err;
};

// Runs argv[0] (looked up in PATH when it has no slash) with argv, in cwd when not empty, feeding
// `in` to its standard input; waits for it to end.
child_result run_child(const std::vector<std::string>& argv, std::string_view in = {},
                       const std::string& cwd = {});

// Removes the shared-memory files (/dev/shm) whose names begin with `prefix`: what an outside
// program that was killed left there (squid names its segments after its service name).
void remove_shm_files(const std::string& prefix);

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class temp_dir {
public:
    temp_dir();
    ~temp_dir();
    temp_dir(const temp_dir&) = delete;
    temp_dir& operator=(const temp_dir&) = delete;
    const std::string& path() const { return m_path; }
    // The path of `name` inside the folder.
    std::string file(const std::string& name) const;
    // Writes `data` to `name` inside the folder and returns its path.
    std::string write(const std::string& name, std::string_view data) const;
    // The whole content of `name` inside the folder, empty when it cannot be read.
    std::string read(const std::string& name) const;

private:
    std::string m_path;
};

} // namespace tv::test
