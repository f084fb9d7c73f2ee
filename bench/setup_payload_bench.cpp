// Speed and memory of taking the setup's payload apart: every member of the payload that this build
// packs (its programs) extracted into a scratch folder the way an installation does (temporary
// file, fsync, rename). Peak memory is measured in a child process that does one whole extraction,
// beside a child that does nothing, so the difference is what the extraction itself needs.
//   setup_payload_bench [--benchmark_...]; TV_PAYLOAD=<file> picks another payload.
#include "setup/payload.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <random>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tv {
namespace {

namespace fs = std::filesystem;

std::string payload_file() {
    const char* p = std::getenv("TV_PAYLOAD");
    return p != nullptr ? p : TV_PAYLOAD_FILE;
}

struct payload_info {
    payload_location where;
    std::vector<payload_member> members;
    uint64_t bytes = 0; // sum of the members' sizes
};

bool load(payload_info& info) {
    payload_error err;
    if (!locate_payload(payload_file(), info.where, err))
        return false;
    if (!list_payload(info.where, info.members, err))
        return false;
    for (const payload_member& m : info.members)
        info.bytes += m.size;
    return true;
}

bool extract_all(const payload_info& info, const std::string& folder) {
    for (const payload_member& m : info.members)
        if (!ExtractFile(info.where, m.name, folder, true, 0755))
            return false;
    return true;
}

// Peak resident memory (KiB) of a child that runs fn.
long child_peak_kib(const std::function<void()>& fn) {
    pid_t pid = ::fork();
    if (pid == 0) {
        fn();
        ::_exit(0);
    }
    int status = 0;
    struct rusage ru {};
    ::wait4(pid, &status, 0, &ru);
    return ru.ru_maxrss;
}

void extract_payload(benchmark::State& st) {
    payload_info info;
    if (!load(info)) {
        st.SkipWithError(("no payload at " + payload_file()).c_str());
        return;
    }
    const fs::path folder =
        fs::temp_directory_path() / ("tv-payload-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    const long idle = child_peak_kib([] {});
    const long busy = child_peak_kib([&] { extract_all(info, folder.string()); });
    for (auto _ : st) {
        if (!extract_all(info, folder.string())) {
            st.SkipWithError("extraction failed");
            break;
        }
    }
    fs::remove_all(folder);
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * info.bytes));
    st.counters["members"] = static_cast<double>(info.members.size());
    st.counters["payload_MiB"] = static_cast<double>(info.where.length) / (1 << 20);
    st.counters["unpacked_MiB"] = static_cast<double>(info.bytes) / (1 << 20);
    st.counters["child_rss_idle_KiB"] = static_cast<double>(idle);
    st.counters["child_rss_extracting_KiB"] = static_cast<double>(busy);
}
BENCHMARK(extract_payload)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
} // namespace tv
