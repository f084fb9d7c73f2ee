// The update checker (see update_checker.h).
#include "ui/update_checker.h"

#include "foundation/config.h"
#include "foundation/crash.h"
#include "foundation/log.h"
#include "foundation/os/sys.h"
#include "foundation/paths.h"
#include "foundation/text.h"
#include "ui/os/update_file.h"
#include "ui/os/update_socket.h"
#include "ui/update_http.h"
#include "ui/ui_texts.h"

#include <QTimer>

#include <vector>

namespace tv {

namespace {

// Texts of the checker.
enum : uint32_t {
    ids_update_na = 144,
    ids_update_error = 146,
    ids_update_saved = 344,
    ids_language = 207,
    ids_sysmsg_update = 220,
};
constexpr int retry_ms = 120000; // an unattended check that failed runs again after this
// The most that run_download asks for in one receive.
constexpr size_t piece_bytes = 32768;

// Reads the head of an answer (and whatever of the body came with it).
bool read_head(update_socket& s, bytes& received, update_head& head, std::string& why) {
    // Parses before it receives, so each round first judges what is already there. On success
    // `received` may run past the head, and the callers find the body at head.head_bytes.
    char buf[update_head_max];
    for (;;) {
        switch (read_update_head(received, head, why)) {
        case head_state::ok:
            return true;
        case head_state::failed:
            return false;
        case head_state::incomplete:
            break;
        }
        // Asks only for the room left, so `received` never grows beyond update_head_max.
        const long n = s.receive(buf, update_head_max - received.size(), why);
        // Zero means the other side closed and gets its reason here. For a negative count the
        // reason is whatever receive left in `why`.
        if (n <= 0) {
            if (n == 0)
                why = "the connection closed before the end of the head";
            return false;
        }
        received.append(buf, size_t(n));
    }
}

QString qs(const bytes& b) { return QString::fromUtf8(b.data(), qsizetype(b.size())); }

} // namespace

update_checker::update_checker(ui_settings& ui, hooks h, update_server server, QObject* parent)
    : QObject(parent), m_ui(ui), m_hooks(std::move(h)), m_server(std::move(server)) {
    m_retry = new QTimer(this);
    m_retry->setSingleShot(true);
    connect(m_retry, &QTimer::timeout, this, [this] { retry_now(); });
}

// The flag must be set before the join: the sockets hold a reference to it and run_check tests it
// between ports. The worker uses this object, so it has to end before the members go.
update_checker::~update_checker() {
    m_stop = true;
    if (m_worker.joinable())
        m_worker.join();
}

bool update_checker::retry_armed() const { return m_retry->isActive(); }

// Runs as an automatic check, so another failure arms the timer again and the attempts go on every
// two minutes.
void update_checker::retry_now() {
    m_retry->stop();
    m_unattended = true;
    check(true);
}

void update_checker::set_busy(bool on) {
    m_busy = on;
    if (m_hooks.busy)
        m_hooks.busy(on);
}

void update_checker::arm_retry() { m_retry->start(retry_ms); }

// Must not be called while m_busy is set; check, check_accepted and download each test that first.
// The flag is cleared by on_checked or on_downloaded, back on this object's thread.
void update_checker::start(std::function<void()> work) {
    // A finished thread stays joinable, and assigning a new one over it would end the program.
    if (m_worker.joinable())
        m_worker.join(); // it has posted its result: this returns at once
    set_busy(true);
    m_worker = std::thread([work = std::move(work)] {
        // Its own signal stack, as every other thread of the program has: a stack overflow here is
        // reported too.
        crash_thread_init();
        os::name_thread("tv-update");
        work();
    });
}

void update_checker::check(bool automatic) {
    // Whatever happens next, a check made now replaces the one the timer was waiting to run.
    m_retry->stop();
    if (m_busy)
        return; // one at a time; a second request is dropped
    // The two flags answer different questions: m_automatic decides whether updating_to is
    // recorded after the download, m_unattended whether questions and results are shown or
    // failures retried in silence.
    m_automatic = automatic;
    m_unattended = automatic; // the person's own check asks and tells
    begin_check();
}

// The mix that check cannot give: no question is asked before the download and a failed check is
// retried, yet it does not count as automatic, so updating_to is cleared.
void update_checker::check_accepted() {
    m_retry->stop();
    if (m_busy)
        return;
    m_automatic = false;
    m_unattended = true;
    begin_check();
}

void update_checker::begin_check() {
    // Read here and not in the worker, because the text table belongs to the user-interface
    // thread.
    QString lang = ui_text(ids_language);
    if (lang.isEmpty())
        lang = QStringLiteral("en");
    start([this, l = lang.toStdString()] {
        check_result r = run_check(l);
        // Queued, so on_checked runs in the thread of this object and may touch the settings and
        // call the hooks.
        QMetaObject::invokeMethod(this, [this, r] { on_checked(r); }, Qt::QueuedConnection);
    });
}

// Tries the ports in order. A failed connection or an unexpected status moves on to the next port;
// a 304 or 302 settles the check, even when the rest of a 302 turns out to be unusable.
update_checker::check_result update_checker::run_check(const std::string& lang) {
    log_printf("checking for updates ..\n");
    check_result r;
    const bytes request = update_check_request(m_ui.program_version, lang, m_server.host);
    for (uint16_t port : m_server.ports) {
        if (m_stop)
            break;
        // Kept in the result because the download later connects to the same port.
        r.port = port;
        log_printf("sending http request, port %d ..\n", int(port));
        update_socket s(m_stop, m_server.idle_ms);
        std::string why;
        bytes received;
        update_head head;
        // The comma expression only logs between sending and reading. Its value is false, so the
        // chain goes on to read_head.
        if (!s.connect(m_server.host, port, m_server.connect_ms, why) ||
            !s.send_all(request, why) || (log_printf("receiving http headers ..\n"), false) ||
            !read_head(s, received, head, why)) {
            log_printf("http: %s\n", why.c_str());
            continue;
        }
        log_printf("rc %d\n", head.status);
        // The program's own version is reported as the one available, which sends on_checked into
        // its "nothing newer" branch.
        if (head.status == 304) {
            log_printf("NotModified\n");
            r.ok = r.up_to_date = true;
            r.version = m_ui.program_version;
            return r;
        }
        if (head.status != 302)
            continue; // the next port
        // The new version in the body, the installer's address in the head.
        if (head.content_length > update_version_max) {
            // This limit also keeps the receive below within `buf`, which has update_version_max
            // bytes.
            log_printf("http: a version of %llu bytes refused\n",
                       static_cast<unsigned long long>(head.content_length));
            return r;
        }
        log_printf("receiving http data (%u bytes) ..\n", unsigned(head.content_length));
        // Part or all of the body may have come with the head, in which case the loop has less or
        // nothing to fetch.
        bytes body = received.substr(head.head_bytes);
        char buf[update_version_max];
        while (body.size() < head.content_length) {
            const long n = s.receive(buf, head.content_length - body.size(), why);
            if (n <= 0) {
                log_printf("http: the version did not come whole (%s)\n",
                           n == 0 ? "closed" : why.c_str());
                return r;
            }
            body.append(buf, size_t(n));
        }
        if (!ver_parse(body, r.version)) {
            log_printf("http: '%s' is no version\n", escape_crlf(body).c_str());
            return r;
        }
        if (head.location.empty() || !update_url_usable(head.location)) {
            log_printf("http: no usable Location in the answer\n");
            return r;
        }
        r.url = head.location;
        // Set last, so a 302 counts only with a whole body, a readable version and a usable
        // address.
        r.ok = true;
        log_printf("version %s @ %s\n", ver_format(r.version).c_str(), r.url.c_str());
        return r;
    }
    return r;
}

void update_checker::on_checked(const check_result& r) {
    // Must come before download(), which does nothing while the checker is busy.
    set_busy(false);
    m_port = r.port;
    // A failed check also clears what an earlier one found. download() reads its address and
    // version from these fields.
    m_ui.ver_avail = r.ok ? r.version : version_num{};
    m_ui.update_url = r.ok ? r.url : std::string();
    m_ui.request_save();
    const bool known = r.ok && (r.version.major | r.version.minor | r.version.build |
                                r.version.revision) != 0;
    if (!known) {
        // A check the person asked for always answers; an automatic one tries again later.
        if (m_unattended)
            arm_retry();
        else if (m_hooks.inform)
            m_hooks.inform(ui_text(ids_update_error));
        emit finished(false);
        return;
    }
    // An equal version counts as nothing newer. finished(true) says that the check worked, not
    // that there is an update.
    if (ver_less_equal(r.version, m_ui.program_version)) {
        if (!m_unattended && m_hooks.inform)
            m_hooks.inform(ui_text(ids_update_na));
        emit finished(true);
        return;
    }
    if (!m_unattended) {
        const QString q = ui_format(ids_sysmsg_update, {qs(ver_format(r.version)),
                                                        qs(ver_format(m_ui.program_version))});
        // Without an `ask` hook the answer is no. Declining is not a failure, so no retry is
        // armed.
        if (!m_hooks.ask || !m_hooks.ask(q)) {
            emit finished(true);
            return;
        }
    }
    download();
}

void update_checker::download() {
    if (m_busy)
        return;
    // Address, port and version are copied into the worker, so a later change to the settings
    // cannot reach a running download.
    start([this, url = m_ui.update_url, port = m_port, v = m_ui.ver_avail] {
        QString path;
        std::string refused;
        const bool ok = run_download(url, port, v, path, refused);
        QMetaObject::invokeMethod(
            this, [this, ok, path, refused] { on_downloaded(ok, path, refused); },
            Qt::QueuedConnection);
    });
}

// Fails in two ways that on_downloaded tells apart by `refused`: a reason there means the file
// could not be kept, an empty one that the server or the connection failed. The connection goes to
// m_server.host whatever host `url` names.
bool update_checker::run_download(const std::string& url, uint16_t port, const version_num& v,
                                  QString& path, std::string& refused) {
    log_printf("downloading an update, port %d ..\n", int(port));
    const bytes request = update_download_request(url, m_server.host);
    log_printf("sending http request %.16s ..\n", request.c_str());
    update_socket s(m_stop, m_server.idle_ms);
    std::string why;
    bytes received;
    update_head head;
    if (!s.connect(m_server.host, port, m_server.connect_ms, why) || !s.send_all(request, why) ||
        (log_printf("receiving http headers ..\n"), false) ||
        !read_head(s, received, head, why)) {
        log_printf("http: %s\n", why.c_str());
        return false;
    }
    log_printf("rc %d\n", head.status);
    if (head.status != 200)
        return false;
    // Refused before a byte is written: the file never holds more than the cap.
    if (head.content_length > update_download_max) {
        log_printf("an update of %llu bytes refused (at most %llu)\n",
                   static_cast<unsigned long long>(head.content_length),
                   static_cast<unsigned long long>(update_download_max));
        return false;
    }
    // A folder only this user owns: a name anyone can guess in a folder anyone can write would let
    // another user block the download, redirect it onto another file or take it over.
    std::string folder = m_server.folder;
    if (folder.empty()) {
        folder = cache_home();
        if (folder.empty()) {
            refused = "there is no folder for it (neither XDG_CACHE_HOME nor HOME is set)";
            log_printf("failed to save the update: %s\n", refused.c_str());
            return false;
        }
        folder += "/tervane";
    }
    const std::string name = "tervane-update-" + ver_format(v);
    update_file file;
    if (!file.create(folder, name, refused)) {
        log_printf("failed to save the update: %s\n", refused.c_str());
        return false;
    }
    path = QString::fromStdString(folder + "/" + name);
    log_printf("saving %llu bytes into %s ..\n",
               static_cast<unsigned long long>(head.content_length), path.toStdString().c_str());
    uint64_t remaining = head.content_length;
    // Cuts off anything beyond the announced length: with 100 bytes remaining and 300 received,
    // 100 are written.
    auto put = [&](const char* data, size_t n) {
        n = size_t(std::min<uint64_t>(n, remaining));
        remaining -= n;
        return file.write(data, n, refused);
    };
    // The start of the body that came with the head has to be written first, or the file would
    // lack its beginning.
    bool ok = put(received.data() + head.head_bytes, received.size() - head.head_bytes);
    std::vector<char> buf(piece_bytes);
    while (ok && remaining > 0) {
        const long n = s.receive(buf.data(), size_t(std::min<uint64_t>(remaining, piece_bytes)), why);
        if (n <= 0) {
            log_printf("http: the update did not come whole, %llu bytes missing (%s)\n",
                       static_cast<unsigned long long>(remaining), n == 0 ? "closed" : why.c_str());
            return false; // the part written goes with the file
        }
        ok = put(buf.data(), size_t(n));
    }
    // Reached with every announced byte written, or after a failed write; only the first case goes
    // on to commit.
    if (!ok || !file.commit(refused)) {
        log_printf("failed to save the update: %s\n", refused.c_str());
        return false;
    }
    log_printf("an update is ready\n");
    return true;
}

void update_checker::on_downloaded(bool ok, const QString& path, const std::string& refused) {
    set_busy(false);
    if (!ok && !refused.empty()) {
        // The file could not be kept: the person learns why, asked or not, as they learn where a
        // download is; a retry would meet the same folder.
        if (m_hooks.inform)
            m_hooks.inform(QStringLiteral("Tervane %1 could not be downloaded: %2.")
                               .arg(qs(ver_format(m_ui.ver_avail)), QString::fromStdString(refused)));
        emit finished(false);
        return;
    }
    if (!ok) {
        // The timer repeats the whole check and not just the download, so the version and address
        // are fetched anew.
        if (m_unattended)
            arm_retry();
        else if (m_hooks.inform)
            m_hooks.inform(ui_text(ids_update_error));
        emit finished(false);
        return;
    }
    m_downloaded = path;
    m_ui.update_setup_path = path.toStdString();
    log_printf("update downloaded to %s, auto-update: %s\n", m_ui.update_setup_path.c_str(),
               m_automatic ? "yes" : "no");
    // A zero version marks a download that a person asked for or accepted.
    m_ui.updating_to = m_automatic ? m_ui.ver_avail : version_num{};
    m_ui.request_save();
    // Nothing vouches for a file that came over plain HTTP: it is not run, the person is told.
    if (m_hooks.inform)
        m_hooks.inform(ui_format(ids_update_saved, {qs(ver_format(m_ui.ver_avail)), path}));
    emit finished(true);
}

} // namespace tv
