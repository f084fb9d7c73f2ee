// The installation's entries in the system.
#include "setup/system_entries.h"

#include "foundation/oshelp.h"
#include "foundation/paths.h"
#include "foundation/process.h"
#include "foundation/process_output.h"
#include "setup/os/client_process.h"
#include "setup/os/safe_fs.h"
#include "setup/setup_files.h"
#include "setup/setup_log.h"
#include "setup/setup_registry.h"
#include "foundation/text.h"

#include <filesystem>

namespace tv {

namespace {

// A value of a desktop entry: the escapes of its format for the characters it gives meaning to.
std::string entry_value(const std::string& s) {
    // One pass over the input, so that a backslash added by an escape is not escaped again.
    std::string out;
    for (char c : s) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\r')
            out += "\\r";
        else if (c == '\\')
            out += "\\\\";
        else
            out += c;
    }
    return out;
}

// One argument of an Exec key: in double quotes with the reserved characters escaped, then the
// string escapes of the value itself; '%' doubled (field codes).
std::string exec_argument(const std::string& s) {
    // Two layers, undone by the reader in reverse order: /opt/a$b is first quoted as "/opt/a\$b",
    // and entry_value then doubles the backslash to "/opt/a\\$b". A backslash in the path itself
    // ends up as four.
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '`' || c == '$' || c == '\\')
            q += '\\';
        if (c == '%')
            q += '%';
        q += c;
    }
    q += '"';
    return entry_value(q);
}

// Runs a system tool; what it prints goes to the setup's log, not to whoever started the setup.
int run_tool(const std::vector<std::string>& argv) {
    std::string out;
    process_result r = run_process_output(argv, {"LC_ALL=C"}, 120000, 65536, out);
    if (!out.empty())
        setup_log("%s: %s\n", argv[0].c_str(), out.c_str());
    // An ending other than a normal exit becomes -1, so that callers comparing with 0 take it as a
    // failure.
    return r.how == process_result::exited ? r.code : -1;
}

bool write_text(const std::string& path, const std::string& text, unsigned mode) {
    // The text goes to a temporary name and commit renames it over the path, so a failed write
    // leaves an existing file as it was.
    os::atomic_file f;
    return f.open(path) && f.write(text.data(), text.size()) && f.commit(mode);
}

} // namespace

std::string desktop_entry_text(const std::string& target, const std::string& title,
                               const std::string& description, const std::string& arguments,
                               const std::string& extra_lines) {
    // Only the target is quoted here. The arguments are appended as they are, so the caller has to
    // pass them already escaped for an Exec key, as uninstall_entry_arguments does.
    std::string exec = exec_argument(target);
    if (!arguments.empty())
        exec += " " + arguments;
    // A comment that only repeats the name says nothing (and the desktop's validator says so).
    const std::string comment =
        description == title ? std::string() : "Comment=" + entry_value(description) + "\n";
    // extra_lines follows unescaped in the same group, so it has to consist of whole key lines,
    // each with its newline.
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=" + entry_value(title) + "\n" + comment +
           "Icon=" + icon_name + "\n"
           "Exec=" + exec + "\n"
           "Terminal=false\n" + extra_lines;
}

std::string icon_png_path() {
    return system_path("/usr/share/icons/hicolor/48x48/apps/") + icon_name + ".png";
}

std::string icon_svg_path() {
    return system_path("/usr/share/icons/hicolor/scalable/apps/") + icon_name + ".svg";
}

bool has_pkexec() {
    for (const char* p : {"/usr/bin/pkexec", "/bin/pkexec"})
        if (FileExists(system_path(p)))
            return true;
    return false;
}

std::string uninstall_entry_arguments(const std::string& uninstaller, bool with_pkexec) {
    // The folder is the administrator's choice: in single quotes it is only a word to the shell.
    std::string quoted = "'";
    // A single quote cannot be escaped inside single quotes, so it closes them, adds an escaped
    // quote and opens them again: /opt/it's becomes '/opt/it'\''s'.
    for (char c : uninstaller)
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    // The exit code is saved at once, because echo and read would overwrite $?. The window then
    // waits for Enter, and the shell still ends with the uninstaller's code.
    const std::string script = (with_pkexec ? "pkexec " : "") + quoted +
                               "; status=$?; echo; echo 'Press Enter to close this window.'; read line; exit $status";
    // The whole script is one argument after -c, so the entry's target has to be a shell.
    // exec_argument also protects the script's own $ signs and quotes from the reader of the
    // entry.
    return "-c " + exec_argument(script);
}

bool CreateShortcut(const std::string& link_path, const std::string& target,
                    const std::string& title, const std::string& description,
                    const std::string& arguments, unsigned mode, bool terminal) {
    // An entry of that name that is no folder is replaced; a folder is not.
    os::node_info info;
    if (os::inspect(link_path, info) && info.kind == os::node_kind::folder)
        return false;
    std::string text = desktop_entry_text(target, title, description, arguments, "Categories=Network;\n");
    if (terminal)
        text.replace(text.find("Terminal=false"), 14, "Terminal=true");
    if (!write_text(link_path, text, mode)) {
        setup_log("CreateShortcut(), Save() %s\n", link_path.c_str());
        return false;
    }
    return true;
}

