// Opening links that came with a text.
#include "ui/safe_url.h"

#include "foundation/log.h"

#include <QDesktopServices>

namespace tv {

QUrl openable_url(const QString& text) {
    const QString t = text.trimmed();
    // Control characters inside an address are never part of a link a person clicked.
    for (QChar c : t)
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return {};
    QUrl url(t, QUrl::StrictMode);
    if (!url.isValid() || url.isRelative())
        return {};
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https"))
        return {};
    if (url.host().isEmpty())
        return {};
    return url;
}

bool open_link(const QString& text, const url_opener& opener) {
    const QUrl url = openable_url(text);
    if (!url.isValid()) {
        log_printf("ui: link not opened (not a web address): [%s]\n",
                   text.left(200).toUtf8().constData());
        return false;
    }
    if (opener)
        return opener(url);
    return QDesktopServices::openUrl(url);
}

} // namespace tv
