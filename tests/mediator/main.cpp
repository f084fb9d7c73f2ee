// tervane-mediator: the test mediation server as a program, configured by flags.
#include "foundation/log.h"
#include "tests/mediator/mediator.h"

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

using namespace tv;
using namespace tv::med;

namespace {

// Turns command-line flags into server options and knobs, starts a mediator and polls it on the
// main thread until a signal asks it to end. Options must be complete before the start, while the
// knobs are gathered in a local copy and handed over in one step after it. When only key flags are
// given, the program writes the key files and ends without listening. The signal handlers do no
// work themselves: they set two atomic flags that the polling loop reads between rounds.
std::atomic<bool> g_quit{false};
void on_signal(int) { g_quit = true; }
std::atomic<bool> g_kill_relay{false};
void on_kill_relay(int) { g_kill_relay = true; }

bool parse_ip(const std::string& s, uint32_t& ip) {
    unsigned a, b, c, d;
    char tail;
    if (std::sscanf(s.c_str(), "%u.%u.%u.%u%c", &a, &b, &c, &d, &tail) != 4 || a > 255 || b > 255 ||
        c > 255 || d > 255)
        return false;
    ip = a << 24 | b << 16 | c << 8 | d;
    return true;
}

bool parse_u32(const std::string& s, uint32_t& v) {
    // Without this test an empty string would pass as 0, because strtoull would leave end on the
    // terminator.
    if (s.empty())
        return false;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hexadecimal and, with a leading zero, octal: "010" gives 8. A
    // number too large even for 64 bits comes back as the largest value, so the range test below
    // refuses it too.
    unsigned long long x = std::strtoull(s.c_str(), &end, 0);
    if (*end || x > 0xffffffffull)
        return false;
    v = static_cast<uint32_t>(x);
    return true;
}

// The address is stored before the port is checked, so e may be half changed when this returns
// false. The port is required and may be 0.
bool parse_endpoint(const std::string& s, endpoint& e) {
    auto colon = s.rfind(':');
    uint32_t port;
    if (colon == std::string::npos || !parse_ip(s.substr(0, colon), e.ip) ||
        !parse_u32(s.substr(colon + 1), port) || port > 65535)
        return false;
    e.port = static_cast<uint16_t>(port);
    return true;
}

void usage() {
    std::fprintf(
        stderr,
        "usage: tervane-mediator [options]\n"
        "  --listen IP            address of every socket (default 127.0.0.1)\n"
        "  --port N               control protocol port (default 12975; 0 = any)\n"
        "  --udp-port N           echo/ping UDP port (default 0 = any)\n"
        "  --rtt-port N           TCP round-trip echo port (default 0 = any)\n"
        "  --ssl-port N           control protocol inside the secure channel (default 0 = any)\n"
        "  --key FILE             server private key record (default: a new 2048-bit key)\n"
        "  --save-key FILE        write the private key record\n"
        "  --write-key DIR        write DIR/tervane.key (public record, two-byte counts)\n"
        "                         (with no options but --key, --save-key and --write-key the\n"
        "                         files are written and the program ends without serving)\n"
        "  --accounts FILE        keep accounts in FILE across runs\n"
        "  --log FILE             debug log file (created)\n"
        "  --redirect IP:PORT     answer the next HELO with a redirect (repeatable)\n"
        "  --redirect-short IP:PORT  the same with a five-byte (malformed) address\n"
        "  --delay MS             answer the next HELO with code 236 and the delay\n"
        "  --helo-code N / --enrol-code N / --auth-code N / --disc-code N\n"
        "                         answer the next message of that kind with code N (repeatable)\n"
        "  --error-helo N         send error message 14 with code N instead of the next HELO "
        "answer\n"
        "  --refuse-psk           refuse every psk AUTH\n"
        "  --corrupt-sig N        damage the server signature of the next N logins\n"
        "  --drop-after-login N   close the next N links right after the SYNC answer\n"
        "  --secret TEXT          send SECRET with TEXT after each login\n"
        "  --secret-before-helo TEXT  send SECRET in clear before the HELO answer\n"
        "  --server-spi N         fixed server SPI (default random)\n"
        "  --probe                UDP echo probe and server ping after DISC\n"
        "  --sync-words A B       second and third word of the SYNC answer\n"
        "  --pair MODE            give online clients tunnels to each other: udp, udp-relay,\n"
        "                         tcp-relay (through the server's TCP relay) or tcp-direct\n"
        "  --auto-join NAME       make every client that comes online a member of network NAME\n"
        "                         (with --accounts: every account of the file is one already)\n"
        "  --relay-way N          the way value of relayed peer payloads (default 0)\n"
        "  --ready-file FILE      once listening, write the endpoints to FILE "
        "(\"tcp|udp|rtt|ssl|relay "
        "IP:PORT\")\n"
        "SIGUSR1 cuts every connection of the TCP relay.\n");
}

} // namespace

