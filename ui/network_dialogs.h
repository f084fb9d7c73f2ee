// Where the request dialogs and the Network Details dialog meet the main window: its requests
// open them, its change notice reaches them, and a join from another process opens the join
// dialog unseen.
#pragma once

#include "foundation/bytes.h"

namespace tv {

class main_window;
class prompter;

// Connects the window's requests to the dialogs. boxes: who shows their questions and notices
// (null: the rich message box).
void connect_network_dialogs(main_window& w, prompter* boxes);

// The dialogs other windows open (settings, menus, notices); each runs modally and answers
// whether it ended with success.
bool run_network_password(main_window& w, prompter* boxes, const bytes& network);
bool run_master_password(main_window& w, prompter* boxes);
bool run_nickname(main_window& w, prompter* boxes);
bool run_network_details(main_window& w, prompter* boxes, const bytes& network);

} // namespace tv
