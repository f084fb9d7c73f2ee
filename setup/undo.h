// The setup's undo lists and what each listed thing was before this run touched it: files, folders
// and registry keys. A rollback puts back what existed (byte for byte, with mode, owner and time)
// and removes only what this run made. Owned by the installer state; used by one thread at a time.
#pragma once

#include "foundation/reg_hive.h"
#include "setup/os/safe_fs.h"
#include "setup/setup_registry.h"

#include <functional>
#include <string>
#include <vector>

namespace tv {

class undo_journal {
public:
    // The lists of the uninstall record, each in the order recorded. A key entry that ends in a
    // backslash is a key this run made only on the way to one of its own (a parent of a listed
    // key, or of a key the adapter tool fills): it goes when nothing is left in it.
    std::vector<std::string> files, folders, hklm_keys, hkcu_keys, hkcr_keys;
    // Set once the adapter is installed; a rollback then removes the adapter.
    std::string hardware_id;
    // Set from the start; a commit clears it, and a rollback then changes nothing.
    bool armed = true;

    // Copies of files that existed go here (made 0700 when first needed).
    void set_backup_folder(const std::string& folder) { m_backup_folder = folder; }

    // The journal on disk, <folder>/journal: every change of the lists and of what was kept goes
    // into it before the run acts on it, so that a run that ends without its rollback (killed) is
    // rolled back by the next one (recover_interrupted). The folder (made and listed here, like
    // its missing parents) also holds the copies of files that existed, and the journal names
    // the temporary folder to remove. False when it cannot be made or another run holds it.
    bool start_journal(const std::string& folder, const std::string& temp_folder);
    // Ends the journal: the run committed, or its rollback is done. Its folder goes; copies
    // kept later go into the temporary folder.
    void end_journal();
    // Makes the folder and its missing parents, each listed (and in the journal) before it is made.
    bool make_folders(const std::string& path);
    // The adapter tool at this path is about to make the adapter: the rollback of a run that did
    // not end runs the tool's "remove".
    void note_adapter_tool(const std::string& tool);
    // Writes what outside code added to the lists since the last time into the journal.
    void sync();
    // A journal that a run left in the folder without ending it: read into a fresh undo and rolled
    // back (the adapter through remove_adapter with the noted tool, then the lists, the temporary
    // files cut short, the temporary folder), then removed. True when there was none or it is
    // done; false when another run holds it or it cannot be read.
    static bool
    recover_interrupted(const std::string& folder,
                        const std::function<bool(const std::string& tool)>& remove_adapter);

    // Keeps what the path holds now (first call for a path only), then lists it. Call before the
    // path is changed. False when its contents could not be kept: do not change it then.
    bool record_file(const std::string& path);
    // Keeps what the path holds now without listing it (a file this run will change that the
    // uninstall record does not name, or names only later).
    bool protect_file(const std::string& path);
    // Lists a folder this run created (CreateFolder does this).
    void record_folder(const std::string& path);
    // Keeps the key's tree as it is now (or notes that it is missing), then lists it, after the
    // parents that do not exist yet (listed as made on the way).
    bool record_key(setup_hive h, const std::string& key);
    // Keeps the key's tree without listing it; when it is missing, it and its missing parents are
    // listed as made on the way (others fill it: the adapter tool writes its settings there).
    bool protect_key(setup_hive h, const std::string& key);

    // The rollback of the lists, in this order: files (oldest first), folders (oldest first, each
    // as a whole tree, never following a link), then keys (HKLM, HKCU, HKCR, each oldest first),
    // then hive files this run made and left empty. Results of single steps are ignored.
    void roll_back();

private:
    struct file_before {
        std::string path;
        os::node_info info;
        std::string backup;    // a copy of a file's bytes
        std::string link_text; // a link's text
    };
    struct key_before {
        setup_hive hive;
        std::string key;
        bool existed = false;
        std::vector<reg_key_copy> copy;
        std::string created_top; // the highest key of the path that was missing (store path)
    };
    struct hive_before {
        std::string file;
        bool existed = false;
        bool lock_existed = false;
        std::vector<std::string> missing_folders; // deepest last
    };
    bool keep_file(const std::string& path);
    bool keep_key(setup_hive h, const std::string& key);
    void list_made_parents(setup_hive h, const std::string& key, bool with_key);
    void keep_hive(setup_hive h, const std::string& key);
    const file_before* find_file(const std::string& path) const;
    const key_before* find_key(setup_hive h, const std::string& key) const;
    void roll_back_keys(setup_hive h, const std::vector<std::string>& list);
    static void remove_hive_leftovers(const hive_before& hb);

    void append(const std::string& line);
    bool replay(const std::string& text, int& bad);
    void remove_cut_short_writes() const;

    os::journal_file m_journal;
    std::string m_journal_folder, m_temp_folder, m_adapter_tool;
    // How much of each list the journal holds.
    size_t m_logged[8] = {};
    std::string m_backup_folder;
    std::vector<file_before> m_files;
    std::vector<key_before> m_keys;
    std::vector<hive_before> m_hives;
    unsigned m_backups = 0;
};

} // namespace tv
