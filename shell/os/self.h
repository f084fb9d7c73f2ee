// This process seen from the system: its program path, accounts, starting a copy of itself.
#pragma once

#include <string>

namespace tv {

// The full path of the running program.
std::string module_path();
// The account name of a uid; empty when unknown.
std::string user_name(long uid);
// The account the service runs as: the owner of the profile folder when it exists, else the user
// who asked through sudo or pkexec, else the caller.
std::string service_user(const std::string& profile_folder);
// Starts program without arguments and without waiting for it; true when it started.
bool SpawnProcess(const std::string& program);
// Pauses the calling thread.
void sleep_ms(unsigned ms);

} // namespace tv
