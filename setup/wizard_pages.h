// The wizard's pages and the course of a run: check and preparation, welcome, agreement, folder
// and options, security option, driver-signing notice, installation, done; or, for an installed
// version, the update page.
#pragma once

#include "setup/wizard.h"
#include "setup/wizard_folder.h"

#include <string>

namespace tv {

// Page positions as built (the notice page is taken out when it is not needed).
enum wizard_page_index {
    page_check = 0,
    page_welcome,
    page_license,
    page_folder,
    page_security,
    page_ds_notice,
    page_progress,
    page_done,
    page_update,
};

// The agreement member must be larger than 511 and at most 65,536 bytes.
constexpr uint64_t eula_min_bytes = 512, eula_max_bytes = 65536;
// The payload's language member is taken into memory up to this size.
constexpr uint64_t install_lng_max_bytes = 0x40000;

struct wizard_options {
    // A language file named on the command line (else the payload's "install.lng").
    std::string lang_path;
    // The check page's pause before its work starts.
    int check_pause_ms = 500;
    folder_probe* probe = nullptr; // the real system's when null
};

// Appends the pages to the frame in their order.
void build_wizard_pages(wizard_frame& frame, const wizard_options& options);

// The text the installation page shows for a progress step (appended, except for step 0, which
// replaces the whole text).
QString install_step_text(int step, int sub_step);

} // namespace tv
