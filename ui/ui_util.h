// Small shared operations of the user interface: peer labels, byte counts, colours, the bold font,
// starting programs and opening web pages. User-interface thread only.
#pragma once

#include "foundation/peer_info.h"

#include <QColor>
#include <QFont>
#include <QString>

#include <cstdint>
#include <string>

class QWidget;

namespace tv {

class config_store;

// The text a peer is shown by. Label type 0 takes type and format from the default record; type 1
// is "$ADDR", type 2 "$NICK", any other the record's own format. "$ADDR" becomes the dotted peer
// address, then "$NICK" the record's nickname ("..." when it has none); inserted text is never
// searched again.
std::string format_peer_label(uint32_t peer, const peer_info& info, const peer_info& defaults);
// The same with the peer's record from the configuration (the default record for a peer that has
// none yet).
std::string format_peer_label(const config_store& cfg, uint32_t peer);

// Below 16,384 the count and "bytes" (long unit) or "B"; then KB, MB and GB with two decimals.
// Negative counts take the first form.
std::string format_bytes(int64_t n, bool long_unit);

// Colours are kept as 0x00BBGGRR values (settings and the message mark-up).
QColor colorref_to_qcolor(uint32_t colorref);
uint32_t qcolor_to_colorref(const QColor& c);

// The setup puts the window title's font beside the program as "tervane.ttf": loaded for this
// process only, the first time. Returns its family, empty (with a log line) when the file is missing
// or is no font.
QString load_private_font(const std::string& program_folder);
// The family loaded by load_private_font, empty before or when none could be loaded.
QString private_font_family();

// A bold copy of the widget's font (the application's font when none is given), made by the first
// call and returned by every later one whatever widget it names.
const QFont& bold_font(const QWidget* w = nullptr);

// Starts the command line's program detached; false when it could not be started.
bool spawn_process(const QString& command_line);

// UTF-8 of a wide text.
std::string to_narrow(const QString& s);

} // namespace tv
