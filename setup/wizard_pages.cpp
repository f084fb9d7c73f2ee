// The wizard's pages.
#include "setup/wizard_pages.h"

#include "setup/payload.h"
#include "setup/setup_log.h"
#include "setup/wizard_check.h"
#include "setup/wizard_texts.h"

#include "foundation/oshelp.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace tv {

namespace {

// Shows the setup's pages and starts the long actions behind them. The check page comes first and
// decides the path: a new installation goes on through welcome, license, folder, security,
// progress and done, while an update jumps to the update page. The pages share one InstallerState:
// the folder and security pages write their choices into it when left, and the workers take it as
// their argument. A page with a worker sets itself as state().page, starts the worker and takes
// its result in on_worker_done. Success and failure both end the run through post_cancel.
QLabel* text_label(QWidget* parent, uint32_t id, const QString& text, bool wrap = true) {
    auto* l = new QLabel(text, parent);
    set_setup_control(l, id);
    l->setWordWrap(wrap);
    return l;
}

QCheckBox* check_box(QWidget* parent, uint32_t id, const QString& text) {
    auto* c = new QCheckBox(text, parent);
    set_setup_control(c, id);
    return c;
}

// The text of an error index that a worker reports.
uint32_t error_index_text(int index) {
    switch (index) {
    case 1: return IDS_E_BAD_HASH;
    case 2: return IDS_E_NEED_WIN2K;
    case 3: return IDS_E_NEED_ADMIN;
    case 4: return IDS_E_NO_TEMP_FOLDER;
    case 5: return IDS_E_BAD_DS_POLICY;
    default: return 0;
    }
}

// --- check and preparation ------------------------------------------------------------------

// The start-up picture with the progress bar drawn over it.
class check_picture final : public QWidget {
public:
    explicit check_picture(QWidget* parent) : QWidget(parent) { setFixedSize(360, 200); }
    void set_progress(int done, int total) {
        m_done = done;
        m_total = total;
        update();
    }
    void set_caption(const QString& text) {
        m_caption = text;
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        paint_setup_backdrop(p, rect(), true);
        paint_setup_mark(p, {46, 62}, {92, 44}, {76, 96}, 8);
        p.setPen(Qt::white);
        QFont f = font();
        f.setPointSizeF(f.pointSizeF() * 2.0);
        f.setBold(true);
        p.setFont(f);
        p.drawText(QRect(120, 40, width() - 130, 40), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Tervane Setup"));
        // Back to the widget's own font, or the caption would be drawn in the title's doubled bold
        // one.
        p.setFont(font());
        p.drawText(QRect(20, 130, width() - 40, 24), Qt::AlignLeft | Qt::AlignVCenter, m_caption);
        // The bar's track and its fill.
        const QRectF track(20, 160, width() - 40, 8);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(255, 255, 255, 50));
        p.drawRoundedRect(track, 4, 4);
        if (m_total > 0 && m_done > 0) {
            QRectF fill = track;
            // Done is capped at the total so that the fill cannot run past the track. At 1 of 2
            // the 320 pixel track is filled for 160; the product is a floating-point number, so
            // the division keeps its fraction.
            fill.setWidth(track.width() * std::min(m_done, m_total) / m_total);
            p.setBrush(QColor(0xff, 0xc8, 0x57));
            p.drawRoundedRect(fill, 4, 4);
        }
    }

private:
    int m_done = 0, m_total = 0;
    QString m_caption;
};

// Runs two workers in turn, told apart by m_stage: 0 checks the package and loads the language
// texts, 1 runs init_installer. on_worker_done is entered after each; it starts the second when
// the first succeeds, and after the second it takes the path of a new installation or of an
// update.
class check_page final : public wizard_page {
public:
    check_page(wizard_frame& f, const wizard_options& o)
        : wizard_page(f, IDD_SETUP_1_CHECK, btn_all), m_lang(o.lang_path), m_pause(o.check_pause_ms) {
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(0, 0, 0, 0);
        m_picture = new check_picture(this);
        l->addWidget(m_picture);
        setFixedSize(m_picture->size());
    }

