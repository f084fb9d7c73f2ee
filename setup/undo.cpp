// The undo journal: keeping what was there and putting it back.
#include "setup/undo.h"

#include "foundation/paths.h"
#include "foundation/registry.h"
#include "setup/setup_log.h"
#include "setup/stop_point.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tv {

namespace {

// Registry key names are compared this way, with only ASCII letters folded: "Software\A" equals
// "SOFTWARE\a", while bytes outside A to Z must match exactly. The sizes are compared first
// because std::equal reads as many characters of b as a has.
bool same_folded(std::string_view a, std::string_view b) {
    auto lower = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// Puts a kept file back through a temporary file, with its mode, owner and time.
bool restore_file(const std::string& path, const std::string& backup, const os::node_info& info) {
    os::read_only_file src;
    os::atomic_file out;
    if (!src.open(backup) || !out.open(path))
        return false;
    char buf[65536];
    // Copies in pieces of at most 65536 bytes: a backup of 100000 bytes takes one read of 65536
    // and one of 34464. An empty backup skips the loop and is committed as an empty file. A failed
    // read or write returns before the commit.
    for (uint64_t off = 0; off < src.size();) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, src.size() - off));
        if (!src.read_at(off, buf, n) || !out.write(buf, n))
            return false;
        off += n;
    }
    return out.commit(info.mode, &info);
}

// The journal's lines: a tag, then fields, separated by tabs; a backslash escapes itself, a tab,
// a line end and a carriage return inside a field. Value data is in hex.
std::string esc(std::string_view v) {
    std::string out;
    // Because of this escaping, a raw tab in the journal can only be a separator and a raw line
    // end can only close a record, whatever characters a path or key name holds. fields_of is the
    // exact inverse, so a new escape must be added to both.
    for (char c : v) {
        if (c == '\\')
            out += "\\\\";
        else if (c == '\t')
            out += "\\t";
        else if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

// Splits a journal line and undoes esc in one pass. False for an unknown escape or a backslash at
// the very end; out then holds only what was read up to that point.
bool fields_of(std::string_view line, std::vector<std::string>& out) {
    // Starts with one empty field, so out.back() is valid from the first character on. An empty
    // line therefore gives one empty field, and two tabs in a row give an empty field between
    // them.
    out.assign(1, std::string());
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '\t') {
            out.emplace_back();
        } else if (c == '\\') {
            if (++i == line.size())
                return false;
            char e = line[i];
            if (e == '\\')
                out.back() += '\\';
            else if (e == 't')
                out.back() += '\t';
            else if (e == 'n')
                out.back() += '\n';
            else if (e == 'r')
                out.back() += '\r';
            else
                return false;
        } else {
            out.back() += c;
        }
    }
    return true;
}

// Two lowercase digits for each byte, high half first: 0x4f becomes "4f" and empty data an empty
// field. The result has no character that esc would have to change.
std::string hex_of(const bytes& data) {
    std::string s;
    for (uint8_t b : data) {
        s += "0123456789abcdef"[b >> 4];
        s += "0123456789abcdef"[b & 15];
    }
    return s;
}