std::string mime_folder() { return system_path("/usr/share/mime"); }
std::string mime_package_path() { return mime_folder() + "/packages/tervane.xml"; }
// update-mime-database writes this file from the package above: one file per type, in a folder
// named after the media type.
std::string mime_type_path() { return mime_folder() + "/application/tervane.xml"; }
std::string command_handler_path() {
    return system_path("/usr/share/applications/tervane-open.desktop");
}

std::string mime_package_text() {
    // The type name has to agree with mime_type_path and with the MIME key in
    // write_file_type_values, and the pattern with the ".tervane" key there.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<mime-info xmlns=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
           "  <mime-type type=\"application/tervane\">\n"
           "    <comment>Tervane command file</comment>\n"
           "    <glob pattern=\"*.tervane\"/>\n"
           "  </mime-type>\n"
           "</mime-info>\n";
}

// Has to run before refresh_mime_caches, because the journal needs the files as they were before
// the tools rewrite them. On false some of them are not covered, so the caches should not be
// refreshed then.
bool protect_mime_caches(undo_journal& undo) {
    // The database's generated files: its caches at the top and a file per type in a folder per
    // media type; everything but the packages the database is made from.
    static const char* generated[] = {"mime.cache", "globs",    "globs2",  "magic",
                                      "aliases",    "subclasses", "types", "icons",
                                      "generic-icons", "treemagic", "XMLnamespaces", "version"};
    for (const char* name : generated)
        if (!undo.protect_file(mime_folder() + "/" + name))
            return false;
    std::error_code ec;
    for (const auto& media : std::filesystem::directory_iterator(mime_folder(), ec)) {
        // Links are passed over, and so is "packages", which holds the sources that the tool reads
        // and does not regenerate.
        if (!media.is_directory(ec) || media.is_symlink(ec) || media.path().filename() == "packages")
            continue;
        for (const auto& type : std::filesystem::directory_iterator(media.path(), ec))
            if (type.is_regular_file(ec) && !type.is_symlink(ec) &&
                !undo.protect_file(type.path().string()))
                return false;
    }
    if (ec)
        return false;
    // The applications folder's cache is listed when this installation makes it, so that the
    // uninstallation takes it away again rather than making it anew.
    const std::string cache = system_path("/usr/share/applications/mimeinfo.cache");
    os::node_info info;
    // Only a cache known to be missing is recorded as new; when inspect itself fails, the file is
    // treated as an existing one.
    if (os::inspect(cache, info) && info.kind == os::node_kind::missing)
        return undo.record_file(cache);
    return undo.protect_file(cache);
}

// The results are only logged, so a missing or failing tool does not stop the caller.
void refresh_mime_caches() {
    int mime = run_tool({"update-mime-database", mime_folder()});
    int desktop = -1;
    os::node_info info;
    // Skipped only when the cache is known to be missing and no command handler is installed.
    // After an uninstallation removed the cache, the tool would otherwise make it again. The log
    // then shows -1 for it.
    if (!os::inspect(system_path("/usr/share/applications/mimeinfo.cache"), info) ||
        info.kind != os::node_kind::missing || FileExists(command_handler_path()))
        desktop = run_tool({"update-desktop-database", system_path("/usr/share/applications")});
    setup_log("update-mime-database %d, update-desktop-database %d\n", mime, desktop);
}

// Reads the group file below the root instead of asking the system, whose answer would describe
// the running host. On false gid is left unchanged, whether the file could not be read or the
// group was not found.
bool group_gid(const std::string& name, unsigned& gid) {
    std::string text;
    if (!read_file(system_path("/etc/group"), text, 4u << 20))
        return false;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        // The last line may lack its newline; pos then passes the end of the text and the loop
        // stops.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        // name:password:gid:members
        size_t a = line.find(':');
        // The whole name has to match: a search for "terv" does not accept the line
        // "tervane:x:990:".
        if (a == std::string::npos || line.compare(0, a, name) != 0 || a != name.size())
            continue;
        size_t b = line.find(':', a + 1);
        if (b == std::string::npos)
            continue;
        size_t c = line.find(':', b + 1);
        std::string digits = line.substr(b + 1, c == std::string::npos ? std::string::npos : c - b - 1);
        // In "tervane:x:990:" the colons are at 7, 9 and 13, so the digits are the 3 characters
        // from 10. At most nine digits are taken, up to 999999999, so that stoul cannot throw and
        // the value fits an unsigned. A malformed line is skipped and the search goes on.
        if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
            continue;
        gid = static_cast<unsigned>(std::stoul(digits));
        return true;
    }
    return false;
}

std::vector<std::string> group_database_files() {
    std::vector<std::string> v;
    // groupadd and groupdel rewrite these files, and the names ending in '-' are the backup copies
    // they keep, so putting the group database back means covering all four.
    for (const char* f : {"/etc/group", "/etc/group-", "/etc/gshadow", "/etc/gshadow-"})
        v.push_back(system_path(f));
    return v;
}