    void on_set_active() override {
        frame().set_layout(true, true);
        // The worker's reports go to this page. A page that runs a worker sets this before
        // starting it; otherwise the reports would still go to the page set earlier.
        state().page = this;
        m_picture->set_caption(setup_string(IDS_CHECKING));
    }

    void on_shown() override {
        m_stage = 0;
        set_worker([this](InstallerState& st) { return check(st); });
        // Waits m_pause milliseconds before the check starts. The timer is bound to this page, so
        // it does nothing if the page is destroyed first.
        QTimer::singleShot(m_pause, this, [this] { start_worker(); });
    }

    void on_error(int index) override {
        // Kept rather than shown at once: the worker may still be running, and on_worker_done
        // shows a single message once it has returned false.
        if (uint32_t id = error_index_text(index))
            m_error = setup_string(id);
    }

    void on_progress(int done, int total) override { m_picture->set_progress(done, total); }

    void on_worker_done(bool ok) override {
        end_worker();
        if (!ok) {
            // The error the worker posted comes first, then the language file's, then the general
            // text. What a worker posts is run in order, so an error it reported has reached
            // m_error by now.
            QString text = m_error;
            if (text.isEmpty() && !m_lang_error.empty())
                text = QString::fromStdString(m_lang_error);
            if (text.isEmpty())
                text = setup_string(IDS_E_BAD_HASH);
            frame().prompts().message(&frame(), text, msg_icon::error, false);
            frame().post_cancel();
            return;
        }
        if (m_stage == 0) {
            m_stage = 1;
            m_picture->set_progress(1, 2);
            m_picture->set_caption(setup_string(IDS_INITIALIZING));
            set_worker(frame().actions().init_installer);
            start_worker();
            return;
        }
        m_picture->set_progress(2, 2);
        setup_log("setup: package %s checked, version %s, %s\n", state().payload.file.c_str(),
                  state().package_version.c_str(),
                  state().update_mode ? "an update" : "a new installation");
        // The first worker may have loaded another language, while the pages were built with
        // English texts. The widgets may be changed here, on the GUI thread, now that both workers
        // have returned.
        frame().apply_texts();
        InstallerState& st = state();
        if (!st.update_mode) {
            frame().post_next();
            return;
        }
        // Nothing of the wizard shows while the question is asked.
        frame().hide();
        // This page is shown alone, outside the frame, so hiding the frame does not hide it.
        hide();
        if (!st.quiet) {
            QString q = setup_format(IDS_CONFIRM_UPDATE, QString::fromStdString(st.installed_version));
            if (!frame().prompts().message(&frame(), q, msg_icon::question, true)) {
                frame().post_cancel();
                return;
            }
        }
        // Found by section, so the update page's place in the list does not matter. Its
        // on_set_active switches to a layout with a title bar before the frame is shown again.
        for (int i = 0; i < frame().page_count(); ++i)
            if (frame().page(i)->section() == IDD_SETUP_9_UPDATE)
                frame().go_to(i);
        frame().show();
    }

    void on_hidden() override {
        // Ends the borderless picture for the pages that follow. In an update the update page sets
        // its own layout, which this must not undo.
        if (!state().update_mode)
            frame().set_layout(false, false);
    }

private:
    // The package check, then the language texts: a file named on the command line must load; the
    // payload's own is used when it parses (else the built-in English stays).
    bool check(InstallerState& st) {
        // Runs on the worker thread, so it touches no widget and leaves its message in
        // m_lang_error. The package check comes first, since install.lng is later read out of
        // st.payload.
        if (!frame().actions().check_package(st))
            return false;
        st.report_progress(1, 4);
        if (!m_lang.empty()) {
            std::string why;
            if (!LoadSetupTexts(m_lang, &why)) {
                uint32_t line = setup_texts_line();
                // An invalid file is told in the setup's own words with its line number. A failure
                // without such a line shows the loader's reason as it stands.
                m_lang_error = line != 0 && why.find("invalid at line") != std::string::npos
                                   ? setup_format(IDS_E_LANG_INVALID, QString::number(line))
                                         .toStdString()
                                   : why;
                std::fprintf(stderr, "TervaneSetup: language file %s\n", why.c_str());
                return false;
            }
            return true;
        }
        std::string lng;
        payload_error err;
        if (!ExtractToMemory(st.payload, "install.lng", install_lng_max_bytes, lng, &err))
            setup_log("install.lng: %s: %s\n", st.payload.file.c_str(), err.text.c_str());
        else if (!ParseSetupTexts(lng))
            setup_log("install.lng: %s: invalid at line %u; the built-in English is used\n",
                      st.payload.file.c_str(), setup_texts_line());
        return true;
    }

