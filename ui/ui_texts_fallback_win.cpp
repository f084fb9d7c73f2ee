// English texts of the main window's ids, until the language table is part of this branch.
#include "ui/ui_texts_fallback_win.h"

#include <map>

namespace tv {

// Has the same signature as the ui_text of ui_texts.cpp and ui_texts_fallback.cpp, so a program
// can link only one of the three. Unlike those two, it never answers an unknown id with an empty
// text.
QString ui_text(uint32_t id) {
    // Built by the first call and kept for the life of the process. Inserts such as "%1" or
    // "%1!d!" are returned as they stand, and the caller has to fill them in. Id 110, for
    // instance, needs three numbers: the error, the code and the state. Each id may appear once
    // only, since a map built from a list keeps a single entry per key and drops the duplicate
    // without a word.
    static const std::map<uint32_t, const char*> texts = {
        {20, "You are already a member of this network."},
        {105, "The server address %1 could not be resolved. Try again?"},
        {106, "Could not connect to the server %1."},
        {107, "An internal error occurred."},
        {108, "The server answered with a protocol error."},
        {109, "The connection to the server %1 was lost."},
        {110, "Error %1!d!, code %2!d! in state %3!d!. Try again?"},
        {112, "The server refused the login."},
        {113, "The server refused to create your identity."},
        {115, "Do you really want to exit Tervane?"},
        {125, "Your connection could not be checked."},
        {126, "The server answered out of order."},
        {128, "The server sent a message that could not be read."},
        {131, "The server cannot take new identities now."},
        {157, "The virtual adapter did not get its address in time."},
        {158, "The virtual adapter did not get its address. Keep waiting?"},
        {159, "The tunnel socket could not be opened."},
        {162, "Your connection could be checked only in part."},
        {165, "Hide"},
        {166, "Exit"},
        {167, "Go online"},
        {168, "Networks"},
        {169, "System"},
        {180, "offline"},
        {181, "waiting to reconnect .."},
        {182, "resolving .."},
        {183, "connecting .."},
        {184, "greeting .."},
        {185, "creating identity .."},
        {186, "logging in .."},
        {187, "checking the connection .."},
        {188, "setting up the adapter .."},
        {189, "synchronising .."},
        {190, "ready"},
        {191, "checking for updates .."},
        {193, "Go offline"},
        {194, "Status:"},
        {195, "Tunnel:"},
        {196, "Crypto:"},
        {197, "blocked"},
        {198, "offline"},
        {199, "online"},
        {200, "connecting"},
        {202, "connected"},
        {203, "unreachable"},
        {208, "ghost"},
        {209, "Some peers are still connected. Go offline anyway?"},
        {210, "away"},
        {211, "busy"},
        {213, "Presence"},
        {214, "relayed"},
        {215, " (slow)"},
        {216, "Help"},
        {241, "Traffic is not encrypted."},
        {276, "Hide the window"},
        {277, "Do you want to close this window? Tervane keeps running."},
        {280, "The server is busy. Wait and try again?"},
        {297, "Go online first, then join the network."},
        {307, "%1 asks to join"},
        {315, "This identity is banned from the server."},
        {323, "The proxy address %1 could not be resolved."},
        {331, "connecting .."},
        {332, "The proxy refused the login."},
        {336, "Could not connect through the proxy %1."},
    };
    // An id without an entry comes back as a dollar sign and its number, so a gap shows up on the
    // screen: 104 is not in the table and gives "$104". Callers cannot test for an empty text to
    // learn that an id is unknown.
    auto it = texts.find(id);
    return it == texts.end() ? QString("$%1").arg(id) : QString::fromUtf8(it->second);
}

} // namespace tv