bool add_system_group(const std::string& name) {
    std::vector<std::string> argv = {"groupadd", "--system"};
    // With a root the tool edits the group files below it, not those of the running host.
    if (!tervane_root().empty())
        argv.insert(argv.end(), {"--prefix", tervane_root()});
    argv.push_back(name);
    int code = run_tool(argv);
    setup_log("groupadd %s: %d\n", name.c_str(), code);
    return code == 0;
}

bool remove_group(const std::string& name) {
    unsigned gid = 0;
    // A group that is not found counts as removed, so that a repeated uninstallation does not fail
    // here.
    if (!group_gid(name, gid))
        return true;
    std::vector<std::string> argv = {"groupdel"};
    if (!tervane_root().empty())
        argv.insert(argv.end(), {"--prefix", tervane_root()});
    argv.push_back(name);
    int code = run_tool(argv);
    setup_log("groupdel %s: %d\n", name.c_str(), code);
    return code == 0;
}

std::string group_declaration_path() { return system_path("/usr/lib/sysusers.d/tervane.conf"); }

std::string tmpfiles_path() { return system_path("/usr/lib/tmpfiles.d/tervane.conf"); }

std::string tmpfiles_text() {
    // In 2775 the leading 2 is the set-group-ID bit: files made in the folder take its group
    // whoever makes them. Owner and group may write, others may only read and enter. The final '-'
    // sets no age, so nothing is cleaned up by time. The group is looked up by name and has to
    // exist before apply_tmpfiles runs.
    return "# The client's run folder: its locks, events and the service's link. Members of the\n"
           "# group tervane may start a user interface and stop the engine.\n"
           "d /run/tervane 2775 root tervane -\n";
}

bool apply_tmpfiles() {
    std::vector<std::string> argv = {"systemd-tmpfiles", "--create"};
    if (!tervane_root().empty())
        argv.push_back("--root=" + tervane_root());
    // Naming the file limits the run to this entry, leaving those of other packages alone. It has
    // to be written before this call.
    argv.push_back(tmpfiles_path());
    int code = run_tool(argv);
    setup_log("systemd-tmpfiles --create: %d\n", code);
    return code == 0;
}

bool grant_tool_rights(const std::string& tool) {
    unsigned gid = 0;
    if (!group_gid(client_group, gid)) {
        setup_log("group %s is missing\n", client_group);
        return false;
    }
    // Owner and mode come before setcap, because Linux drops a file's capabilities when its owner
    // changes. With 0750 root and members of the group can run the tool, and others cannot even
    // read it.
    if (!os::give_owner(tool, 0, gid) || !os::set_mode_nofollow(tool, 0750)) {
        setup_log("chown/chmod(%s) failed\n", tool.c_str());
        return false;
    }
    // "ep" puts the capability into the permitted and effective sets, so the tool has it as soon
    // as it starts, without its caller being root.
    int code = run_tool({"setcap", "cap_net_admin+ep", tool});
    setup_log("setcap %s: %d\n", tool.c_str(), code);
    return code == 0;
}

bool sixty_four_bit_system() {
    // The 64-bit programs for a 64-bit system, whatever this setup itself was built as.
    return IsWow64() || sizeof(void*) == 8;
}

bool write_file_type_values(const std::string& dir) {
    // The quotes keep a folder with spaces one word: /opt/tervane gives "/opt/tervane/tervane"
    // "%L".
    const std::string command = "\"" + dir + "/tervane\" \"%L\"";
    // The default value of ".tervane" names the class "Tervane", and the command is found under
    // that class, so the two names have to stay equal. The chain stops at the first failed write
    // and leaves the earlier values in place.
    return SetupRegWriteStr(setup_hive::hkcr, ".tervane", "", "Tervane") &&
           SetupRegWriteStr(setup_hive::hkcr, "Tervane", "", "Tervane by Brantel, Inc.") &&
           SetupRegWriteWstr(setup_hive::hkcr, "Tervane\\shell\\open\\command", "",
                             utf8_to_wide(command)) &&
           SetupRegWriteStr(setup_hive::hkcr, ".tervane", "Content Type", command_file_type) &&
           SetupRegWriteStr(setup_hive::hkcr, "MIME\\Database\\Content Type\\application/tervane",
                            "Extension", ".tervane");
}

// The platform's tool, driver and description: the tool to its path, the others into the
// temporary folder as tervane.sys and tervane.inf.
bool extract_platform_files(InstallerState& st, const std::string& tool) {
    const bool wide = sixty_four_bit_system();
    setup_log(wide ? "win64\n" : "win32\n");
    const std::string arch = wide ? "amd64" : "i386";
    // The tool goes straight to its final path, but with neither its group nor its capability:
    // grant_tool_rights has to follow. A failure part-way leaves the files already extracted for
    // the caller to remove.
    return ExtractFile(st.payload, "adaptctl-" + arch, tool, false, 0750) &&
           ExtractFile(st.payload, "tervane-" + arch + ".sys", st.temp_folder + "/tervane.sys",
                       false) &&
           ExtractFile(st.payload, "tervane-" + arch + ".inf", st.temp_folder + "/tervane.inf",
                       false);
}

} // namespace tv