    std::string m_lang;
    int m_pause;
    int m_stage = 0;
    check_picture* m_picture;
    QString m_error;
    std::string m_lang_error; // written by the worker, read after it has ended
};

// --- welcome --------------------------------------------------------------------------------

class welcome_page final : public wizard_page {
public:
    explicit welcome_page(wizard_frame& f) : wizard_page(f, IDD_SETUP_2_INTRO, btn_next | btn_cancel) {
        auto* l = new QVBoxLayout(this);
        auto* title = text_label(this, IDC_WELCOME, QStringLiteral("Welcome to Tervane Setup Wizard"));
        make_title(title);
        // A copy of the bold font is enlarged after make_title has set it, so the other titles
        // keep their size.
        QFont big = title->font();
        big.setPointSizeF(big.pointSizeF() * 1.4);
        title->setFont(big);
        l->addWidget(title);
        l->addSpacing(12);
        l->addWidget(text_label(this, IDC_TEXT1,
                                QStringLiteral("This application is about to install the Tervane "
                                               "VPN client software on your computer. To continue, "
                                               "click Next.")));
        l->addSpacing(12);
        m_link = new QLabel(this);
        set_setup_control(m_link, IDC_LINK);
        m_link->setText(QStringLiteral("<a href=\"https://www.tervane.net\" style=\"color:#0000ee\">"
                                       "www.tervane.net</a>"));
        m_link->setTextFormat(Qt::RichText);
        m_link->setTextInteractionFlags(Qt::TextBrowserInteraction);
        m_link->setCursor(Qt::PointingHandCursor);
        // The label does not open links itself; it signals here. open_link may be empty, and
        // calling an empty function would throw.
        connect(m_link, &QLabel::linkActivated, this, [this](const QString& url) {
            if (frame().actions().open_link)
                frame().actions().open_link(url);
        });
        l->addWidget(m_link);
        l->addStretch(1);
        m_copy = text_label(this, IDC_COPY, QString());
        l->addWidget(m_copy);
    }

    void on_set_active() override {
        // Set on showing, not in the constructor: the language texts are loaded only after the
        // pages are built.
        m_copy->setText(setup_string(IDS_COPYRIGHT));
        frame().set_step(1, 4);
    }

private:
    QLabel* m_link;
    QLabel* m_copy;
};

// --- agreement ------------------------------------------------------------------------------

class license_page final : public wizard_page {
public:
    explicit license_page(wizard_frame& f) : wizard_page(f, IDD_SETUP_3_LICENSE, 7) {
        auto* l = new QVBoxLayout(this);
        auto* title = text_label(this, IDC_LABEL1, QStringLiteral("License Agreement"));
        make_title(title);
        l->addWidget(title);
        m_text = new QPlainTextEdit(this);
        set_setup_control(m_text, IDC_EULA);
        m_text->setReadOnly(true);
        m_text->setTabChangesFocus(true);
        m_text->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        l->addWidget(m_text, 1);
        m_accept = check_box(this, IDC_ACCEPT, QStringLiteral("I a&ccept the agreement"));
        l->addWidget(m_accept);
        connect(m_accept, &QCheckBox::toggled, this, [this] { apply_buttons(); });
    }

