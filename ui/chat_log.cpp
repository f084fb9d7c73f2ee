// A chat log (see chat_log.h).
#include "ui/chat_log.h"

#include "foundation/log.h"
#include "ui/chat_text.h"
#include "ui/os/chat_file.h"

namespace tv {

namespace {
// Writes chat lines to a file through a buffer in memory. append puts its stamped lines behind
// whatever an earlier failure left in m_waiting and offers the whole buffer in one write, so the
// order of lines holds across an outage. load reads the file alone, so lines still waiting are not
// in what it returns.
const std::string bom = "\xEF\xBB\xBF";
}

chat_log::chat_log(std::string folder, std::string file_name)
    : m_folder(std::move(folder)), m_name(std::move(file_name)) {}

std::string chat_log::append(std::time_t t, const std::vector<std::string>& lines) {
    for (size_t i = 0; i < lines.size(); ++i) {
        if (i == 0)
            m_waiting += log_stamp(t);
        m_waiting += lines[i];
        m_waiting += "\r\n";
    }
    const int err = chat_file_append(m_folder, m_name, bom, m_waiting);
    if (err == 0) {
        if (m_failing)
            log_printf("chat: log %s written again\n", m_name.c_str());
        m_waiting.clear();
        m_failing = false;
        return {};
    }
    if (m_waiting.size() > max_waiting_bytes) {
        // Starts at the oldest byte that may stay and cuts behind the next line feed: at most
        // 1,048,575 bytes remain, and they never begin inside a line's text bytes.
        size_t cut = m_waiting.find('\n', m_waiting.size() - max_waiting_bytes);
        cut = cut == std::string::npos ? m_waiting.size() : cut + 1;
        log_printf("chat: log %s: %u bytes that could not be written dropped\n", m_name.c_str(),
                   unsigned(cut));
        m_waiting.erase(0, cut);
    }
    if (m_failing)
        return {};
    m_failing = true;
    const std::string why = chat_file_error(err);
    log_printf("chat: log %s cannot be written: %s\n", m_name.c_str(), why.c_str());
    return why;
}

bool chat_log::load(std::vector<std::string>& lines, std::string& error, size_t max_bytes) const {
    std::string text;
    bool cut = false;
    if (int err = chat_file_read(m_folder, m_name, max_bytes, text, &cut)) {
        error = chat_file_error(err);
        return false;
    }
    // Only reached after a good read, so a failed one leaves the caller's lines untouched.
    lines.clear();
    // The mark is the file's first bytes only: a cut read begins at a line, whose text keeps them.
    size_t at = !cut && text.compare(0, bom.size(), bom) == 0 ? bom.size() : 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        size_t stop = end;
        if (stop > at && text[stop - 1] == '\r')
            --stop;
        lines.emplace_back(text, at, stop - at);
        // Steps over the line feed, so a file ending in CR LF gives no empty last line, while an
        // empty line in the middle is kept.
        at = end + 1;
    }
    return true;
}

} // namespace tv
