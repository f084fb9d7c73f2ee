// The uninstaller's menu entry read as the desktop reads it: whatever the program folder is called,
// the validator accepts the entry and its command runs that folder's uninstaller, once, and no
// other command.
#include "setup/system_entries.h"
#include "tests/setup/setup_fixture.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

using namespace test;

// The Exec value of an entry as the desktop turns it into argv: the string escapes of the file
// format first, then the field codes ("%%" is a plain percent sign, wherever it stands), then the
// quoting of the Exec key (in double quotes a backslash takes the next character as it is).
std::vector<std::string> exec_argv(const std::string& entry) {
    const size_t at = entry.find("\nExec=");
    if (at == std::string::npos)
        return {};
    const std::string raw = entry.substr(at + 6, entry.find('\n', at + 6) - at - 6);
    std::string value;
    for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size()) {
            const char c = raw[++i];
            value += c == 'n' ? '\n' : c == 't' ? '\t' : c == 'r' ? '\r' : c == 's' ? ' ' : c;
        } else {
            value += raw[i];
        }
    }
    std::string expanded;
    for (size_t i = 0; i < value.size(); ++i) {
        expanded += value[i];
        if (value[i] == '%' && i + 1 < value.size() && value[i + 1] == '%')
            ++i;
    }
    value = expanded;
    std::vector<std::string> argv;
    std::string word;
    bool quoted = false, any = false;
    for (size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quoted) {
            if (c == '\\' && i + 1 < value.size())
                word += value[++i];
            else if (c == '"')
                quoted = false;
            else
                word += c;
        } else if (c == '"') {
            quoted = any = true;
        } else if (c == ' ') {
            if (any)
                argv.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        argv.push_back(word);
    return argv;
}

TEST(desktop_entry, the_uninstall_entry_runs_the_uninstaller_of_any_folder_name) {
    const std::vector<std::string> names = {"tervane", "my programs", "it's", "a \"b\"",
                                            "$(touch pwned)", "`touch pwned`", "100%", "back\\slash",
                                            "semi;colon"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        scratch_folder root;
        const fs::path folder = root.path() / name;
        fs::create_directories(folder);
        const std::string uninstaller = (folder / "uninstall").string();
        write_bytes(uninstaller, "#!/bin/sh\necho uninstaller ran\n", 0755);
        for (bool with_pkexec : {false, true}) {
            const std::string entry =
                desktop_entry_text("/bin/sh", "Uninstall Tervane", "Uninstall Tervane",
                                   uninstall_entry_arguments(uninstaller, with_pkexec));
            const std::string file = root / "Uninstall.desktop";
            write_bytes(file, entry);
            std::string out;
            EXPECT_EQ(run_program({"desktop-file-validate", file}, out), 0) << out << entry;
            EXPECT_EQ(out, "") << entry;
            std::vector<std::string> argv = exec_argv(entry);
            ASSERT_EQ(argv.size(), 3u) << entry;
            EXPECT_EQ(argv[0], "/bin/sh");
            EXPECT_EQ(argv[1], "-c");
            if (with_pkexec) {
                EXPECT_EQ(argv[2].rfind("pkexec '", 0), 0u) << argv[2];
                continue; // pkexec itself is not run here
            }
            EXPECT_EQ(run_program(argv, out), 0) << out;
            EXPECT_EQ(out, "uninstaller ran\n\nPress Enter to close this window.\n");
            EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
        }
    }
}

} // namespace
} // namespace tv