    void on_set_active() override {
        // Loaded once: coming here again by Back or Next keeps the text and the tick. On failure
        // m_loaded stays false and the page gives up by a queued cancel, because the frame is
        // still in the middle of showing it.
        if (!m_loaded) {
            std::string text, why;
            if (!load(text, why)) {
                setup_log("license: %s\n", why.c_str());
                std::fprintf(stderr, "TervaneSetup: license agreement: %s\n", why.c_str());
                frame().prompts().message(&frame(), setup_string(IDS_E_LICENSE), msg_icon::error,
                                          false);
                frame().post_cancel();
                return;
            }
            m_text->setPlainText(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
            m_loaded = true;
        }
        frame().set_step(2, 4);
        apply_buttons();
    }

    QPlainTextEdit* text() const { return m_text; }

private:
    void apply_buttons() {
        // 7 is Next, Back and Cancel (1 + 2 + 4), and 6 lacks only Next, so the agreement must be
        // accepted to go on. The page keeps the mask even before the text is loaded; the frame's
        // buttons are touched only after that.
        set_mask(m_accept->isChecked() ? 7 : 6);
        if (m_loaded)
            frame().set_buttons(mask());
    }

    // "eula.txt" taken out into the temporary folder and read back whole, CRs dropped.
    bool load(std::string& text, std::string& why) {
        const InstallerState& st = state();
        payload_error err;
        if (!ExtractFile(st.payload, "eula.txt", st.temp_folder, true, 0600, &err)) {
            why = "eula.txt from " + st.payload.file + " into " + st.temp_folder + ": " + err.text;
            return false;
        }
        std::string path = st.temp_folder + "/eula.txt";
        if (!read_file(path, text, eula_max_bytes)) {
            why = path + ": cannot be read or is larger than 65536 bytes";
            return false;
        }
        // A text this short is refused rather than shown. CRs still count here, as they are
        // dropped after the test.
        if (text.size() < eula_min_bytes) {
            why = path + ": " + std::to_string(text.size()) + " bytes, fewer than 512";
            return false;
        }
        std::erase(text, '\r');
        return true;
    }

    QPlainTextEdit* m_text;
    QCheckBox* m_accept;
    bool m_loaded = false;
};

// --- folder and options ---------------------------------------------------------------------

class folder_page final : public wizard_page {
public:
    // Without a given probe the real system is asked. A given one must outlive the page, which
    // keeps a reference to it.
    folder_page(wizard_frame& f, folder_probe* probe)
        : wizard_page(f, IDD_SETUP_4_FOLDER, 7),
          m_probe(probe != nullptr ? *probe : system_folder_probe()) {
        auto* l = new QGridLayout(this);
        auto* folder_label = text_label(this, IDC_LABEL1, QStringLiteral("&Folder for application files"), false);
        m_folder = new QLineEdit(this);
        m_folder->setObjectName(QStringLiteral("folder"));
        folder_label->setBuddy(m_folder);
        m_browse = new QPushButton(QStringLiteral("..."), this);
        m_browse->setAutoDefault(false);
        m_browse->setAccessibleName(QStringLiteral("Browse"));
        m_browse->setFixedWidth(40);
        auto* group_label = text_label(this, IDC_LABEL2, QStringLiteral("Applications &menu folder"), false);
        m_group = new QLineEdit(this);
        m_group->setObjectName(QStringLiteral("group"));
        group_label->setBuddy(m_group);
        auto* options = text_label(this, IDC_LABEL3, QStringLiteral("Options"), false);
        make_title(options);
        m_autoload = check_box(this, IDC_AUTOLOAD,
                               QStringLiteral("&Automatically start Tervane when you log in"));
        m_desktop = check_box(this, IDC_DESKTOP, QStringLiteral("Create shortcut on the &desktop"));
        // Kept for the language file's key: desktops give a program no common way to put a
        // launcher on their panel (a person pins the menu entry), so the option is not offered.
        m_qlaunch = check_box(this, IDC_QLAUNCH, QStringLiteral("Add a launcher to the &panel"));
        m_qlaunch->hide();
        // Kept for the language file's key; it is always on and never read, so it is not shown.
        m_useronly = check_box(this, IDC_USERONLY, QStringLiteral("Install for &me only"));
        m_useronly->setChecked(true);
        m_useronly->hide();
        l->addWidget(folder_label, 0, 0, 1, 2);
        l->addWidget(m_folder, 1, 0);
        l->addWidget(m_browse, 1, 1);
        l->addWidget(group_label, 2, 0, 1, 2);
        l->addWidget(m_group, 3, 0, 1, 2);
        l->setRowMinimumHeight(4, 12);
        l->addWidget(options, 5, 0, 1, 2);
        l->addWidget(m_autoload, 6, 0, 1, 2);
        l->addWidget(m_desktop, 7, 0, 1, 2);
        l->addWidget(m_qlaunch, 8, 0, 1, 2);
        l->setRowStretch(9, 1);
        connect(m_browse, &QPushButton::clicked, this, [this] { browse(); });
    }

