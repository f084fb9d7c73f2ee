// The adapter tool's command line.
#include "adaptctl/command_line.h"

#include <cctype>
#include <string_view>

namespace tv {

namespace {

bool same_word(const std::string& a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != b[i])
            return false;
    return true;
}

} // namespace

int run_command_line(const std::vector<std::string>& argv, adapter_verbs& v) {
    size_t argc = argv.size();
    // The access word keeps other programs from calling the tool by accident; it is no protection
    // (that is the program's mode and group).
    if (argc < 3 || !same_word(argv[1], "lumbrick"))
        return exit_usage;
    const std::string& verb = argv[2];
    bool one_arg = argc == 4;
    if (same_word(verb, "install"))
        return one_arg ? v.install(argv[3]) : exit_usage;
    if (same_word(verb, "update"))
        return one_arg ? v.update(argv[3]) : exit_usage;
    if (same_word(verb, "remove"))
        return v.remove();
    if (same_word(verb, "enable"))
        return v.enable(true);
    if (same_word(verb, "disable"))
        return v.enable(false);
    if (same_word(verb, "rename"))
        return one_arg ? v.rename(argv[3]) : exit_usage;
    if (same_word(verb, "config"))
        return v.config();
    if (same_word(verb, "setmac"))
        return one_arg ? v.setmac(argv[3]) : exit_usage;
    if (same_word(verb, "restore"))
        return v.restore();
    return exit_usage;
}

} // namespace tv