// Takes only what hex_of writes: an even number of digits, with letters in lowercase. On false,
// out may hold the bytes decoded before the bad digit.
bool from_hex(const std::string& s, bytes& out) {
    if (s.size() % 2 != 0)
        return false;
    auto nib = [](char c) {
        return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    out.clear();
    for (size_t i = 0; i < s.size(); i += 2) {
        int hi = nib(s[i]), lo = nib(s[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        // The shift binds tighter than the or: "4f" gives hi 4 and lo 15, so 64 | 15 = 79.
        out.push_back(static_cast<uint8_t>(hi << 4 | lo));
    }
    return true;
}

// A decimal number of a field; false for anything else.
template <class T> bool number(const std::string& s, T& out) {
    // Twenty characters are enough for the longest long long, the minus sign with 19 digits.
    if (s.empty() || s.size() > 20)
        return false;
    char* end = nullptr;
    // strtoll reports an overflow only through errno and does not clear it on success, so an older
    // error would otherwise reject a good number. The check of end below rejects trailing text
    // such as "12x".
    errno = 0;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno != 0 || *end != '\0')
        return false;
    out = static_cast<T>(v);
    return true;
}

// 64 * 1048576 = 67108864 bytes. The same limit is passed to read_all when a journal is started
// and when one is recovered.
constexpr uint64_t journal_limit_bytes = 64u << 20;

} // namespace

// Does nothing while no journal is open, so the undo also works from memory alone. A line that
// cannot be written is logged and the run goes on.
void undo_journal::append(const std::string& line) {
    if (!m_journal.is_open())
        return;
    if (!m_journal.append(line + "\n"))
        setup_log("undo: cannot add to the journal in %s\n", m_journal_folder.c_str());
    // The search starts at 2 to step over the tag and its tab, so the stop point is named by the
    // tag and the first field: "F\t/etc/a\t1..." gives "F\t/etc/a". It comes after the write, so a
    // run stopped here already has the line in its journal.
    setup_stop_point(line.substr(0, line.find('\t', 2)));
}

// Writes the entries beyond the m_logged counters, so the vectors may only grow at their end; an
// entry changed or inserted below a counter is not written again. What was kept (H, F, K) goes
// before the lists. The order matters: roll_back deletes a listed path or key that has no kept
// state, so a journal cut between the two kinds of line must hold the kept state first.
void undo_journal::sync() {
    if (!m_journal.is_open())
        return;
    for (; m_logged[7] < m_hives.size(); ++m_logged[7]) {
        const hive_before& hb = m_hives[m_logged[7]];
        // Four fixed fields, then one for each missing folder, outermost first. replay takes
        // whatever follows the fourth field as folders.
        std::string l = "H\t" + esc(hb.file) + "\t" + (hb.existed ? "1" : "0") + "\t" +
                        (hb.lock_existed ? "1" : "0");
        for (const std::string& f : hb.missing_folders)
            l += "\t" + esc(f);
        append(l);
    }
    for (; m_logged[0] < m_files.size(); ++m_logged[0]) {
        const file_before& f = m_files[m_logged[0]];
        // Eleven fields with the tag, which replay checks exactly: a field added here must be
        // added there too.
        append("F\t" + esc(f.path) + "\t" + std::to_string(static_cast<int>(f.info.kind)) + "\t" +
               std::to_string(f.info.mode) + "\t" + std::to_string(f.info.uid) + "\t" +
               std::to_string(f.info.gid) + "\t" + std::to_string(f.info.size) + "\t" +
               std::to_string(f.info.mtime_sec) + "\t" + std::to_string(f.info.mtime_nsec) + "\t" +
               esc(f.backup) + "\t" + esc(f.link_text));
    }
    for (; m_logged[6] < m_keys.size(); ++m_logged[6]) {
        const key_before& k = m_keys[m_logged[6]];
        // Six fixed fields, the last being the number of copied keys. Each copied key then adds
        // its path and its number of values, and each value its name, type and data. One key with
        // two values makes 6 + 2 + 2 * 3 = 14 fields.
        std::string l = "K\t" + std::to_string(static_cast<int>(k.hive)) + "\t" + esc(k.key) +
                        "\t" + (k.existed ? "1" : "0") + "\t" + esc(k.created_top) + "\t" +
                        std::to_string(k.copy.size());
        for (const reg_key_copy& c : k.copy) {
            l += "\t" + esc(c.path) + "\t" + std::to_string(c.values.size());
            for (const reg_value& v : c.values)
                l += "\t" + esc(v.name) + "\t" + std::to_string(v.type) + "\t" + hex_of(v.data);
        }
        append(l);
    }
    const std::vector<std::string>* lists[] = {&files, &folders, &hklm_keys, &hkcu_keys,
                                               &hkcr_keys};
    // Tags and lists go in the same order, which is also the order of "fdmur" and of the lists in
    // replay. Slots 1 to 5 of m_logged follow it as well; slots 0, 6 and 7 count files, keys and
    // hives.
    const char* tags[] = {"f", "d", "m", "u", "r"};
    for (int i = 0; i < 5; ++i)
        for (size_t& n = m_logged[1 + i]; n < lists[i]->size(); ++n)
            append(std::string(tags[i]) + "\t" + esc((*lists[i])[n]));
}

// Rebuilds the lists and the kept state from the journal's text. A complete line that cannot be
// understood is counted in bad and skipped, and the rest is still used. The m_logged counters stay
// at zero, so a sync after this would write every entry a second time; recovery does not call it.
bool undo_journal::replay(const std::string& text, int& bad) {
    bad = 0;
    size_t pos = 0;
    std::vector<std::string> f;
    std::vector<std::string>* lists[] = {&files, &folders, &hklm_keys, &hkcu_keys, &hkcr_keys};
    // A last line without its end was cut short while it was written: what it noted was not done.
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            break;
        std::string_view line(text.data() + pos, end - pos);
        pos = end + 1;
        // fields_of gives at least one field, so f[0] can be read. The size check also turns away
        // an empty line.
        if (!fields_of(line, f) || f[0].size() != 1) {
            ++bad;
            continue;
        }
        const char tag = f[0][0];
        bool ok = true;
        if (std::string_view("fdmur").find(tag) != std::string_view::npos && f.size() == 2) {
            lists[std::string_view("fdmur").find(tag)]->push_back(f[1]);
        } else if (tag == 'T' && f.size() == 2) {
            m_temp_folder = f[1];
        } else if (tag == 'A' && f.size() == 2) {
            m_adapter_tool = f[1];
        } else if (tag == 'F' && f.size() == 11) {
            file_before fb;
            int kind = 0;
            fb.path = f[1];
            // The number is checked against the range of node_kind before the record is accepted.
            // The cast below runs in either case, but a record with a bad field is dropped.
            ok = number(f[2], kind) && kind >= 0 && kind <= 4 && number(f[3], fb.info.mode) &&
                 number(f[4], fb.info.uid) && number(f[5], fb.info.gid) &&
                 number(f[6], fb.info.size) && number(f[7], fb.info.mtime_sec) &&
                 number(f[8], fb.info.mtime_nsec);
            fb.info.kind = static_cast<os::node_kind>(kind);
            fb.backup = f[9];
            fb.link_text = f[10];
            if (ok)
                m_files.push_back(std::move(fb));
        } else if (tag == 'H' && f.size() >= 4) {
            hive_before hb;
            hb.file = f[1];
            hb.existed = f[2] == "1";
            hb.lock_existed = f[3] == "1";
            hb.missing_folders.assign(f.begin() + 4, f.end());
            m_hives.push_back(std::move(hb));
        } else if (tag == 'K' && f.size() >= 6) {
            key_before k;
            int hive = 0;
            // at is the index of the next unread field; the copied keys begin after the six fixed
            // ones.
            size_t copies = 0, at = 6;
            ok = number(f[1], hive) && hive >= 0 && hive <= 2 && number(f[5], copies);
            k.hive = static_cast<setup_hive>(hive);
            k.key = f[2];
            k.existed = f[3] == "1";
            k.created_top = f[4];
            for (size_t c = 0; ok && c < copies; ++c) {
                reg_key_copy copy;
                size_t values = 0;
                // Both counts come from the line itself, so the fields are checked to be there
                // before they are read. A count larger than the line can hold ends at the first
                // missing field.
                ok = at + 2 <= f.size() && number(f[at + 1], values);
                if (!ok)
                    break;
                copy.path = f[at];
                at += 2;
                for (size_t v = 0; ok && v < values; ++v) {
                    reg_value rv;
                    ok = at + 3 <= f.size() && number(f[at + 1], rv.type) &&
                         from_hex(f[at + 2], rv.data);
                    if (ok)
                        rv.name = f[at];
                    at += 3;
                    copy.values.push_back(std::move(rv));
                }
                k.copy.push_back(std::move(copy));
            }
            // Every field must have been used: a line with fields left over does not match its own
            // counts and is dropped as a whole.
            ok = ok && at == f.size();
            if (ok)
                m_keys.push_back(std::move(k));
        } else {
            ok = false;
        }
        if (!ok)
            ++bad;
    }
    return true;
}

