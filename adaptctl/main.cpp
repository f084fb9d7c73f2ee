// adaptctl: installs, configures and removes Tervane's virtual adapter. It asks nothing and prints
// nothing: its exit code is its answer, its log file (when it exists) the details.
#include <string>
#include <vector>

#include "adaptctl/command_line.h"
#include "adaptctl/tap_verbs.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    auto verbs = tv::new_tap_verbs();
    return tv::run_command_line(args, *verbs);
}
