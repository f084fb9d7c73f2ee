// Opening links that came with a text: only web addresses, never a local file or program.
#pragma once

#include <QString>
#include <QUrl>

#include <functional>

namespace tv {

// The address to open for a link text, or an invalid QUrl when it is not an http or https address
// with a host.
QUrl openable_url(const QString& text);

// What actually opens an address (QDesktopServices::openUrl by default; tests put in their own).
using url_opener = std::function<bool(const QUrl&)>;

// Opens the link text when it is a web address; anything else is refused with a log line. True
// when it was handed to the opener and the opener took it.
bool open_link(const QString& text, const url_opener& opener = {});

} // namespace tv