bool undo_journal::start_journal(const std::string& folder, const std::string& temp_folder) {
    std::vector<std::string> made;
    if (!os::make_folders(folder, made)) {
        setup_log("undo: cannot create %s\n", folder.c_str());
        return false;
    }
    // Its missing parents are listed (a throwaway root may lack them); the folder itself goes
    // with the journal's end.
    if (!made.empty() && made.back() == folder)
        made.pop_back();
    folders.insert(folders.end(), made.begin(), made.end());
    const std::string path = folder + "/journal";
    std::string old;
    // A journal that already has text belongs to a run that did not finish, and appending to it
    // would mix two runs. It is refused here and left as it is, so recover_interrupted has to be
    // called for the folder before a new journal can start.
    if (m_journal.open(path, true) != os::journal_file::result::opened ||
        !m_journal.read_all(old, journal_limit_bytes) || !old.empty()) {
        setup_log("undo: cannot start the journal %s (another run holds it, or it is left from "
                  "one)\n",
                  path.c_str());
        m_journal.close();
        return false;
    }
    m_journal_folder = folder;
    m_temp_folder = temp_folder;
    set_backup_folder(folder + "/backup");
    // The temporary folder goes in first, so that recovery can remove it however early the run
    // ends. The sync then writes what was listed or kept before the journal was open, including
    // the parents added above.
    append("T\t" + esc(temp_folder));
    sync();
    return true;
}