    void on_set_active() override {
        // Filled from the state at each showing; on_leave writes the fields back, so edits survive
        // going back and forth.
        const InstallerState& st = state();
        m_folder->setText(QString::fromStdString(st.install_folder));
        m_group->setText(QString::fromStdString(st.group_name));
        m_autoload->setChecked(st.startup_link);
        m_desktop->setChecked(st.desktop_link);
        frame().set_step(3, 4);
    }

    bool on_leave(leave_dir dir) override {
        InstallerState& st = state();
        QString folder = m_folder->text();
        // "/opt/app//" becomes "/opt/app", and "/" alone stays as it is. folder_ok compares this
        // cut form with m_accepted, so an added slash does not bring the question up again.
        while (folder.size() > 1 && folder.endsWith(QLatin1Char('/')))
            folder.chop(1);
        st.install_folder = folder.toStdString();
        st.group_name = trim_group_name(m_group->text().toStdString());
        st.startup_link = m_autoload->isChecked();
        st.desktop_link = m_desktop->isChecked();
        // The fields are stored above in every direction but checked only for Next, so an unfit
        // folder does not hold up Back or Cancel.
        if (dir != leave_dir::next)
            return true;
        return folder_ok(folder) && group_ok();
    }

private:
    bool folder_ok(const QString& folder) {
        // m_accepted is the folder that last passed the check or that the person agreed to. The
        // same path is not asked about twice in a row; a changed one is checked again.
        if (m_accepted && *m_accepted == folder)
            return true;
        folder_reason r = check_install_folder(folder.toStdString(), m_probe);
        if (r == folder_reason::none) {
            m_accepted = folder;
            return true;
        }
        m_folder->setFocus();
        QString reason = setup_string(folder_reason_text(r));
        // A refusal has no way round: an error box without a question, and the earlier acceptance
        // is forgotten.
        if (folder_reason_refuses(r)) {
            frame().prompts().message(&frame(), setup_format(IDS_E_FOLDER_REFUSED, reason),
                                      msg_icon::error, false);
            m_accepted.reset();
            return false;
        }
        // The other reasons, such as an existing folder, are questions: Yes accepts this path, No
        // keeps the page with the folder field focused.
        if (!frame().prompts().message(&frame(), setup_format(IDS_E_BAD_FOLDER, reason),
                                       msg_icon::question, true)) {
            m_accepted.reset();
            return false;
        }
        m_accepted = folder;
        return true;
    }

    bool group_ok() {
        if (group_name_ok(m_group->text().toStdString()))
            return true;
        m_group->clear();
        m_group->setFocus();
        frame().prompts().message(&frame(), setup_string(IDS_E_BAD_GROUP_NAME), msg_icon::error,
                                  false);
        return false;
    }

    void browse() {
        QString chosen = QFileDialog::getExistingDirectory(this, setup_string(IDS_SELECT_FOLDER),
                                                           m_folder->text());
        // Empty when the dialog was cancelled: the typed folder stays.
        if (!chosen.isEmpty())
            m_folder->setText(chosen);
    }