// Returns 0 after a normal end, after the help text and after a key-only run, 1 when the server or
// one of its files fails, and 2 for a bad option.
int main(int argc, char** argv) {
    mediator::options o;
    o.tcp.port = 12975;
    uint32_t listen_ip = 0x7f000001;
    std::string save_key, write_key, log_file, ready_file;
    knobs k;
    bool serves = false; // an option other than the key's: the program runs as a server
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Any other option makes this a serving run: "--key a --write-key d" stays key-only, while
        // "--port 0 --write-key d" writes the key and then serves. Option values are not seen
        // here, since next() steps over them.
        serves = serves || (a != "--key" && a != "--save-key" && a != "--write-key");
        // Takes the following argument as the option's value and moves i past it, so that the loop
        // does not read it as an option. It takes a value that begins with dashes as it stands,
        // and fails only at the end of argv.
        auto next = [&](std::string& out) {
            if (i + 1 >= argc)
                return false;
            out = argv[++i];
            return true;
        };
        std::string v, w;
        // Starts at 0 for each option, because some branches below use n even when its parse
        // failed; the check of ok then ends the program.
        uint32_t n = 0;
        endpoint e;
        bool ok = true;
        if (a == "--listen")
            ok = next(v) && parse_ip(v, listen_ip);
        else if (a == "--port" || a == "--udp-port" || a == "--rtt-port" || a == "--ssl-port") {
            // 65536 would become 0 in the 16-bit cast, which means "any port", so the range test
            // clears ok and the program ends before the wrapped number is used.
            ok = next(v) && parse_u32(v, n) && n <= 65535;
            (a == "--port"       ? o.tcp
             : a == "--udp-port" ? o.udp
             : a == "--ssl-port" ? o.ssl
                                 : o.rtt)
                .port = static_cast<uint16_t>(n);
        } else if (a == "--key")
            ok = next(o.key_file);
        else if (a == "--save-key")
            ok = next(save_key);
        else if (a == "--write-key")
            ok = next(write_key);
        else if (a == "--accounts")
            ok = next(o.accounts_file);
        else if (a == "--log")
            ok = next(log_file);
        else if (a == "--ready-file")
            ok = next(ready_file);
        else if (a == "--redirect" || a == "--redirect-short") {
            ok = next(v) && parse_endpoint(v, e);
            bytes d;
            put_u32(d, e.ip);
            put_u16(d, e.port);
            if (a == "--redirect-short")
                d.pop_back();
            // The redirect, delay, HELO code and HELO error flags share this one queue, so their
            // entries stand in command-line order. An endpoint that failed to parse is queued too,
            // but the check of ok ends the program before k is used.
            k.helo.push_back({4, d});
        } else if (a == "--delay") {
            ok = next(v) && parse_u32(v, n);
            bytes d;
            put_u32(d, n);
            k.helo.push_back({236, d});
        } else if (a == "--helo-code" || a == "--enrol-code" || a == "--auth-code" ||
                   a == "--disc-code" || a == "--error-helo") {
            ok = next(v) && parse_u32(v, n) && n <= 255;
            // The last field marks an answer that goes out as an error message. Such an entry
            // falls through the choice below to the HELO queue, next to the plain HELO codes.
            refusal r{static_cast<uint8_t>(n), {}, a == "--error-helo"};
            (a == "--enrol-code"  ? k.enrol
             : a == "--auth-code" ? k.auth
             : a == "--disc-code" ? k.disc
                                  : k.helo)
                .push_back(r);
        } else if (a == "--refuse-psk")
            k.refuse_psk = true;
        else if (a == "--corrupt-sig")
            ok = next(v) && parse_u32(v, k.corrupt_signatures);
        else if (a == "--drop-after-login")
            ok = next(v) && parse_u32(v, k.drop_after_login);
        else if (a == "--secret")
            ok = next(k.secret_after_login);
        else if (a == "--secret-before-helo")
            ok = next(k.secret_before_helo);
        else if (a == "--server-spi")
            ok = next(v) && parse_u32(v, k.server_spi);
        else if (a == "--probe")
            k.probe_after_disc = true;
        else if (a == "--sync-words")
            ok = next(v) && next(w) && parse_u32(v, k.sync_second_word) &&
                 parse_u32(w, k.sync_third_word);
        else if (a == "--pair") {
            ok = next(v) &&
                 (v == "udp" || v == "udp-relay" || v == "tcp-relay" || v == "tcp-direct");
            // An unknown mode also ends up as tcp_direct here, but ok is already false then and
            // the program stops.
            k.pairing = v == "udp"         ? pair_mode::udp
                        : v == "udp-relay" ? pair_mode::udp_relay
                        : v == "tcp-relay" ? pair_mode::tcp_relay
                                           : pair_mode::tcp_direct;
        } else if (a == "--auto-join")
            ok = next(k.auto_join) && !k.auto_join.empty();
        else if (a == "--relay-way")
            ok = next(v) && parse_u32(v, k.relay_way);
        else if (a == "--help" || a == "-h") {
            // Help acts as soon as it is reached: the options after it are not looked at, and
            // nothing has been opened or written yet.
            usage();
            return 0;
        } else
            ok = false;
        if (!ok) {
            // Parsing stops at the first failure, and the message names the option even when its
            // value was at fault.
            std::fprintf(stderr, "tervane-mediator: bad option %s\n", a.c_str());
            usage();
            return 2;
        }
    }
    // The log file is set before the mediator exists, so that lines from loading the key and
    // opening the sockets reach it. Append mode keeps what an earlier run wrote.
    if (!log_file.empty()) {
        std::ofstream(log_file, std::ios::app)
            .flush(); // the log appends only to a file that exists
        log_set_file(log_file);
    }
    // Done after the loop because --listen may stand anywhere among the options. The relay has no
    // port flag, so it gets only its address here.
    o.tcp.ip = o.udp.ip = o.rtt.ip = o.ssl.ip = o.relay.ip = listen_ip;
    mediator m;
    // Asked only for its key files, it makes (or loads) the key, writes them and ends, whether
    // or not its port is free.
    const bool key_only = !serves && (!write_key.empty() || !save_key.empty());
    // start runs prepare itself, so on either path the key exists by the time the files below are
    // written.
    if (key_only ? !m.prepare(o) : !m.start(o)) {
        std::fprintf(stderr, "tervane-mediator: cannot %s\n", key_only ? "make its key" : "start");
        return 1;
    }
    // Clients can already connect to the listening sockets, but they are accepted only inside
    // poll, which has not run yet. The knobs are therefore in place before the first client is
    // handled.
    m.with_knobs([&](knobs& dst) { dst = k; });
    if (!write_key.empty() && !m.write_key_file(write_key)) {
        std::fprintf(stderr, "tervane-mediator: cannot write %s/tervane.key\n", write_key.c_str());
        return 1;
    }
    if (!save_key.empty()) {
        bytes rec = m.private_key_record();
        // The file is opened first because the permission change needs a file to act on, and it is
        // still empty then. The record is written only if that change succeeded, and the flush
        // brings out a write error while it can still be reported.
        std::ofstream f(save_key, std::ios::binary | std::ios::trunc);
        // The private key is readable by its owner alone, from before it is written.
        std::error_code ec;
        std::filesystem::permissions(save_key, std::filesystem::perms::owner_read |
                                                   std::filesystem::perms::owner_write, ec);
        if (ec || !f.write(rec.data(), static_cast<std::streamsize>(rec.size())).flush()) {
            std::fprintf(stderr, "tervane-mediator: cannot write %s\n", save_key.c_str());
            return 1;
        }
    }
    if (key_only) {
        if (!write_key.empty())
            std::printf("%s/tervane.key written\n", write_key.c_str());
        if (!save_key.empty())
            std::printf("%s written (the private key: tervane-mediator --key %s serves with it)\n",
                        save_key.c_str(), save_key.c_str());
        return 0;
    }
    // These are the endpoints the sockets really got, so a port given as 0 shows here as the
    // number the system chose.
    std::string where = "tcp " + to_string(m.tcp_endpoint()) + "\nudp " +
                        to_string(m.udp_endpoint()) + "\nrtt " + to_string(m.rtt_endpoint()) +
                        "\nssl " + to_string(m.ssl_endpoint()) + "\nrelay " +
                        to_string(m.relay_endpoint()) + "\n";
    if (!ready_file.empty()) {
        // Written whole, then renamed: a reader never sees half of it.
        std::string tmp = ready_file + ".tmp";
        // The stream is a temporary that closes at the end of this statement, so the text is in
        // the file before the rename.
        std::ofstream(tmp, std::ios::trunc) << where;
        if (std::rename(tmp.c_str(), ready_file.c_str()) != 0) {
            std::fprintf(stderr, "tervane-mediator: cannot write %s\n", ready_file.c_str());
            return 1;
        }
    }
    std::signal(SIGINT, on_signal);
    std::signal(SIGTERM, on_signal);
    std::signal(SIGUSR1, on_kill_relay);
    std::fputs(where.c_str(), stdout);
    // Stdout may be a buffered pipe, and the loop below can run for a long time, so a reader would
    // otherwise wait for these lines.
    std::fflush(stdout);
    while (!g_quit) {
        // The limit of 200 ms bounds how long a signal that arrives just before the wait can go
        // unnoticed.
        m.poll(200);
        // Reading and clearing in one step means that a signal arriving later is kept for the next
        // round. Several signals within one round make one cut.
        if (g_kill_relay.exchange(false))
            m.kill_tcp_relay();
    }
    // No thread was started, so this only drops the links and sockets. The destructor calls stop
    // once more and finds nothing left to close.
    m.stop();
    return 0;
}