// Call it after roll_back, not before: the copies that restore_file reads lie in the folder
// removed here. Without an open journal it does nothing, so a second call has no effect.
void undo_journal::end_journal() {
    if (!m_journal.is_open())
        return;
    // The folder goes while the journal is still held. Closing it first would leave a moment in
    // which another run could open a finished journal and roll it back.
    if (!os::remove_tree(m_journal_folder))
        setup_log("undo: cannot remove %s\n", m_journal_folder.c_str());
    m_journal.close();
    // What is kept from now on is for this run only, in its temporary folder.
    if (!m_temp_folder.empty())
        set_backup_folder(m_temp_folder + "/undo");
}

bool undo_journal::make_folders(const std::string& path) {
    std::vector<std::string> missing;
    // Walks up to the first path that is there and puts each missing one in front, so parents come
    // first. With /opt present, /opt/a/b gives /opt/a, then /opt/a/b. The rollback goes through
    // the list in this order, and removing /opt/a takes the rest with it.
    for (std::string f = path; !f.empty() && f != "/"; f = parent_folder(f)) {
        os::node_info info;
        os::inspect(f, info);
        if (info.kind != os::node_kind::missing)
            break;
        missing.insert(missing.begin(), f);
    }
    // Listed before they are made: a run cut short in between leaves none the journal misses.
    folders.insert(folders.end(), missing.begin(), missing.end());
    sync();
    std::vector<std::string> made;
    return os::make_folders(path, made);
}

// Written directly, as it is a single value and not one of the lists that sync follows. If it is
// noted more than once, the last line counts in replay. roll_back does not look at it;
// recover_interrupted does.
void undo_journal::note_adapter_tool(const std::string& tool) {
    m_adapter_tool = tool;
    append("A\t" + esc(tool));
}

