// The UPnP client: search, device description, SOAP requests, the mappings made.
#include "transport/upnp.h"

#include "foundation/clock.h"
#include "foundation/config.h"
#include "foundation/log.h"
#include "foundation/text.h"
#include "transport/ssdp_socket.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <fstream>

namespace tv {
namespace {

// Finds the network's gateway by multicast search, fetches its description over HTTP and asks it
// over SOAP to add or delete port mappings. m_state leads from idle through searching and
// describing to ready; requests submitted earlier stay in m_waiting, then move to m_sent until
// answered. A search timeout or a failed description ends in reset(), which refuses the
// outstanding requests and returns to idle. m_mappings holds what the gateway confirmed, so that
// clear() and term() can remove it. The event loop drives the work through m_search for answers
// and m_timer for timeouts, once init() has opened the socket.
constexpr uint32_t ssdp_group = 0xEFFFFFFAu; // 239.255.255.250
constexpr uint16_t ssdp_port = 1900;
constexpr size_t ssdp_max_datagram = 512;
constexpr std::string_view wanip_service = "urn:schemas-upnp-org:service:WANIPConnection:1";

constexpr std::string_view m_search_text = "M-SEARCH * HTTP/1.1\r\n"
                                           "HOST: 239.255.255.250:1900\r\n"
                                           "MAN: \"ssdp:discover\"\r\n"
                                           "MX: 1\r\n"
                                           "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\n"
                                           "\r\n";

// The content between the first open tag at or after from and its closing tag; npos-start when
// either is missing. Letter case is ignored.
std::string_view tag_content(std::string_view text, std::string_view open, std::string_view close,
                             size_t from = 0, size_t* after = nullptr) {
    // With a three-character open tag at 0 and a four-character closing tag at 4, the content is
    // the one character at 3 and after becomes 8. The closing tag is sought past the open one, so
    // a stray one earlier in the text cannot match.
    const size_t a = find_nocase(text, open, from);
    if (a == std::string_view::npos)
        return {};
    const size_t b = find_nocase(text, close, a + open.size());
    if (b == std::string_view::npos)
        return {};
    if (after)
        *after = b + close.size();
    return text.substr(a + open.size(), b - a - open.size());
}

// tag_content() returns an empty view both for a missing element and for an empty one; this tells
// the two apart.
bool has_tag(std::string_view text, std::string_view open, std::string_view close) {
    const size_t a = find_nocase(text, open);
    return a != std::string_view::npos &&
           find_nocase(text, close, a + open.size()) != std::string_view::npos;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() &&
           (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() &&
           (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// A path that goes into a request line as it is: no spaces or control characters.
bool clean_path(std::string_view p) {
    // A space would end the path early in the request line, and a line break would start a new
    // header. The unsigned type keeps bytes from 0x80 up from comparing as negative and being
    // refused.
    for (unsigned char c : p)
        if (c <= ' ' || c == 0x7f)
            return false;
    return !p.empty();
}

bool status_ok(const http_msg& m) { return m.status_code() == 200; }

} // namespace

uint32_t ssdp_max_age(std::string_view cc) {
    // Returns a lifetime in seconds: "max-age = 1800" gives 1800 if upnp_ttl_max_s allows it, and
    // a missing directive, equals sign or digit gives the default.
    const size_t k = find_nocase(cc, "max-age");
    if (k == std::string_view::npos)
        return upnp_ttl_default_s;
    const size_t eq = cc.find('=', k);
    if (eq == std::string_view::npos)
        return upnp_ttl_default_s;
    size_t i = eq + 1;
    while (i < cc.size() && (cc[i] == ' ' || cc[i] == '\t'))
        ++i;
    if (i >= cc.size() || cc[i] < '0' || cc[i] > '9')
        return upnp_ttl_default_s;
    uint64_t v = 0;
    // Stops as soon as v passes the limit, so a long run of digits cannot overflow before the
    // clamp below.
    while (i < cc.size() && cc[i] >= '0' && cc[i] <= '9' && v <= upnp_ttl_max_s)
        v = v * 10 + uint64_t(cc[i++] - '0');
    return uint32_t(std::min<uint64_t>(v, upnp_ttl_max_s));
}

// Each failure sets why to a literal that begins with two spaces, the indent used in the trace;
// take_answer() skips one of them for the log.
bool parse_ssdp_answer(std::string_view text, ssdp_answer& out, const char*& why) {
    http_msg m;
    if (!parse_http_msg(text, m)) {
        why = "  parse_http_msg() failed";
        return false;
    }
    if (!status_ok(m)) {
        why = "  not 200 response";
        return false;
    }
    const auto loc = m.header("Location");
    if (!loc) {
        why = "  no Location header";
        return false;
    }
    http_url u;
    if (!parse_http_url(trim(*loc), u)) {
        why = "  parse_http_url() failed";
        return false;
    }
    if (u.host.empty() || !clean_path(u.path)) {
        why = "  url is invalid";
        return false;
    }
    if (!parse_http_addr(u, out.ip, out.port)) {
        why = "  parse_http_addr() failed";
        return false;
    }
    out.path = u.path;
    const auto cc = m.header("Cache-Control");
    out.ttl_s = cc ? ssdp_max_age(*cc) : upnp_ttl_default_s;
    return true;
}

bool parse_upnp_description(std::string_view body, upnp_description& out, const char*& why) {
    out = upnp_description{};
    // A description without a base is accepted, but a base that is present and cannot be parsed
    // fails the whole description.
    if (has_tag(body, "<urlbase>", "</urlbase>")) {
        std::string_view base = trim(tag_content(body, "<urlbase>", "</urlbase>"));
        http_url u;
        if (!parse_http_url(base, u)) {
            why = "  parse_http_url(urlbase) failed";
            return false;
        }
        if (!parse_http_addr(u, out.base_ip, out.base_port)) {
            why = "  parse_http_addr(urlbase) failed";
            return false;
        }
        out.has_base = true;
    }
    size_t pos = 0;
    for (;;) {
        size_t after = 0;
        // Each pass looks at one service and then moves pos past its closing tag, so the loop ends
        // when no complete element is left.
        const size_t start = find_nocase(body, "<service>", pos);
        if (start == std::string_view::npos ||
            !has_tag(body.substr(start), "<service>", "</service>")) {
            why = "  no wanipconnection service";
            return false;
        }
        std::string_view section = tag_content(body, "<service>", "</service>", start, &after);
        pos = after;
        std::string_view type = tag_content(section, "<servicetype>", "</servicetype>");
        // Other services are skipped. The first match decides the result, even when its control
        // URL then turns out to be unusable.
        if (find_nocase(type, wanip_service) == std::string_view::npos)
            continue;
        if (!has_tag(section, "<controlurl>", "</controlurl>")) {
            why = "  no <controlurl>";
            return false;
        }
        std::string_view ctl = trim(tag_content(section, "<controlurl>", "</controlurl>"));
        http_url u;
        // A full URL is cut down to its path, since requests go to the device address held by the
        // client. Text that does not parse as a URL is used as it stands.
        if (parse_http_url(ctl, u))
            ctl = u.path;
        if (!clean_path(ctl)) {
            why = "  control url is invalid";
            return false;
        }
        out.control = std::string(ctl);
        return true;
    }
}

upnp::upnp()
    : m_timer(this, 0), m_search(this, 0), m_target_ip(ssdp_group), m_target_port(ssdp_port) {
    m_timer.period = 250000;
}

upnp::~upnp() {
    // Running exchanges hold this object or a pending record as their listener, so they are
    // released before the members go. Callers get no on_done() from here.
    fdl_remove(m_timer);
    fdl_remove(m_search);
    if (m_desc)
        http_release(std::exchange(m_desc, nullptr));
    for (pending_list* l : {&m_sent, &m_waiting})
        for (auto& p : *l)
            if (p->http)
                http_release(std::exchange(p->http, nullptr));
}

void upnp::set_search_target(uint32_t ip, uint16_t port) {
    m_target_ip = ip;
    m_target_port = port;
}

void upnp::trace(const char* fmt, ...) {
    // An empty file name turns tracing off. Otherwise the file is opened and closed for each line,
    // and text beyond 2047 characters is cut.
    if (m_trace_file.empty())
        return;
    char line[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    const std::time_t t = std::time(nullptr);
    std::tm lt{};
    localtime_r(&t, &lt);
    char prefix[32];
    snprintf(prefix, sizeof prefix, "%02d %02d:%02d:%02d   ", lt.tm_mday, lt.tm_hour, lt.tm_min,
             lt.tm_sec);
    std::ofstream f(m_trace_file, std::ios::app | std::ios::binary);
    if (f)
        f << prefix << line << '\n';
}

bool upnp::init(uint32_t local_ip) {
    // A second init() without a term() in between is refused, and the running client carries on
    // unchanged.
    if (m_sock)
        return false;
    if (the_config)
        m_trace_file = the_config->upnp_log ? the_config->upnp_log_file : std::string();
    trace("upnp::init(%s)", ip_to_str(local_ip).c_str());
    ssdp_open_result r = ssdp_open(local_ip, ssdp_group);
    if (!r.fd) {
        if (r.failed_option)
            trace("  setsockopt(%s) failed, %d", r.failed_option, r.err);
        log_printf("upnp: search socket on %s failed, %d\n", ip_to_str(local_ip).c_str(), r.err);
        return false;
    }
    trace("  bound to %s:%u", ip_to_str(r.bound_ip).c_str(), unsigned(r.bound_port));
    m_sock = std::move(r.fd);
    m_bound_port = r.bound_port;
    // find() registers m_search with the loop, so its socket and interest have to be set first.
    m_search.socket = m_sock.get();
    m_search.interest = fdl_readable;
    find();
    fdl_add(m_timer);
    return true;
}

void upnp::register_search() {
    // reset() takes the entry off the loop, so a new search puts it back; one that is still
    // registered is not added twice.
    if (m_sock && !m_search.registered())
        fdl_add(m_search);
}

void upnp::find() {
    if (!m_sock)
        return;
    // A failed send still enters the searching state. The timer then ends it as a search timeout,
    // so waiting requests are refused from the loop and not from inside submit().
    if (int err = ssdp_send(m_sock.get(), m_target_ip, m_target_port, m_search_text)) {
        trace("upnp::find()");
        trace("  sendto() failed, %d", err);
    }
    register_search();
    m_state = searching;
    m_search_start = clock_ms();
}

void upnp::on_event(fdl_entry& entry, uint32_t bits) {
    // Both entries share this handler; what is not m_search is the timer tick.
    if (&entry == &m_search) {
        if (bits & fdl_readable)
            on_search_readable();
        return;
    }
    const uint64_t now = clock_ms();
    // Limits are checked on the tick, so a timeout fires at the first tick after the limit has
    // passed. reset() completes the requests in both lists, which is why the checks below are
    // skipped.
    if (m_state == searching && now - m_search_start > upnp_search_ms) {
        trace("m-search timed out");
        reset();
        return;
    }
    if (m_state == describing && now - m_describe_start > upnp_request_ms) {
        trace("description request timed out");
        reset();
        return;
    }
    // One record at a time: a caller's on_done may submit or cancel and so change the lists.
    for (;;) {
        pending* late = nullptr;
        // The age counts from submit(), so time spent on searching and describing uses up a
        // waiting request's allowance.
        for (auto& p : m_waiting)
            if (now - p->submitted_ms > upnp_request_ms) {
                late = p.get();
                break;
            }
        if (!late)
            break;
        complete(late, upnp_timed_out);
    }
    for (;;) {
        pending* late = nullptr;
        // Records without a req were cancelled or have timed out before. Skipping them is also
        // what ends this loop, because a timed-out record stays in m_sent.
        for (auto& p : m_sent)
            if (p->req && now - p->submitted_ms > upnp_request_ms) {
                late = p.get();
                break;
            }
        if (!late)
            break;
        // The exchange goes on; its answer then only updates the set of mappings.
        trace("request %08x timed out", late->id);
        // Cleared before the call, so that if on_done() submits the same req again, cancel() does
        // not match this old record.
        std::exchange(late->req, nullptr)->on_done(upnp_timed_out);
    }
}

void upnp::on_search_readable() {
    char buf[ssdp_max_datagram];
    // Answers are read in the searching state only; in any other state what arrives is read and
    // dropped, or a readable socket would make the loop spin.
    for (int i = 0; i < 64 && m_sock; ++i) {
        // At most 64 datagrams are taken per wakeup, so other events get their turn. m_sock is
        // tested each time because handling an answer can run callbacks that call term().
        size_t len = 0;
        uint32_t from_ip = 0;
        uint16_t from_port = 0;
        const ssdp_recv_result r =
            ssdp_recv(m_sock.get(), buf, sizeof buf, len, from_ip, from_port);
        if (r == ssdp_recv_result::none || r == ssdp_recv_result::failed)
            return;
        if (m_state != searching)
            continue;
        if (r == ssdp_recv_result::too_big) {
            log_printf("upnp: search answer over %zu bytes from %s dropped\n", sizeof buf,
                       ip_to_str(from_ip).c_str());
            continue;
        }
        trace("recvfrom() %d from %s:%u", int(len), ip_to_str(from_ip).c_str(),
              unsigned(from_port));
        trace("\n%.*s\n------\n", int(len), buf);
        take_answer(std::string_view(buf, len), from_ip);
    }
}

void upnp::take_answer(std::string_view text, uint32_t from_ip) {
    ssdp_answer a;
    const char* why = "";
    if (!parse_ssdp_answer(text, a, why)) {
        trace("%s", why);
        log_printf("upnp: search answer from %s dropped:%s\n", ip_to_str(from_ip).c_str(), why + 1);
        return;
    }
    trace("dev_addr: have %s, loc %s", ip_to_str(m_dev_ip).c_str(), ip_to_str(a.ip).c_str());
    // Anyone on the network may answer a search: an answer that sends the client to another host
    // (this machine's loopback, a server elsewhere) is not a gateway's.
    if (a.ip != from_ip) {
        trace("  location is not the answering host");
        log_printf("upnp: search answer from %s names %s, dropped\n", ip_to_str(from_ip).c_str(),
                   ip_to_str(a.ip).c_str());
        return;
    }
    const uint64_t now = clock_ms();
    // Until the known device's lifetime runs out, answers from another address are ignored; a ttl
    // of 1800 keeps this up for 1800000 ms after the accepted answer. The state stays searching,
    // so the known device can still reply.
    if (m_expiry_ms != 0 && now < m_expiry_ms && a.ip != m_dev_ip) {
        log_printf("upnp: ignoring secondary upnp device %s\n", ip_to_str(a.ip).c_str());
        trace("  ignoring secondary upnp device");
        return;
    }
    m_dev_ip = a.ip;
    m_dev_port = a.port;
    m_desc_path = std::string(a.path);
    trace("device at %s:%u, schema %s, ttl %u", ip_to_str(m_dev_ip).c_str(), unsigned(m_dev_port),
          m_desc_path.c_str(), a.ttl_s);
    m_expiry_ms = now + uint64_t(a.ttl_s) * 1000;
    char req[512];
    const int n = snprintf(req, sizeof req, "GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n\r\n",
                           m_desc_path.c_str(), ip_to_str(m_dev_ip).c_str(), int(m_dev_port));
    // snprintf() returns the length it needed, so 512 or more means the request was cut and must
    // not be sent.
    if (n < 0 || size_t(n) >= sizeof req) {
        trace("  description path too long");
        reset();
        return;
    }
    // Leaving the searching state makes on_search_readable() drop further answers, so one accepted
    // device is described at a time.
    m_state = describing;
    m_describe_start = clock_ms();
    trace("  quering schema..");
    m_desc = http_start(m_dev_ip, m_dev_port, std::string_view(req, size_t(n)), this);
    if (!m_desc) {
        trace("  http_start() failed");
        reset();
    }
}

void upnp::on_response(const http_msg& msg, bool complete) {
    // Parts are only traced; parsing waits for the complete answer.
    if (!complete) {
        trace("received schema/response part, %d", int(msg.text.size()));
        return;
    }
    trace("received schema/response\n%.*s\n------\n", int(msg.text.size()), msg.text.data());
    upnp_description d;
    const char* why = "";
    bool ok = status_ok(msg);
    if (!ok)
        why = "  not 200 response";
    else
        ok = parse_upnp_description(msg.body, d, why);
    // m_desc is nulled as it is released, so the reset() calls below cannot release it a second
    // time. msg is not used after this point.
    http_release(std::exchange(m_desc, nullptr));
    if (!ok) {
        trace("%s", why);
        reset();
        return;
    }
    // The control requests go to the gateway itself: a base on another host would have the
    // client post to whatever listens there, loopback services of this machine included.
    if (d.has_base && d.base_ip != m_dev_ip) {
        trace("  urlbase %s is not the device's address", ip_to_str(d.base_ip).c_str());
        log_printf("upnp: description of %s names %s as its base, refused\n",
                   ip_to_str(m_dev_ip).c_str(), ip_to_str(d.base_ip).c_str());
        reset();
        return;
    }
    if (d.has_base) {
        // The check above leaves base_ip equal to m_dev_ip, so it is the port that can change
        // here.
        m_dev_ip = d.base_ip;
        m_dev_port = d.base_port;
        trace("  updated device address to %s:%u", ip_to_str(m_dev_ip).c_str(),
              unsigned(m_dev_port));
    }
    m_control = d.control;
    trace("  control url [%s]", m_control.c_str());
    // Has to come before send_waiting(), which sends only in this state.
    m_state = ready;
    send_waiting();
}

void upnp::on_failure() {
    trace("http error retrieving schema");
    http_release(std::exchange(m_desc, nullptr));
    reset();
}

bytes upnp::soap_request(const pending& p, const upnp_req& r) const {
    bytes action;
    // Port and protocol come from the record, but the internal address and port come from the
    // caller's request, so an add cannot be built once its req is gone. A delete names the mapping
    // by external port and protocol.
    const char* proto = p.tcp ? "TCP" : "UDP";
    if (p.add) {
        // A lease of 0 asks for a mapping without an expiry time, so it stays on the gateway until
        // it is deleted.
        action = "<m:AddPortMapping xmlns:m=\"" + std::string(wanip_service) +
                 "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                 std::to_string(p.ext_port) + "</NewExternalPort><NewProtocol>" + proto +
                 "</NewProtocol><NewInternalClient>" + ip_to_str(r.int_addr) +
                 "</NewInternalClient><NewInternalPort>" + std::to_string(r.int_port) +
                 "</NewInternalPort><NewEnabled>1</NewEnabled><NewPortMappingDescription>Tervane"
                 "</NewPortMappingDescription><NewLeaseDuration>0</NewLeaseDuration>"
                 "</m:AddPortMapping>";
    } else {
        action = "<m:DeletePortMapping xmlns:m=\"" + std::string(wanip_service) +
                 "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>" +
                 std::to_string(p.ext_port) + "</NewExternalPort><NewProtocol>" + proto +
                 "</NewProtocol></m:DeletePortMapping>";
    }
    // Built before the headers because Content-Length needs its size. The SOAPAction header must
    // name the same action as the element inside this body.
    const bytes body = "<s:Envelope    xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"    "
                       "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
                       "<s:Body>" +
                       action + "</s:Body></s:Envelope>";
    return "POST " + m_control +
           " HTTP/1.0\r\n"
           "Content-Type: text/xml; charset=\"utf-8\"\r\n"
           "User-Agent: Mozilla/4.0 (compatible; UPnP/1.0; Windows 9x)\r\n"
           "Host: " +
           ip_to_str(m_dev_ip) + ":" + std::to_string(m_dev_port) +
           "\r\n"
           "Content-Length: " +
           std::to_string(body.size()) +
           "\r\n"
           "Connection: Keep-Alive\r\n"
           "Pragma: no-cache\r\n"
           "SOAPAction: \"" +
           std::string(wanip_service) + (p.add ? "#AddPortMapping" : "#DeletePortMapping") +
           "\"\r\n\r\n" + body;
}

void upnp::submit(upnp_req* req) {
    trace("upnp::submit(%08x), state = %d", m_next_id, int(m_state));
    trace("  req->add      %d", int(req->add));
    trace("  req->tcp      %d", int(req->tcp));
    trace("  req->ext_port %d", int(req->ext_port));
    if (req->add) {
        trace("  req->int_addr %s", ip_to_str(req->int_addr).c_str());
        trace("  req->int_port %d", int(req->int_port));
    }
    // A req is tied to one record at a time: an earlier waiting record is removed and a sent one
    // is detached, so on_done() comes for the latest submission.
    cancel(req);
    auto p = std::make_unique<pending>();
    p->owner = this;
    p->req = req;
    // Copied from the request because a sent record can outlive its req, and complete() still
    // needs these values to update m_mappings.
    p->ext_port = req->ext_port;
    p->tcp = req->tcp;
    p->add = req->add;
    p->submitted_ms = clock_ms();
    p->id = m_next_id++;
    m_waiting.push_back(std::move(p));
    // While a search or description is under way the record just waits, and on_response() sends it
    // once the device is ready.
    if (m_state == ready)
        send_waiting();
    else if (m_state == idle)
        find();
}

void upnp::send_waiting() {
    while (m_state == ready && !m_waiting.empty()) {
        pending* p = m_waiting.front().get();
        // A detached caller's waiting record is gone already; req is set here.
        const bytes text = soap_request(*p, *p->req);
        trace("submitting request %08x", p->id);
        // The record itself listens for the answer, so its address must not change. Moving the
        // unique_ptr to m_sent below keeps the object where it is.
        p->http = http_start(m_dev_ip, m_dev_port, text, p);
        if (!p->http) {
            trace("  http_start() failed");
            // The callback in complete() may change the lists, so the loop does not go on after
            // it. Records still waiting are left for the next send_waiting() or for their timeout.
            complete(p, upnp_no_connection);
            return;
        }
        m_sent.push_back(std::move(m_waiting.front()));
        m_waiting.pop_front();
    }
}

void upnp::pending::on_response(const http_msg& msg, bool complete) {
    if (!complete) {
        owner->trace("received %08x response part, %d", id, int(msg.text.size()));
        return;
    }
    owner->trace("received %08x response\n%.*s\n------\n", id, int(msg.text.size()),
                 msg.text.data());
    // complete() destroys this record before it returns, so nothing that touches a member may
    // follow it.
    owner->complete(this, status_ok(msg) ? upnp_ok : upnp_refused);
}

void upnp::pending::on_failure() {
    owner->trace("http error receiving %08x response", id);
    owner->complete(this, upnp_http_failed);
}

// Ends a record: takes it off its list, updates the mappings, releases the exchange and tells the
// caller. p is only compared until it is found, and a pointer in neither list is ignored.
void upnp::complete(pending* p, int code) {
    std::unique_ptr<pending> own;
    for (pending_list* l : {&m_sent, &m_waiting})
        for (auto it = l->begin(); it != l->end(); ++it)
            if (it->get() == p) {
                // Ownership moves here before the callback, since on_done() may submit or cancel
                // and so change the lists. The record lives until this function returns.
                own = std::move(*it);
                l->erase(it);
                break;
            }
    if (!own)
        return;
    // The set follows the gateway's answers even when the caller has gone: a confirmed add of TCP
    // port 6881 stores the pair true, 6881, and a confirmed delete takes it out.
    if (code == upnp_ok) {
        if (p->add)
            m_mappings.insert({p->tcp, p->ext_port});
        else
            m_mappings.erase({p->tcp, p->ext_port});
    }
    if (p->http)
        http_release(std::exchange(p->http, nullptr));
    // Called last, when lists and mappings are up to date, because the caller may submit again
    // from here. req is null after a cancel or a timeout.
    if (upnp_req* r = std::exchange(p->req, nullptr))
        r->on_done(code);
}

void upnp::cancel(upnp_req* req) {
    trace("upnp::cancel(%p)", static_cast<void*>(req));
    for (auto it = m_waiting.begin(); it != m_waiting.end(); ++it)
        if ((*it)->req == req) {
            // Not sent yet, so the gateway never sees it and the record can simply go. Neither
            // path of cancel() calls on_done().
            m_waiting.erase(it);
            return;
        }
    for (auto& p : m_sent)
        if (p->req == req) {
            // The gateway may already be acting on this one, so the record stays and complete()
            // still notes the outcome, without calling anyone.
            p->req = nullptr;
            return;
        }
}

void upnp::clear() {
    trace("upnp::clear()");
    // Without a ready device there is nowhere to send deletes, so the mappings are only forgotten.
    if (m_state != ready) {
        m_mappings.clear();
        return;
    }
    // Each delete gets a request object of its own that nobody listens to; the records live on in
    // the sent list (detached) until their answers come.
    while (!m_mappings.empty() && m_state == ready) {
        const auto [tcp, port] = *m_mappings.begin();
        trace("  clearing %s/%d", tcp ? "TCP" : "UDP", int(port));
        upnp_req del;
        del.add = false;
        del.tcp = tcp;
        del.ext_port = port;
        submit(&del);
        // Must come before del goes out of scope, because the sent record still points to it.
        cancel(&del);
        // Removed now and not when the answer comes, or the loop would keep picking the same
        // mapping.
        m_mappings.erase({tcp, port});
    }
}

void upnp::reset() {
    m_state = idle;
    fdl_remove(m_search);
    if (m_desc)
        http_release(std::exchange(m_desc, nullptr));
    // complete() removes the record and may run callbacks that change the list, so the front is
    // fetched anew each time and no iterator is kept.
    while (!m_sent.empty())
        complete(m_sent.front().get(), upnp_refused);
    while (!m_waiting.empty())
        complete(m_waiting.front().get(), upnp_refused);
    m_mappings.clear();
}

void upnp::term(uint32_t ms) {
    if (!m_sock)
        return;
    trace("upnp::term()");
    // The deletes need the ready state and a working loop, so they go out before anything is torn
    // down.
    clear();
    if (!m_sent.empty()) {
        trace("  waiting %d ms ..", int(ms));
        const uint64_t end = clock_ms() + ms;
        // Runs the event loop from here so that the deletes can be answered, until none is left or
        // the time is up.
        while (!m_sent.empty() && clock_ms() < end)
            fdl_wait(100, 0);
        trace("  %d active requests", int(m_sent.size()));
    }
    // Requests still unanswered are released here and their callers told, before the timer and the
    // socket go.
    reset();
    fdl_remove(m_timer);
    m_sock.reset();
    m_search.socket = -1;
    m_state = idle;
    trace("upnp::term() completed");
}

upnp& upnp_instance() {
    // Built on first use; the free functions below all act on this one client.
    static upnp u;
    return u;
}

bool upnp_init(uint32_t local_ip) { return upnp_instance().init(local_ip); }
void upnp_term(uint32_t ms) { upnp_instance().term(ms); }
void upnp_submit(upnp_req* req) { upnp_instance().submit(req); }
void upnp_clear() { upnp_instance().clear(); }

} // namespace tv