    folder_probe& m_probe;
    QLineEdit* m_folder;
    QLineEdit* m_group;
    QPushButton* m_browse;
    QCheckBox *m_autoload, *m_desktop, *m_qlaunch, *m_useronly;
    std::optional<QString> m_accepted;
};

// --- security option ------------------------------------------------------------------------

class security_page final : public wizard_page {
public:
    explicit security_page(wizard_frame& f) : wizard_page(f, IDD_SETUP_5_WFS, btn_all) {
        auto* l = new QVBoxLayout(this);
        auto* title = text_label(this, IDC_LABEL1, QStringLiteral("Security"));
        make_title(title);
        l->addWidget(title);
        l->addWidget(text_label(
            this, IDC_TEXT1,
            QStringLiteral(
                "The following option blocks file sharing (SMB/NetBIOS, as Samba serves it) over "
                "Tervane connections. It effectively prevents other Tervane users from reaching any "
                "folders or printers that you share at the moment.\n\nIn addition to file sharing "
                "this option also blocks remote access to a number of other services (RPC, SQL "
                "Server, line printers) that are commonly targeted by computer viruses.\n\nIn other "
                "words, use this option if you are going to use Tervane to communicate with people "
                "that you don't fully trust and if you are not planning to share files over SMB. "
                "Leave it unchecked otherwise.")));
        m_block = check_box(this, IDC_NO_WFS,
                            QStringLiteral("&Block SMB/NetBIOS file sharing and other risky services"));
        l->addWidget(m_block);
        l->addStretch(1);
    }
    void on_set_active() override { m_block->setChecked(state().block_ms_ports); }
    // Stores the tick whichever way the page is left; there is nothing to check, so leaving is
    // always allowed.
    bool on_leave(leave_dir) override {
        state().block_ms_ports = m_block->isChecked();
        return true;
    }

private:
    QCheckBox* m_block;
};

// --- installation ---------------------------------------------------------------------------

class progress_page final : public wizard_page {
public:
    explicit progress_page(wizard_frame& f) : wizard_page(f, IDD_SETUP_7_PROGRESS, 7) {
        auto* l = new QVBoxLayout(this);
        m_text = new QPlainTextEdit(this);
        set_setup_control(m_text, IDC_PROGRESS_TEXT);
        m_text->setReadOnly(true);
        m_text->setTabChangesFocus(true);
        // One tab stop beyond the longest step text, so every "ok" stands in one column.
        m_text->setTabStopDistance(QFontMetricsF(m_text->font()).horizontalAdvance(QLatin1Char('x')) * 44);
        l->addWidget(m_text);
    }

    void on_set_active() override {
        state().page = this;
        frame().set_step(4, 4);
        // Before the installation the Next button reads as Install. Once it is done, coming back
        // shows the log of steps as it was left.
        if (!m_installed) {
            m_text->setPlainText(setup_string(IDS_READY_TO_INSTALL));
            frame().set_button_text(1, setup_string(IDS_BTN_INSTALL));
        }
    }

    // Next has two meanings here. The first press starts the installation and returns false, which
    // keeps the page up while the worker runs; after success m_installed is set and another press
    // goes on. Back and Cancel give the button its usual text again for the other pages.
    bool on_leave(leave_dir dir) override {
        if (dir == leave_dir::back || dir == leave_dir::cancel) {
            frame().set_button_text(1, setup_string(IDS_BTN_NEXT));
            return true;
        }
        if (dir != leave_dir::next || m_installed)
            return true;
        // Set before the worker starts: from here the mask holds Next alone, so Back and Cancel
        // are not among the page's buttons once installing has begun.
        set_mask(btn_next);
        set_worker(frame().actions().new_install);
        start_worker();
        return false;
    }

    void on_progress(int step, int sub_step) override {
        QString t = install_step_text(step, sub_step);
        // Step 0 replaces the ready text and so starts the log; later steps append to it. An empty
        // text, from a later sub-step or an unknown step, adds nothing.
        if (step == 0) {
            m_text->setPlainText(t);
        } else if (!t.isEmpty()) {
            // The cursor is moved to the end first, as a click in the text may have put it
            // elsewhere and the step would then land in the middle.
            QTextCursor c = m_text->textCursor();
            c.movePosition(QTextCursor::End);
            c.insertText(t);
            m_text->setTextCursor(c);
            m_text->verticalScrollBar()->setValue(m_text->verticalScrollBar()->maximum());
        }
    }

