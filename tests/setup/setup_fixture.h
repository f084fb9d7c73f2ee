// Helpers of the setup's tests: files with given bytes, a listing of a whole tree with hashes, and
// running the payload builder and the Python reader and writer.
#pragma once

#include "foundation/process_output.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tv::test {

namespace fs = std::filesystem;

inline std::string sha256_hex(std::string_view data) {
    unsigned char md[32];
    unsigned len = 0;
    EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < len; ++i) {
        s += hex[md[i] >> 4];
        s += hex[md[i] & 15];
    }
    return s;
}

// Equal bytes; on a difference, sizes and hashes rather than the bytes themselves.
inline ::testing::AssertionResult same_bytes(const std::string& got, const std::string& want) {
    if (got == want)
        return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "got " << got.size() << " bytes (sha256 "
                                         << sha256_hex(got) << "), want " << want.size()
                                         << " bytes (sha256 " << sha256_hex(want) << ")";
}

inline std::string read_bytes(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void write_bytes(const fs::path& p, std::string_view data, unsigned mode = 0644) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(),
                                                                 static_cast<std::streamsize>(data.size()));
    ::chmod(p.c_str(), mode);
}

// Bytes that do not compress (seeded, so a failure repeats) or that compress well.
inline std::string noise(size_t n, unsigned seed = 1) {
    std::mt19937 g(seed);
    std::string s(n, '\0');
    for (char& c : s)
        c = static_cast<char>(g());
    return s;
}
inline std::string text_bytes(size_t n) {
    std::string s;
    for (size_t i = 0; s.size() < n; ++i)
        s += "line " + std::to_string(i % 977) + " of a text that compresses\n";
    s.resize(n);
    return s;
}

// Every entry below root, one line each, sorted: path, type, mode, owner, and for files the size,
// the modification time and a SHA-256 of the bytes, for links their text. Folders are listed
// without times (adding and removing entries changes them), and so are the registry store's hive
// files (".reg"): the store rewrites a hive whole for every change, so only their bytes can come
// back.
inline std::string tree_listing(const fs::path& root) {
    std::vector<std::string> lines;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const fs::path& p = it->path();
        struct stat st {};
        ::lstat(p.c_str(), &st);
        std::ostringstream line;
        line << fs::relative(p, root).string() << " mode=" << std::oct << (st.st_mode & 07777)
             << std::dec << " owner=" << st.st_uid << ":" << st.st_gid;
        if (S_ISLNK(st.st_mode)) {
            line << " link->" << fs::read_symlink(p).string();
        } else if (S_ISDIR(st.st_mode)) {
            line << " folder";
        } else {
            line << " file size=" << st.st_size;
            if (p.extension() != ".reg")
                line << " mtime=" << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec;
            line << " sha256=" << sha256_hex(read_bytes(p));
        }
        lines.push_back(line.str());
    }
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// Runs a program (no shell) with its standard error joined to its output; the exit code, or -1
// when it did not exit normally.
inline int run_program(const std::vector<std::string>& argv, std::string& output) {
    std::vector<std::string> sh = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
    sh.insert(sh.end(), argv.begin(), argv.end());
    output.clear();
    // A bound for a program that hangs, not a measure of speed.
    process_result r = run_process_output(sh, {}, 600000, 1 << 20, output);
    return r.how == process_result::exited ? r.code : -1;
}

// A fresh folder under the system's temporary folder, removed at the end.
class scratch_folder {
public:
    scratch_folder() {
        std::random_device rd;
        m_path = fs::temp_directory_path() / ("tvt-setup-" + std::to_string(rd()) + "-" +
                                              std::to_string(::getpid()));
        fs::create_directories(m_path);
    }
    ~scratch_folder() {
        std::error_code ec;
        fs::remove_all(m_path, ec);
    }
    scratch_folder(const scratch_folder&) = delete;
    scratch_folder& operator=(const scratch_folder&) = delete;
    const fs::path& path() const { return m_path; }
    std::string operator/(const std::string& rel) const { return (m_path / rel).string(); }

private:
    fs::path m_path;
};

} // namespace tv::test