// A run killed during a write may have left a temporary file beside its target. The targets are
// the files kept, the files listed and the hive files, so each of the three is gone through.
void undo_journal::remove_cut_short_writes() const {
    for (const file_before& f : m_files)
        os::remove_temporaries_of(f.path);
    for (const std::string& f : files)
        os::remove_temporaries_of(f);
    for (const hive_before& hb : m_hives)
        os::remove_temporaries_of(hb.file);
}

bool undo_journal::recover_interrupted(
    const std::string& folder, const std::function<bool(const std::string& tool)>& remove_adapter) {
    const std::string path = folder + "/journal";
    undo_journal u;
    // Opened without creating it: a missing journal means that there is nothing to undo, and none
    // must be made by looking.
    switch (u.m_journal.open(path, false)) {
    case os::journal_file::result::opened:
        break;
    case os::journal_file::result::missing:
        // Cut short before its journal was made: only the empty folder can be there.
        os::remove_empty_folder(folder);
        return true;
    case os::journal_file::result::busy:
        setup_log("undo: the journal %s is held by another setup run\n", path.c_str());
        return false;
    case os::journal_file::result::failed:
        setup_log("undo: cannot open the journal %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    std::string text;
    int bad = 0;
    if (!u.m_journal.read_all(text, journal_limit_bytes) || !u.replay(text, bad)) {
        setup_log("undo: cannot read the journal %s\n", path.c_str());
        return false;
    }
    setup_log("undo: a setup run ended without its rollback; finishing it from %s (%zu files, "
              "%zu folders, %zu keys; %d lines not understood)\n",
              path.c_str(), u.m_files.size() + u.files.size(), u.folders.size(), u.m_keys.size(),
              bad);
    // start_journal did not run for this object, so the folder is set by hand; end_journal removes
    // it by this name.
    u.m_journal_folder = folder;
    // The adapter goes before the lists are rolled back, because the tool may be among the files
    // that the rollback removes. The tool is noted before it is used, so it is run only when a
    // regular file is at its path. A failure is logged and the rollback goes on.
    if (!u.m_adapter_tool.empty() && remove_adapter) {
        os::node_info info;
        if (os::inspect(u.m_adapter_tool, info) && info.kind == os::node_kind::file &&
            !remove_adapter(u.m_adapter_tool))
            setup_log("undo: the adapter tool %s did not remove the adapter\n",
                      u.m_adapter_tool.c_str());
    }
    u.remove_cut_short_writes();
    // The journal is ended only after the rollback and the removal of the temporary folder. If
    // this recovery is cut short as well, the next run still finds the journal and the copies and
    // can start again.
    u.roll_back();
    if (!u.m_temp_folder.empty() && !os::remove_tree(u.m_temp_folder))
        setup_log("undo: cannot remove %s\n", u.m_temp_folder.c_str());
    u.end_journal();
    return true;
}

// Paths are compared as plain text, so two spellings of one path count as two files. The pointer
// is good only until m_files grows.
const undo_journal::file_before* undo_journal::find_file(const std::string& path) const {
    for (const file_before& f : m_files)
        if (f.path == path)
            return &f;
    return nullptr;
}

const undo_journal::key_before* undo_journal::find_key(setup_hive h, const std::string& key) const {
    for (const key_before& k : m_keys)
        if (k.hive == h && same_folded(k.key, key))
            return &k;
    return nullptr;
}

// The first call for a path decides. A second one must not look again, since the file may by then
// be this run's own and would replace the state to go back to. A missing path, a folder or a
// device is kept as its node_info alone, a link also with its text, a file also with a copy.
bool undo_journal::keep_file(const std::string& path) {
    if (find_file(path) != nullptr)
        return true;
    file_before f;
    f.path = path;
    if (!os::inspect(path, f.info)) {
        setup_log("undo: cannot look at %s safely\n", path.c_str());
        return false;
    }
    if (f.info.kind == os::node_kind::file) {
        if (m_backup_folder.empty()) {
            setup_log("undo: no folder to keep %s in\n", path.c_str());
            return false;
        }
        os::node_info folder;
        // Made on first use, open to the owner alone, because the copies may come from files that
        // others must not read.
        if (os::inspect(m_backup_folder, folder) && folder.kind == os::node_kind::missing &&
            !os::make_new_folder(m_backup_folder, 0700)) {
            setup_log("undo: cannot create %s\n", m_backup_folder.c_str());
            return false;
        }
        // Copies are named by number: 0, 1, 2 and so on. The counter also goes up for a copy that
        // fails and is not reset when the backup folder changes, so a name is not used twice.
        f.backup = m_backup_folder + "/" + std::to_string(m_backups++);
        if (!os::copy_file_nofollow(path, f.backup)) {
            setup_log("undo: cannot keep a copy of %s\n", path.c_str());
            os::remove_non_folder(f.backup);
            return false;
        }
    } else if (f.info.kind == os::node_kind::link && !os::read_link(path, f.link_text)) {
        setup_log("undo: cannot read the link %s\n", path.c_str());
        return false;
    }
    // Added only when the copy or the link's text has been obtained, so a false return leaves no
    // half-kept entry that a rollback would act on.
    m_files.push_back(std::move(f));
    return true;
}

// A path recorded twice is kept once but listed twice. When it cannot be kept it is not listed
// either; otherwise the rollback would take it for a new file and delete it.
bool undo_journal::record_file(const std::string& path) {
    if (!keep_file(path))
        return false;
    files.push_back(path);
    sync();
    return true;
}

bool undo_journal::protect_file(const std::string& path) {
    bool ok = keep_file(path);
    sync();
    return ok;
}

// Nothing about the folder is kept, and the rollback removes the whole tree below it. Call it only
// for a folder that this run made itself.
void undo_journal::record_folder(const std::string& path) {
    folders.push_back(path);
    sync();
}

void undo_journal::keep_hive(setup_hive h, const std::string& key) {
    std::string inner;
    std::string file = reg_hive_file(setup_hive_root(h), setup_hive_path(h, key), inner);
    if (file.empty())
        return;
    // Many keys lie in one hive file, so the file is noted once, with the state it had before the
    // first of them was kept.
    for (const hive_before& hb : m_hives)
        if (hb.file == file)
            return;
    hive_before hb;
    hb.file = file;
    os::node_info info;
    hb.existed = os::inspect(file, info) && info.kind != os::node_kind::missing;
    hb.lock_existed = os::inspect(file + ".lock", info) && info.kind != os::node_kind::missing;
    // Goes up until a folder is there, adding each missing one in front. That leaves the deepest
    // last, as remove_hive_leftovers needs it.
    for (std::string f = parent_folder(file); !f.empty() && f != "/"; f = parent_folder(f)) {
        // A folder below a missing one is missing too (inspect cannot reach it and says so).
        info = os::node_info{};
        os::inspect(f, info);
        if (info.kind != os::node_kind::missing)
            break;
        hb.missing_folders.insert(hb.missing_folders.begin(), f);
    }
    m_hives.push_back(std::move(hb));
}

bool undo_journal::keep_key(setup_hive h, const std::string& key) {
    if (find_key(h, key) != nullptr)
        return true;
    // Must come before the first RegKeyExists: reading a hive already makes its lock file and
    // folders, which would then look as if they had been there before.
    keep_hive(h, key);
    key_before k;
    k.hive = h;
    k.key = key;
    const reg_root root = setup_hive_root(h);
    const std::string path = setup_hive_path(h, key);
    k.existed = RegKeyExists(root, path);
    if (k.existed) {
        if (!RegCopyTree(root, path, k.copy)) {
            setup_log("undo: cannot keep a copy of %s\\%s\n", setup_hive_name(h), key.c_str());
            return false;
        }
    } else {
        std::string n;
        if (!reg_hive::normalise(path, n))
            return false;
        // Tests longer and longer prefixes until one is missing. For "Software\A\B" with only
        // "Software" present, cut is 8 and then 10, and "Software\A" becomes created_top. At the
        // last part cut is npos and the prefix is the whole path; if that exists too, created_top
        // stays empty.
        for (size_t cut = 0;;) {
            cut = n.find('\\', cut);
            std::string prefix = n.substr(0, cut);
            if (!RegKeyExists(root, prefix)) {
                k.created_top = prefix;
                break;
            }
            if (cut == std::string::npos)
                break;
            ++cut;
        }
    }
    m_keys.push_back(std::move(k));
    return true;
}

// The keys from the highest one this run makes down to the key's parent (and the key itself with
// with_key), each listed with a trailing backslash in the list of the hive it lies in: HKCR's
// parents above its own root ("Software\Classes" and "Software") lie in HKLM.
void undo_journal::list_made_parents(setup_hive h, const std::string& key, bool with_key) {
    const key_before* k = find_key(h, key);
    // A key that was there has no parents made by this run, and an empty created_top means that no
    // missing part was found.
    if (k == nullptr || k->existed || k->created_top.empty())
        return;
    std::string n;
    if (!reg_hive::normalise(setup_hive_path(h, key), n))
        return;
    const std::string classes = setup_hive_path(setup_hive::hkcr, "");
    // Each round takes the path one part further. With created_top "Software\A" and the key
    // "Software\A\B\C", end is 10, 12 and 14: "Software\A\" and "Software\A\B\" are listed, and
    // "Software\A\B\C\" only with with_key.
    for (size_t end = k->created_top.size();;) {
        if (end == n.size() && !with_key)
            break;
        std::string path = n.substr(0, end);
        setup_hive in = h;
        if (h == setup_hive::hkcr) {
            if (path.size() > classes.size() && same_folded(path.substr(0, classes.size()), classes))
                path = path.substr(classes.size());
            else
                in = setup_hive::hklm;
        }
        auto& list = in == setup_hive::hklm ? hklm_keys : in == setup_hive::hkcu ? hkcu_keys : hkcr_keys;
        path += '\\';
        // Two new keys can share a parent that is still missing when each is kept, so the parent
        // is listed only once, whatever the case of its letters.
        if (std::none_of(list.begin(), list.end(),
                         [&path](const std::string& e) { return same_folded(e, path); }))
            list.push_back(path);
        if (end == n.size())
            break;
        // find gives npos after the last backslash; min turns that into the full length, which
        // ends the loop one round later.
        end = std::min(n.find('\\', end + 1), n.size());
    }
}

bool undo_journal::record_key(setup_hive h, const std::string& key) {
    if (!keep_key(h, key))
        return false;
    // The parents are listed before the key, so the list runs from the outside in. The key itself
    // follows without a trailing backslash, which marks it as this run's own.
    list_made_parents(h, key, false);
    (h == setup_hive::hklm ? hklm_keys : h == setup_hive::hkcu ? hkcu_keys : hkcr_keys)
        .push_back(key);
    sync();
    return true;
}

bool undo_journal::protect_key(setup_hive h, const std::string& key) {
    if (!keep_key(h, key))
        return false;
    list_made_parents(h, key, true);
    sync();
    return true;
}

void undo_journal::roll_back_keys(setup_hive h, const std::vector<std::string>& list) {
    // A key with kept state was already dealt with by the loop over m_keys in roll_back. What is
    // left for this one are the entries that other code put into the public lists.
    for (const std::string& key : list) {
        // Keys made on the way go with the highest key this run made (in roll_back).
        if (!key.empty() && key.back() == '\\')
            continue;
        if (find_key(h, key) == nullptr)
            SetupRegDeleteTree(h, key); // listed without being kept: removed as a whole
    }
}

// Works only from the lists and the kept state. It reads neither armed nor hardware_id, so the
// caller decides whether to roll back and removes the adapter. The backup folder must still be
// there.
void undo_journal::roll_back() {
    // Files: kept ones come back as they were; ones that did not exist go.
    for (const file_before& f : m_files) {
        bool ok = true;
        switch (f.info.kind) {
        case os::node_kind::missing:
            ok = os::remove_non_folder(f.path);
            break;
        case os::node_kind::file:
            ok = restore_file(f.path, f.backup, f.info);
            break;
        case os::node_kind::link:
            ok = os::place_link(f.path, f.link_text);
            break;
        default:
            break; // a folder or a device at a file's path was never replaced
        }
        if (!ok)
            setup_log("undo: cannot put back %s\n", f.path.c_str());
    }
    // Listed paths without kept state are taken as made by this run and removed.
    for (const std::string& path : files)
        if (find_file(path) == nullptr)
            os::remove_non_folder(path);
    // A listed folder did not exist before this run, so it goes with all that is in it. Parents
    // were listed first, so later entries are often gone already.
    for (const std::string& folder : folders)
        if (!os::remove_tree(folder))
            setup_log("undo: cannot remove %s\n", folder.c_str());
    // Keys, in the order they were first kept: existing trees come back whole, new ones go from
    // the highest key this run made.
    for (const key_before& k : m_keys) {
        const reg_root root = setup_hive_root(k.hive);
        const std::string path = setup_hive_path(k.hive, k.key);
        // Several new keys may share one created_top. The first removes the whole branch, and
        // RegKeyExists then lets the others pass.
        if (k.existed)
            RegRestoreTree(root, path, k.copy);
        else if (!k.created_top.empty() && RegKeyExists(root, k.created_top))
            RegRemoveTree(root, k.created_top);
    }
    roll_back_keys(setup_hive::hklm, hklm_keys);
    roll_back_keys(setup_hive::hkcu, hkcu_keys);
    roll_back_keys(setup_hive::hkcr, hkcr_keys);
    // A hive file this run made goes again when nothing is left in it.
    for (const hive_before& hb : m_hives) {
        if (hb.existed)
            continue;
        std::string text;
        os::node_info info;
        if (!os::inspect(hb.file, info))
            continue;
        // Reading a hive takes its lock, which makes the lock file and its folders even when the
        // hive itself is never written: they go too.
        if (info.kind == os::node_kind::missing) {
            remove_hive_leftovers(hb);
            continue;
        }
        if (info.kind != os::node_kind::file)
            continue;
        reg_hive hive;
        int bad = 0;
        os::read_only_file f;
        // A hive file over 1048576 bytes is left where it is, as is one that cannot be opened.
        if (!f.open(hb.file) || f.size() > (1u << 20))
            continue;
        text.resize(static_cast<size_t>(f.size()));
        // The file is deleted only when all of its text was understood: a line that could not be
        // read might be someone's data.
        if (!f.read_at(0, text.data(), text.size()) || !hive.from_text(text, bad) || bad != 0)
            continue;
        std::vector<std::string> top;
        // A key still at the top after the rollback was not undone by it, so the hive is in use
        // and stays.
        if (!hive.subkeys("", top) || !top.empty())
            continue;
        os::remove_non_folder(hb.file);
        remove_hive_leftovers(hb);
    }
}

void undo_journal::remove_hive_leftovers(const hive_before& hb) {
    if (!hb.lock_existed)
        os::remove_non_folder(hb.file + ".lock");
    // Deepest first, because a folder can go only once the one inside it is gone. Only empty
    // folders are removed, so anything put there by others stays.
    for (auto it = hb.missing_folders.rbegin(); it != hb.missing_folders.rend(); ++it)
        os::remove_empty_folder(*it);
}

} // namespace tv
