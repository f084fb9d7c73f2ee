// The registry store's operations over hive files.
#include "foundation/registry.h"

#include "foundation/log.h"
#include "foundation/oshelp.h"
#include "foundation/os/hive_lock.h"
#include "foundation/paths.h"
#include "foundation/text.h"

#include <cerrno>
#include <map>
#include <mutex>

namespace tv {

namespace {

// Runs each registry operation as one complete pass over a hive file. reg_hive_file turns a root
// and path into a file and the path inside it; query then loads a private reg_hive and reads from
// it, while modify loads, changes and rewrites the file under a lock. The Reg* functions pass the
// work in as a lambda, and file_registry offers a part of them through reg_access. Hive contents
// are not kept between calls; what stays is the table of files under reg_root::users, guarded by
// its mutex, so RegLoadHive has to register a name before paths below it resolve.
struct loaded_hives {
    std::mutex lock;
    std::map<std::string, std::string> files; // folded name -> hive file
};

// The table is built on first use, and the language makes that initialisation thread-safe.
loaded_hives& hives() {
    static loaded_hives h;
    return h;
}

// Folds ASCII letters only, whatever the locale, so bytes of multi-byte UTF-8 characters pass
// unchanged. Insert, lookup and erase in the table must all go through it: "Bob" and "BOB" share
// the entry "bob".
std::string fold(std::string_view s) {
    std::string f(s);
    for (char& c : f)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return f;
}

// Drops every zero at the end ("ab\0\0" becomes "ab") but keeps zeros in the middle.
std::string_view without_trailing_zeros(std::string_view s) {
    while (!s.empty() && s.back() == '\0')
        s.remove_suffix(1);
    return s;
}

// A missing file is an empty hive; an unreadable one is a failure.
bool load(const std::string& file, reg_hive& h) {
    std::string text;
    // Success with h left empty is only for a path where nothing exists. If a file that is present
    // but unreadable counted as empty too, modify would replace it with a hive holding just the
    // new change.
    if (!read_file(file, text))
        return !FileExists(file) && !DirExists(file);
    int bad = 0;
    if (!h.from_text(text, bad)) {
        log_printf("reg: %s is not a hive\n", file.c_str());
        return false;
    }
    // Skipped lines are not in h, so a later modify writes the file back without them; this
    // message is their only trace here.
    if (bad > 0)
        log_printf("reg: %s: %d lines skipped\n", file.c_str(), bad);
    return true;
}

// Takes no lock: it relies on modify replacing the file as a whole through write_file_atomic. An
// unknown hive, a failed load and a false from fn all look the same to the caller.
template <class F> bool query(reg_root root, std::string_view path, F fn) {
    std::string inner;
    std::string file = reg_hive_file(root, path, inner);
    reg_hive h;
    if (file.empty() || !load(file, h))
        return false;
    return fn(static_cast<const reg_hive&>(h), inner);
}

// Locked read-modify-replace of one hive; fn returns false to leave the file as it is.
template <class F> bool modify(reg_root root, std::string_view path, F fn) {
    std::string inner;
    std::string file = reg_hive_file(root, path, inner);
    if (file.empty())
        return false;
    // The machine hive can be read by every account but written by its owner only; hives under the
    // other roots are closed to everyone but the owner.
    unsigned file_mode = root == reg_root::local_machine ? 0644 : 0600;
    unsigned dir_mode = root == reg_root::local_machine ? 0755 : 0700;
    // The folder has to exist before the steps below, which all work on a path inside it.
    if (!MakeDirs(parent_folder(file), dir_mode)) {
        log_printf("reg: cannot create the folder of %s\n", file.c_str());
        return false;
    }
    // Locked before loading and held until the function returns, after the write. With the load
    // outside the lock, two writers could start from the same text and the later one would drop
    // the other's change.
    os::hive_lock lock(file, file_mode);
    reg_hive h;
    // The order matters: nothing is loaded without the lock, and fn never sees a hive that failed
    // to load.
    if (!lock.locked() || !load(file, h) || !fn(h, inner))
        return false;
    return write_file_atomic(file, h.to_text(), file_mode);
}

bool read_typed(reg_root root, std::string_view path, std::string_view name, uint32_t type,
                bytes& out) {
    return query(root, path, [&](const reg_hive& h, const std::string& inner) {
        const reg_value* v = h.find_value(inner, name);
        // A value of exactly reg_max_value_bytes still passes. out is assigned only after all
        // checks, so a failed read leaves the caller's buffer alone.
        if (v == nullptr || v->type != type || v->data.size() > reg_max_value_bytes)
            return false;
        out = v->data;
        return true;
    });
}

} // namespace

std::string reg_hive_file(reg_root root, std::string_view path, std::string& path_in_hive) {
    switch (root) {
    case reg_root::local_machine:
        path_in_hive = std::string(path);
        return system_path("/var/lib/tervane/machine.reg");
    case reg_root::current_user: {
        path_in_hive = std::string(path);
        // An empty config folder is passed on as "unknown hive"; appending to it would give
        // "/user.reg" in the file system's root.
        std::string folder = config_folder();
        return folder.empty() ? folder : folder + "/user.reg";
    }
    case reg_root::users: {
        std::string n;
        // Only this root needs the path normalised here, because its first component must be split
        // off: "\Bob\\Software\App" gives the hive "Bob" and the inner path "Software\App". "Bob"
        // alone gives an empty inner path, which the writers below have to refuse themselves.
        if (!reg_hive::normalise(path, n))
            return std::string();
        size_t cut = n.find('\\');
        std::string name = n.substr(0, cut);
        path_in_hive = cut == std::string::npos ? std::string() : n.substr(cut + 1);
        loaded_hives& lh = hives();
        std::lock_guard<std::mutex> g(lh.lock);
        auto it = lh.files.find(fold(name));
        // The file name is copied into the result while the mutex is still held, so a concurrent
        // RegUnloadHive cannot pull it away.
        return it == lh.files.end() ? std::string() : it->second;
    }
    }
    return std::string();
}

bool RegCreateKey(reg_root root, std::string_view path) {
    std::string n;
    if (!reg_hive::normalise(path, n) || n.empty())
        return false;
    // An existing key is answered by a plain read, without the lock or a rewrite of the file.
    if (RegKeyExists(root, path))
        return true;
    return modify(root, path, [](reg_hive& h, const std::string& p) {
        h.create_key(p);
        // Under reg_root::users a path of just the hive name passes the check above yet is empty
        // inside the hive; false keeps the file unwritten.
        return !p.empty();
    });
}

bool RegCopyTree(reg_root root, std::string_view path, std::vector<reg_key_copy>& out) {
    return query(root, path,
                 [&](const reg_hive& h, const std::string& p) { return h.copy_tree(p, out); });
}

bool RegRestoreTree(reg_root root, std::string_view path, const std::vector<reg_key_copy>& copy) {
    return modify(root, path, [&](reg_hive& h, const std::string& p) {
        // An empty inner path means the hive's root, and restoring there would replace the whole
        // hive instead of one key's tree.
        if (p.empty())
            return false;
        h.restore_tree(p, copy);
        return true;
    });
}

bool RegRemoveKey(reg_root root, std::string_view path) {
    // When the key is missing or has subkeys, the false from remove_key also stops modify from
    // rewriting the file.
    return modify(root, path, [](reg_hive& h, const std::string& p) { return h.remove_key(p); });
}

bool RegRemoveTree(reg_root root, std::string_view path) {
    return modify(root, path, [](reg_hive& h, const std::string& p) { return h.remove_tree(p); });
}

bool RegRemoveValue(reg_root root, std::string_view path, std::string_view name) {
    return modify(root, path,
                  [&](reg_hive& h, const std::string& p) { return h.remove_value(p, name); });
}

bool RegWriteValue(reg_root root, std::string_view path, std::string_view name, uint32_t type,
                   std::string_view data) {
    std::string n;
    // Rejects a bad or empty path before modify creates folders or takes the lock.
    if (!reg_hive::normalise(path, n) || n.empty())
        return false;
    // Only text loses trailing zeros. In other types they are data: the dword 1 is stored as 01 00
    // 00 00.
    if (type == reg_sz)
        data = without_trailing_zeros(data);
    return modify(root, path, [&](reg_hive& h, const std::string& p) {
        if (p.empty())
            return false; // no values directly under a root
        h.set_value(p, name, type, bytes(data));
        return true;
    });
}

bool RegWriteDword(reg_root root, std::string_view path, std::string_view name, uint32_t v) {
    // Lowest byte first whatever the machine's byte order: 0x12345678 becomes 78 56 34 12. The
    // explicit length 4 below is needed because any of these bytes may be zero.
    char le[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                  static_cast<char>(v >> 24)};
    return RegWriteValue(root, path, name, reg_dword, std::string_view(le, 4));
}

bool RegWriteStr(reg_root root, std::string_view path, std::string_view name,
                 std::string_view utf8) {
    return RegWriteValue(root, path, name, reg_sz, utf8);
}

bool RegWriteWstr(reg_root root, std::string_view path, std::string_view name,
                  std::u16string_view text) {
    // The temporary UTF-8 string lives until the call returns, so the view of it stays valid. A
    // lone surrogate is stored as U+FFFD and does not read back as written.
    return RegWriteValue(root, path, name, reg_sz, wide_to_utf8(text));
}

bool RegReadValue(reg_root root, std::string_view path, std::string_view name, uint32_t type,
                  bytes& out) {
    return read_typed(root, path, name, type, out);
}

bool RegReadDword(reg_root root, std::string_view path, std::string_view name, uint32_t& out) {
    bytes b;
    // The type alone does not guarantee the length, so it is checked before the four bytes are
    // indexed.
    if (!read_typed(root, path, name, reg_dword, b) || b.size() != 4)
        return false;
    out = 0;
    // Builds the number from the highest byte down; the unsigned cast keeps bytes from 0x80 up
    // from being sign-extended over the other bits.
    for (int i = 3; i >= 0; --i)
        out = out << 8 | static_cast<unsigned char>(b[static_cast<size_t>(i)]);
    return true;
}

bool RegReadBool(reg_root root, std::string_view path, std::string_view name, bool& out) {
    uint32_t v;
    // Anything but 0 or 1 is a failure, not true, and leaves out unchanged.
    if (!RegReadDword(root, path, name, v) || v > 1)
        return false;
    out = v != 0;
    return true;
}

bool RegReadWord(reg_root root, std::string_view path, std::string_view name, uint16_t& out) {
    uint32_t v;
    // A dword that does not fit is refused, not truncated: 65536 fails instead of reading as 0.
    if (!RegReadDword(root, path, name, v) || v > 0xFFFF)
        return false;
    out = static_cast<uint16_t>(v);
    return true;
}

bool RegReadBinary(reg_root root, std::string_view path, std::string_view name, bytes& out) {
    return read_typed(root, path, name, reg_binary, out);
}

bool RegReadStr(reg_root root, std::string_view path, std::string_view name, std::string& out) {
    bytes b;
    if (!read_typed(root, path, name, reg_sz, b))
        return false;
    // Without a zero, find gives npos and substr takes the whole text.
    out = b.substr(0, b.find('\0'));
    return true;
}

bool RegReadWstr(reg_root root, std::string_view path, std::string_view name, std::u16string& out) {
    std::string s;
    if (!RegReadStr(root, path, name, s))
        return false;
    out = utf8_to_wide(s);
    return true;
}

bool RegKeyExists(reg_root root, std::string_view path) {
    return query(root, path,
                 [](const reg_hive& h, const std::string& p) { return h.key_exists(p); });
}

bool RegEnumValues(reg_root root, std::string_view path, std::vector<reg_value>& out) {
    return query(root, path,
                 [&](const reg_hive& h, const std::string& p) { return h.values(p, out); });
}

bool RegEnumKeys(reg_root root, std::string_view path, std::vector<std::string>& out) {
    return query(root, path,
                 [&](const reg_hive& h, const std::string& p) { return h.subkeys(p, out); });
}

bool RegLoadHive(std::string_view name, const std::string& file, bool& loaded) {
    std::string key = std::string(name) + "\\" + std::string(vendor_key);
    // True only when the name is registered and its hive contains this key. A registered hive
    // without the key goes on below and has its entry replaced.
    bool reachable = RegKeyExists(reg_root::users, key);
    log_printf("RegLoadHive, RegOpenKeyEx(%s) %d, %d, %08x\n", key.c_str(), reachable ? 0 : 2,
               reachable ? 1 : 0, static_cast<unsigned>(errno));
    if (reachable) {
        loaded = false;
        return true;
    }
    // Loading another account's hive needs root, or a file this process may read and write.
    errno = 0;
    bool allowed = IsAdmin() || os::can_read_write(file);
    log_printf("AdjustTokenPrivileges() %d %d\n", allowed ? 1 : 0, errno);
    if (!allowed)
        return false;
    errno = 0;
    // Checked here because load takes a missing file for an empty hive, so a wrong path would
    // otherwise register without an error.
    bool exists = FileExists(file);
    log_printf("RegLoadKey(%s, %s) = %d %d\n", std::string(name).c_str(), file.c_str(),
               exists ? 0 : 2, errno);
    if (!exists)
        return false;
    loaded_hives& lh = hives();
    {
        std::lock_guard<std::mutex> g(lh.lock);
        // A name that differs only in letter case replaces the earlier entry.
        lh.files[fold(name)] = file;
    }
    loaded = true;
    return true;
}

bool RegUnloadHive(std::string_view name) {
    loaded_hives& lh = hives();
    std::lock_guard<std::mutex> g(lh.lock);
    // Only the table entry goes; the hive file is not touched. Later calls under this name find no
    // file and fail.
    return lh.files.erase(fold(name)) > 0;
}

namespace {

// reg_access over the Reg* functions.
class hive_registry final : public reg_access {
public:
    bool read_dword(reg_root root, std::string_view path, std::string_view name,
                    uint32_t& v) override {
        return RegReadDword(root, path, name, v);
    }
    bool read_string(reg_root root, std::string_view path, std::string_view name,
                     std::string& utf8) override {
        return RegReadStr(root, path, name, utf8);
    }
    bool read_binary(reg_root root, std::string_view path, std::string_view name,
                     bytes& v) override {
        return RegReadBinary(root, path, name, v);
    }
    bool write_dword(reg_root root, std::string_view path, std::string_view name,
                     uint32_t v) override {
        return RegWriteDword(root, path, name, v);
    }
    bool write_string(reg_root root, std::string_view path, std::string_view name,
                      std::string_view utf8) override {
        return RegWriteStr(root, path, name, utf8);
    }
    bool remove_value(reg_root root, std::string_view path, std::string_view name) override {
        return RegRemoveValue(root, path, name);
    }
    bool remove_key(reg_root root, std::string_view path) override {
        return RegRemoveKey(root, path);
    }
    bool list_dwords(reg_root root, std::string_view path,
                     std::vector<std::pair<std::string, uint32_t>>& out) override {
        std::vector<reg_value> values;
        // One load serves the whole list, where a RegReadDword per name would load the file again
        // each time. out is cleared only after success, so a failure keeps its old contents.
        if (!RegEnumValues(root, path, values))
            return false;
        out.clear();
        for (const reg_value& v : values) {
            // Values of other types or lengths are left out without making the call fail.
            if (v.type != reg_dword || v.data.size() != 4)
                continue;
            uint32_t d = 0;
            for (int i = 3; i >= 0; --i)
                d = d << 8 | static_cast<unsigned char>(v.data[static_cast<size_t>(i)]);
            out.emplace_back(v.name, d);
        }
        return true;
    }
    bool load_hive(std::string_view name, std::string_view file) override {
        bool loaded = false;
        // Callers cannot tell a hive loaded now from one that was already reachable; both give
        // true.
        return RegLoadHive(name, std::string(file), loaded);
    }
};

} // namespace

reg_access& file_registry() {
    static hive_registry r;
    return r;
}

} // namespace tv
