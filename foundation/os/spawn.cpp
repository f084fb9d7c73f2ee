// Starting a program: posix_spawn with an argv vector (no shell), signals as a new program expects
// them, every descriptor above 2 closed.
#include "foundation/os/spawn.h"

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

extern char** environ;

namespace tv {

int spawn_program(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env,
                  int out_fd, spawn_as how, pid_t& pid) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // An extra entry replaces the inherited variable of the same name: most programs read only the
    // first entry of a name.
    auto replaced = [&](const char* e) {
        for (const auto& x : extra_env) {
            size_t eq = x.find('=');
            if (eq != std::string::npos && std::strncmp(e, x.c_str(), eq + 1) == 0)
                return true;
        }
        return false;
    };
    std::vector<char*> env;
    for (char** e = environ; *e != nullptr; ++e) {
        if (!replaced(*e))
            env.push_back(*e);
    }
    for (const auto& e : extra_env)
        env.push_back(const_cast<char*>(e.c_str()));
    env.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (out_fd >= 0) {
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    // Every descriptor is close-on-exec already; this also closes any a library opened without it.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t at;
    posix_spawnattr_init(&at);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&at, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    sigaddset(&defaults, SIGCHLD);
    posix_spawnattr_setsigdefault(&at, &defaults);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (how == spawn_as::group_lead) {
        posix_spawnattr_setpgroup(&at, 0);
        flags |= POSIX_SPAWN_SETPGROUP;
    } else if (how == spawn_as::detached) {
        flags |= POSIX_SPAWN_SETSID;
    }
    posix_spawnattr_setflags(&at, flags);
    int rc = argv[0].find('/') != std::string::npos
                 ? posix_spawn(&pid, args[0], &fa, &at, args.data(), env.data())
                 : posix_spawnp(&pid, args[0], &fa, &at, args.data(), env.data());
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    return rc;
}

} // namespace tv
