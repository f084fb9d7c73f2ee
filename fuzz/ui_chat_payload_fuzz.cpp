// Chat payloads come from peers (directly and through the server) and network names from the
// server. Whatever their bytes, the readers take only what the payload holds, and what the window
// sends reads back as the same line: the pieces of a long line join up again, a network line names
// its network, and its log file name stays one plain file name.
#include "foundation/log.h"
#include "ui/chat_text.h"
#include "ui/main_rules.h"

#include <cstddef>
#include <cstdint>

namespace {

using tv::chat_event;

QString text_of(std::string_view b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        tv::log_set_file("");
        return true;
    }();
    (void)once;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    for (const chat_event& e : {tv::parse_chat_payload(in), tv::parse_peer_message(in)})
        if (e.network.size() > size || size_t(e.text.toUtf8().size()) > 3 * size ||
            (e.kind != chat_event::network_text && !e.network.empty()))
            __builtin_trap();

    // The first byte splits the input into a network name and a chat line.
    const size_t cut = size == 0 ? 0 : std::min<size_t>(data[0], size - 1);
    const tv::bytes name(in.substr(size == 0 ? 0 : 1, cut));
    const QString line = text_of(in.substr(std::min(size, 1 + cut)));
    QString joined;
    for (const tv::bytes& p : tv::peer_chat_payloads(tv::chat_path::queued, line)) {
        if (p.size() > 2 + tv::chat_piece_bytes)
            __builtin_trap();
        const chat_event e = tv::parse_peer_message(p);
        if (e.kind != chat_event::chat_text)
            __builtin_trap();
        joined += e.text;
    }
    const chat_event whole = tv::parse_chat_payload(
        tv::peer_chat_payloads(tv::chat_path::reliable, line).at(0));
    if (joined != line || whole.kind != chat_event::chat_text || whole.text != line)
        __builtin_trap();
    joined.clear();
    for (const tv::bytes& p : tv::network_chat_payloads(name, line)) {
        const chat_event e = tv::parse_peer_message(p);
        if (e.kind != chat_event::network_text || e.network != name)
            __builtin_trap();
        joined += e.text;
    }
    if (joined != line)
        __builtin_trap();

    const std::string file = tv::network_log_name(name);
    if (file.size() > 255 || file.rfind("net - ", 0) != 0 || file.size() < 10 ||
        file.compare(file.size() - 4, 4, ".txt") != 0)
        __builtin_trap();
    for (unsigned char c : file)
        if (c < 0x20 || c == 0x7f || c == '/' || c == '\\')
            __builtin_trap();
    // A valid name keeps whole characters.
    const QByteArray back = text_of(file).toUtf8();
    if (text_of(name).toUtf8() == QByteArray(name.data(), qsizetype(name.size())) &&
        std::string_view(back.constData(), size_t(back.size())) != file)
        __builtin_trap();
    return 0;
}
