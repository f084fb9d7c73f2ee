// A chat log: one file per peer or network under "Chat Logs" in the configuration folder, UTF-8
// with a byte-order mark at the start, one "[MM/DD hh:mm:ss] text" line per chat line, ending in
// CR LF. Owned by its chat window; user-interface thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace tv {

class chat_log {
public:
    // The folder that holds the logs (made when missing) and the log's file name.
    chat_log(std::string folder, std::string file_name);

    // Appends lines (without line ends): the first after the log stamp of t, the others as they
    // are. Lines that cannot be written (a full disk, a link in the file's place) wait and go first
    // at the next append, so that an outage loses nothing up to max_waiting_bytes. Returns the
    // error text when this append failed after the previous one had not, else empty: one message
    // per outage.
    std::string append(std::time_t t, const std::vector<std::string>& lines);
    bool failing() const { return m_failing; }
    size_t waiting_bytes() const { return m_waiting.size(); }

    // The log's lines without the byte-order mark and line ends (the last max_bytes of a longer
    // log); false with the reason when it cannot be read (also when there is none yet).
    bool load(std::vector<std::string>& lines, std::string& error, size_t max_bytes) const;

    const std::string& folder() const { return m_folder; }
    const std::string& file_name() const { return m_name; }

    // Text kept while the disk is full; beyond it the oldest lines go, with a log line.
    static constexpr size_t max_waiting_bytes = 1 << 20;

private:
    std::string m_folder, m_name;
    std::string m_waiting;
    bool m_failing = false;
};

} // namespace tv
