// Link texts come from peers and from the server's messages. Whatever their bytes, only a web
// address with a host is handed to the opener, its encoded form is plain printable ASCII (nothing a
// desktop handler could read as a second argument or a local path), and that form is a link again
// to the same place.
#include "foundation/log.h"
#include "ui/safe_url.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static bool once = [] {
        tv::log_set_file("");
        return true;
    }();
    (void)once;
    const QString text = QString::fromUtf8(reinterpret_cast<const char*>(data), qsizetype(size));
    const QUrl url = tv::openable_url(text);
    int opened = 0;
    const bool taken = tv::open_link(text, [&](const QUrl& u) {
        if (u != url)
            __builtin_trap();
        ++opened;
        return true;
    });
    if (taken != url.isValid() || opened != int(url.isValid()))
        __builtin_trap();
    if (!url.isValid())
        return 0;
    const QString scheme = url.scheme().toLower();
    if ((scheme != "http" && scheme != "https") || url.host().isEmpty())
        __builtin_trap();
    const QString encoded = url.toString(QUrl::FullyEncoded);
    for (QChar c : encoded)
        if (c.unicode() <= 0x20 || c.unicode() >= 0x7f)
            __builtin_trap();
    const QUrl again = tv::openable_url(encoded);
    if (!again.isValid() || again.host() != url.host() || again.scheme() != url.scheme() ||
        again.port() != url.port())
        __builtin_trap();
    return 0;
}
