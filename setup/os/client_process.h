// The setup's process calls: the client's lock files and events, a process's program, signals,
// accounts, and starting a program as another user.
#pragma once

#include <string>
#include <vector>

namespace tv::os {

// True while some descriptor holds an open-file-description lock on the file; false also when
// the file is missing. Never follows a link.
bool lock_file_held(const std::string& path);
// The pid written at the start of a lock file; 0 when none can be read.
int lock_file_pid(const std::string& path);
// Writes one byte into the FIFO when a reader has it open; false when nobody reads (or no FIFO).
bool set_fifo_event(const std::string& path);

// The program a process runs (the target of /proc/<pid>/exe, without a " (deleted)" mark when
// its file was replaced since it started); empty when unknown.
std::string process_program(int pid);
// Sends the signal; false when the process is gone or may not be signalled.
bool signal_process(int pid, int sig);
bool process_exists(int pid);

struct account {
    unsigned uid = 0, gid = 0;
    std::string name, home;
};
// The account of a uid from the password database.
bool account_of(unsigned uid, account& out);
// The setup's real and effective user.
unsigned real_uid();
unsigned effective_uid();
// Changes the owner of a path without following a link at its end.
bool give_owner(const std::string& path, unsigned uid, unsigned gid);
// Sets the permission bits of a path that is no link.
bool set_mode_nofollow(const std::string& path, unsigned mode);

// Starts argv[0] as the account (its groups, uid and gid, a session of its own, its home as the
// working folder, no terminal) with exactly env as its environment; does not wait for it, and it
// is no child of the setup. False when it could not be started (a failed exec is not seen).
bool spawn_as_user(const account& who, const std::vector<std::string>& argv,
                   const std::vector<std::string>& env);

} // namespace tv::os
