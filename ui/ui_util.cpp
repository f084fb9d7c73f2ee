// Peer labels, byte counts, colours, the bold font, starting programs and opening links.
#include "ui/ui_util.h"

#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/text.h"

#include <QApplication>
#include <QFontDatabase>
#include <QProcess>
#include <QUrl>
#include <QWidget>

#include <cinttypes>
#include <cstdio>
#include <memory>

namespace tv {

namespace {

// Replaces every `from` by `to`, going on behind each inserted text.
std::string replace_each(const std::string& s, std::string_view from, std::string_view to) {
    // `from` must not be empty: it would match at `pos` without moving on, and the loop would
    // never end.
    std::string out;
    size_t pos = 0;
    for (;;) {
        size_t hit = s.find(from, pos);
        if (hit == std::string::npos)
            break;
        out.append(s, pos, hit - pos);
        out.append(to);
        pos = hit + from.size();
    }
    // Copies what follows the last hit, or the whole text when there was none.
    out.append(s, pos, std::string::npos);
    return out;
}

} // namespace

std::string format_peer_label(uint32_t peer, const peer_info& info, const peer_info& defaults) {
    // The default record is followed once only. If its own type is 0 too, the switch falls to its
    // label_format.
    const peer_info& rec = info.label_type == 0 ? defaults : info;
    std::string format;
    switch (rec.label_type) {
    case 1:
        format = "$ADDR";
        break;
    case 2:
        format = "$NICK";
        break;
    default:
        format = rec.label_format;
        break;
    }
    // The nickname is always the peer's own, also when the default record gives the format.
    std::string nick = info.text.empty() ? "..." : info.text;
    // The address goes in first and holds no "$", so the second pass cannot hit inserted text. The
    // nickname goes in last, so a peer who is called "$ADDR" is shown with just that name.
    return replace_each(replace_each(format, "$ADDR", ip_to_str(peer)), "$NICK", nick);
}

std::string format_peer_label(const config_store& cfg, uint32_t peer) {
    auto it = cfg.peer_infos.find(peer);
    // A record not filled yet (type 4) reads as a copy of the default record, as it will be once
    // it is made.
    if (it == cfg.peer_infos.end() || it->second.label_type == 4) {
        // Works on a copy, so showing a label never creates or changes a record in the
        // configuration. Setting type 0 below makes the other overload take the default format,
        // while a nickname already known is kept.
        peer_info fresh = cfg.default_peer_info;
        if (it != cfg.peer_infos.end())
            fresh.text = it->second.text;
        fresh.label_type = 0;
        return format_peer_label(peer, fresh, cfg.default_peer_info);
    }
    return format_peer_label(peer, it->second, cfg.default_peer_info);
}

std::string format_bytes(int64_t n, bool long_unit) {
    char buf[64];
    // Each unit starts at 16 of its own size, which keeps small amounts precise: 16383 gives
    // "16383 B", 16384 gives "16.00 KB", and 0x1000000 gives "16.00 MB".
    if (n < 16384)
        std::snprintf(buf, sizeof buf, "%" PRId64 " %s", n, long_unit ? "bytes" : "B");
    else if (n < 0x1000000)
        std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(n) / 1024);
    else if (n < 0x400000000)
        std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(n) / 1048576);
    else
        std::snprintf(buf, sizeof buf, "%.2f GB", static_cast<double>(n) / 1073741824);
    return buf;
}

// Red is the lowest byte: 0x00FF8000 gives red 0, green 128, blue 255. The top byte is ignored.
QColor colorref_to_qcolor(uint32_t colorref) {
    return QColor(static_cast<int>(colorref & 0xFF), static_cast<int>((colorref >> 8) & 0xFF),
                  static_cast<int>((colorref >> 16) & 0xFF));
}

uint32_t qcolor_to_colorref(const QColor& c) {
    // A QColor may be held in another model such as HSV, so it is converted before its parts are
    // read. Alpha is dropped.
    QColor rgb = c.toRgb();
    return static_cast<uint32_t>(rgb.red()) | static_cast<uint32_t>(rgb.green()) << 8 |
           static_cast<uint32_t>(rgb.blue()) << 16;
}

namespace {
QString& loaded_family() {
    static QString family;
    return family;
}
} // namespace

QString load_private_font(const std::string& program_folder) {
    // Only a success is remembered. After a failure the next call tries the file again, and after
    // a success the folder argument no longer matters.
    if (!loaded_family().isEmpty())
        return loaded_family();
    const QString path = QString::fromStdString(program_folder + "/tervane.ttf");
    const int id = QFontDatabase::addApplicationFont(path);
    const QStringList families = id < 0 ? QStringList() : QFontDatabase::applicationFontFamilies(id);
    if (families.isEmpty()) {
        log_printf("ui: no private font in %s\n", path.toUtf8().constData());
        return QString();
    }
    loaded_family() = families.front();
    log_printf("ui: private font [%s]\n", loaded_family().toUtf8().constData());
    return loaded_family();
}

QString private_font_family() { return loaded_family(); }

const QFont& bold_font(const QWidget* w) {
    // The initialiser runs once, so only the first call's `w` is ever looked at. The reference
    // stays valid until the program ends.
    static const QFont font = [w] {
        QFont f = w ? w->font() : QApplication::font();
        f.setBold(true);
        return f;
    }();
    return font;
}

bool spawn_process(const QString& command_line) {
    // Splits at spaces and honours double quotes. No shell is involved, so pipes, variables and
    // wildcards are passed on as plain text.
    QStringList args = QProcess::splitCommand(command_line);
    if (args.isEmpty())
        return false;
    QString program = args.takeFirst();
    // Success means only that the program was started; its exit code is not seen.
    bool ok = QProcess::startDetached(program, args);
    if (!ok)
        log_printf("ui: cannot start %s\n", program.toUtf8().constData());
    return ok;
}

std::string to_narrow(const QString& s) { return s.toStdString(); }

} // namespace tv