    void on_worker_done(bool ok) override {
        end_worker();
        if (ok) {
            m_installed = true;
            frame().set_button_text(1, setup_string(IDS_BTN_NEXT));
            // The buttons were off during the work, so the focus is put on Next for a person using
            // the keyboard.
            frame().next_button()->setFocus();
            return;
        }
        frame().prompts().message(&frame(), setup_string(IDS_E_INSTALL), msg_icon::error, false);
        frame().post_cancel();
    }

    QPlainTextEdit* text() const { return m_text; }

private:
    QPlainTextEdit* m_text;
    bool m_installed = false;
};

// --- done -----------------------------------------------------------------------------------

class done_page final : public wizard_page {
public:
    explicit done_page(wizard_frame& f) : wizard_page(f, IDD_SETUP_6_DONE, btn_next | btn_back) {
        auto* l = new QVBoxLayout(this);
        l->addWidget(text_label(this, IDC_STATIC1,
                                QStringLiteral("The Tervane client software has been successfully "
                                               "installed on your computer. Setup is now ready to exit.")));
        l->addSpacing(12);
        m_launch = check_box(this, IDC_LAUNCH, QStringLiteral("&Launch Tervane"));
        // A long text in every language: it wraps rather than running past the page's edge.
        m_reboot = new WrapCheckBox(QStringLiteral("Restart the computer now. The Tervane network "
                                                   "adapter needs a restart to complete its "
                                                   "installation."),
                                    this);
        set_setup_control(m_reboot, IDC_REBOOT);
        l->addWidget(m_launch);
        l->addWidget(m_reboot);
        l->addStretch(1);
    }

    void on_set_active() override {
        frame().set_button_text(1, setup_string(IDS_BTN_FINISH));
        // One flag picks the single choice on offer: with a restart needed the launch box is off
        // and the reboot box is ticked; without it the launch box is ticked and the reboot box is
        // hidden.
        bool reboot = state().reboot_needed;
        m_launch->setEnabled(!reboot);
        m_launch->setChecked(!reboot);
        m_reboot->setEnabled(reboot);
        m_reboot->setChecked(reboot);
        // Only an adapter that asks for it needs a restart: otherwise there is nothing to offer.
        m_reboot->setVisible(reboot);
    }

    bool enter_finishes() const override { return true; }

    bool on_leave(leave_dir dir) override {
        if (dir == leave_dir::back) {
            frame().set_button_text(1, setup_string(IDS_BTN_NEXT));
            return true;
        }
        if (dir != leave_dir::next)
            return true;
        const setup_actions& a = frame().actions();
        // A disabled box is not acted on even if ticked, and an empty action is skipped, as
        // calling it would throw.
        if (m_launch->isEnabled() && m_launch->isChecked() && a.launch_client)
            a.launch_client(state());
        // The message appears when the restart was asked for but there is no reboot action or it
        // returned false; the test for an empty action comes first, so an empty one is not called.
        if (m_reboot->isEnabled() && m_reboot->isChecked() && (!a.reboot || !a.reboot()))
            frame().prompts().message(&frame(), setup_string(IDS_E_REBOOT), msg_icon::error, false);
        // A successful run ends this way as well. Returning false keeps the page until the queued
        // cancel is handled, and keeps Next from going on to the update page, which follows in the
        // list.
        frame().post_cancel();
        return false;
    }

private:
    QCheckBox* m_launch;
    QCheckBox* m_reboot;
};

// --- update ---------------------------------------------------------------------------------

class update_page final : public wizard_page {
public:
    explicit update_page(wizard_frame& f) : wizard_page(f, IDD_SETUP_9_UPDATE, btn_all) {
        auto* l = new QVBoxLayout(this);
        l->setContentsMargins(20, 20, 20, 20);
        l->addWidget(text_label(this, IDC_MESSAGE, QStringLiteral("Updating Tervane. Please wait ..")));
        m_bar = new QProgressBar(this);
        m_bar->setTextVisible(false);
        l->addWidget(m_bar);
        setMinimumSize(380, 110);
    }

