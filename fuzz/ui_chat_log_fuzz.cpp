// Chat logs are files on the user's disk that anything may have written. Whatever their bytes, a
// load gives lines without line ends, a load of the last part gives whole lines from the end, and
// the lines the window appends read back as they were written.
#include "foundation/log.h"
#include "ui/chat_log.h"
#include "ui/chat_text.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

// A private folder for the process's one log, removed when the process ends.
struct log_folder {
    std::string path;
    log_folder() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "chat-log-fuzz-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr)
            std::abort();
        path = tmpl;
    }
    ~log_folder() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

bool is_suffix(const std::vector<std::string>& part, const std::vector<std::string>& all) {
    return part.size() <= all.size() && std::equal(part.rbegin(), part.rend(), all.rbegin());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static log_folder folder;
    static bool once = [] {
        tv::log_set_file("");
        return true;
    }();
    (void)once;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    tv::chat_log log(folder.path, "peer.txt");
    const std::string file = folder.path + "/peer.txt";
    {
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(in.data(), std::streamsize(in.size()));
    }
    std::vector<std::string> all, part;
    std::string error;
    if (!log.load(all, error, size + 1))
        __builtin_trap();
    size_t bytes = 0;
    for (const std::string& l : all) {
        if (l.find('\n') != std::string::npos)
            __builtin_trap();
        bytes += l.size() + 1;
    }
    if (bytes > size + 1)
        __builtin_trap();
    for (size_t max : {size / 2, size_t(7), size_t(1)})
        if (!log.load(part, error, max) || !is_suffix(part, all))
            __builtin_trap();

    // The input's lines, appended to a new log, come back with the stamp before the first.
    std::vector<std::string> lines;
    for (size_t at = 0; at <= in.size();) {
        size_t end = std::min(in.find('\n', at), in.size());
        lines.emplace_back(in.substr(at, end - at));
        at = end + 1;
    }
    std::filesystem::remove(file);
    const std::time_t t = 1700000000;
    if (!log.append(t, lines).empty() || log.failing() || !log.load(part, error, 1 << 20))
        __builtin_trap();
    lines[0] = tv::log_stamp(t) + lines[0];
    if (part != lines)
        __builtin_trap();
    return 0;
}
