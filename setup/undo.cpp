// The undo journal: keeping what was there and putting it back.
#include "setup/undo.h"

#include "foundation/paths.h"
#include "foundation/registry.h"
#include "setup/setup_log.h"

#include <algorithm>

namespace tv {

namespace {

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
    for (uint64_t off = 0; off < src.size();) {
        size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof buf, src.size() - off));
        if (!src.read_at(off, buf, n) || !out.write(buf, n))
            return false;
        off += n;
    }
    return out.commit(info.mode, &info);
}

} // namespace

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
        if (os::inspect(m_backup_folder, folder) && folder.kind == os::node_kind::missing &&
            !os::make_new_folder(m_backup_folder, 0700)) {
            setup_log("undo: cannot create %s\n", m_backup_folder.c_str());
            return false;
        }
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
    m_files.push_back(std::move(f));
    return true;
}

bool undo_journal::record_file(const std::string& path) {
    if (!keep_file(path))
        return false;
    files.push_back(path);
    return true;
}

bool undo_journal::protect_file(const std::string& path) { return keep_file(path); }

void undo_journal::record_folder(const std::string& path) { folders.push_back(path); }

void undo_journal::keep_hive(setup_hive h, const std::string& key) {
    std::string inner;
    std::string file = reg_hive_file(setup_hive_root(h), setup_hive_path(h, key), inner);
    if (file.empty())
        return;
    for (const hive_before& hb : m_hives)
        if (hb.file == file)
            return;
    hive_before hb;
    hb.file = file;
    os::node_info info;
    hb.existed = os::inspect(file, info) && info.kind != os::node_kind::missing;
    hb.lock_existed = os::inspect(file + ".lock", info) && info.kind != os::node_kind::missing;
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
    if (k == nullptr || k->existed || k->created_top.empty())
        return;
    std::string n;
    if (!reg_hive::normalise(setup_hive_path(h, key), n))
        return;
    const std::string classes = setup_hive_path(setup_hive::hkcr, "");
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
        if (std::none_of(list.begin(), list.end(),
                         [&path](const std::string& e) { return same_folded(e, path); }))
            list.push_back(path);
        if (end == n.size())
            break;
        end = std::min(n.find('\\', end + 1), n.size());
    }
}

bool undo_journal::record_key(setup_hive h, const std::string& key) {
    if (!keep_key(h, key))
        return false;
    list_made_parents(h, key, false);
    (h == setup_hive::hklm ? hklm_keys : h == setup_hive::hkcu ? hkcu_keys : hkcr_keys)
        .push_back(key);
    return true;
}

bool undo_journal::protect_key(setup_hive h, const std::string& key) {
    if (!keep_key(h, key))
        return false;
    list_made_parents(h, key, true);
    return true;
}

void undo_journal::roll_back_keys(setup_hive h, const std::vector<std::string>& list) {
    for (const std::string& key : list) {
        // Keys made on the way go with the highest key this run made (in roll_back).
        if (!key.empty() && key.back() == '\\')
            continue;
        if (find_key(h, key) == nullptr)
            SetupRegDeleteTree(h, key); // listed without being kept: removed as a whole
    }
}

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
    for (const std::string& path : files)
        if (find_file(path) == nullptr)
            os::remove_non_folder(path);
    for (const std::string& folder : folders)
        if (!os::remove_tree(folder))
            setup_log("undo: cannot remove %s\n", folder.c_str());
    // Keys, in the order they were first kept: existing trees come back whole, new ones go from
    // the highest key this run made.
    for (const key_before& k : m_keys) {
        const reg_root root = setup_hive_root(k.hive);
        const std::string path = setup_hive_path(k.hive, k.key);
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
        if (!f.open(hb.file) || f.size() > (1u << 20))
            continue;
        text.resize(static_cast<size_t>(f.size()));
        if (!f.read_at(0, text.data(), text.size()) || !hive.from_text(text, bad) || bad != 0)
            continue;
        std::vector<std::string> top;
        if (!hive.subkeys("", top) || !top.empty())
            continue;
        os::remove_non_folder(hb.file);
        remove_hive_leftovers(hb);
    }
}

void undo_journal::remove_hive_leftovers(const hive_before& hb) {
    if (!hb.lock_existed)
        os::remove_non_folder(hb.file + ".lock");
    for (auto it = hb.missing_folders.rbegin(); it != hb.missing_folders.rend(); ++it)
        os::remove_empty_folder(*it);
}

} // namespace tv