    void on_set_active() override {
        state().page = this;
        // Fills the frame with this page alone, but with a title bar, unlike the check page's
        // borderless picture.
        frame().set_layout(true, false);
    }

    void on_shown() override {
        // Started from on_shown rather than on_set_active, so the window is up before the work
        // begins.
        set_worker(frame().actions().update);
        start_worker();
    }

    // The update reports its positions 1..9 without a range.
    void on_progress(int position, int range) override {
        constexpr int update_positions = 9;
        int r = range > 0 ? range : update_positions;
        // setValue ignores a value outside the range, so the position is clamped into it: without
        // a range, 3 shows as 3 of 9 and 12 as full.
        m_bar->setRange(0, r);
        m_bar->setValue(std::clamp(position, 0, r));
    }

    void on_worker_done(bool ok) override {
        end_worker();
        // Hidden before a box is shown, so the boxes below are given no parent.
        frame().hide();
        const InstallerState& st = state();
        // A failure is told even in a quiet run. Success is told only when the run is not quiet
        // and client_was_running is not set.
        if (!ok)
            frame().prompts().message(nullptr, setup_string(IDS_E_UPDATE), msg_icon::warning, false);
        else if (!st.quiet && !st.client_was_running)
            frame().prompts().message(nullptr, setup_string(IDS_UPDATE_OK), msg_icon::information,
                                      false);
        frame().post_cancel();
    }

private:
    QProgressBar* m_bar;
};

} // namespace

QString install_step_text(int step, int sub_step) {
    // Each step begins by ending the line before it: step 1 appends a tab, "ok", a new line and
    // two spaces, then its own text. A step's "ok" thus shows only when the following one is
    // reported.
    const QString ok = QStringLiteral("\tok\n  ");
    switch (step) {
    case 0:
        return setup_string(IDS_ST_INSTALLING) + QStringLiteral("\n\n  ") +
               setup_string(IDS_ST_CREATING_FOLDER);
    case 1: return ok + setup_string(IDS_ST_EXTRACTING_APP);
    case 2: return ok + setup_string(IDS_ST_CREATING_GROUP);
    // Later sub-steps give an empty text, so this line and the "ok" before it are written once.
    case 3: return sub_step == 0 ? ok + setup_string(IDS_ST_CREATING_SCUTS) : QString();
    case 4: return ok + setup_string(IDS_ST_EXTRACTING_DRV);
    case 5: return ok + setup_string(IDS_ST_INSTALLING_DRV);
    case 6: return ok + setup_string(IDS_ST_CONFIGURING_DRV);
    case 7: return ok + setup_string(IDS_ST_INSTALLING_REG);
    case 8: return ok + setup_string(IDS_ST_UNINSTALL_DATA);
    case 9: return ok + setup_string(IDS_ST_UNINSTALL_SETUP);
    case 10:
        return QStringLiteral("\tok\n\n") + setup_string(IDS_ST_ALL_DONE) + QStringLiteral("\n") +
               setup_string(IDS_ST_PROCEED);
    default: return QString();
    }
}

void build_wizard_pages(wizard_frame& frame, const wizard_options& options) {
    // The order here is the order of Next, and the frame owns the pages. The update page stands
    // last, after the done page, outside the path of a new installation; the check page goes to it
    // directly.
    frame.add_page(new check_page(frame, options));
    frame.add_page(new welcome_page(frame));
    frame.add_page(new license_page(frame));
    frame.add_page(new folder_page(frame, options.probe));
    frame.add_page(new security_page(frame));
    frame.add_page(new progress_page(frame));
    frame.add_page(new done_page(frame));
    frame.add_page(new update_page(frame));
}

} // namespace tv
