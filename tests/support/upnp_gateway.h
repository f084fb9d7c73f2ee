// A scripted Internet gateway on loopback for UPnP tests: answers searches on a real UDP socket
// and serves the device description and SOAP control over real TCP, on its own thread.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "foundation/fd.h"
#include "tests/support/sockets.h"
#include "tests/support/udp_probe.h"

namespace tv::test {

inline const std::string silent = "<silent>"; // a reply that never comes
inline const std::string hang_up = "<close>"; // the connection is closed without a reply

inline std::string http_ok(const std::string& body, const std::string& status = "200 OK") {
    return "HTTP/1.1 " + status +
           "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

inline std::string upnp_description_xml(const std::string& control, const std::string& extra = "") {
    return "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">" + extra +
           "<device><serviceList><service><serviceType>urn:schemas-upnp-org:service:"
           "WANCommonInterfaceConfig:1</serviceType><controlURL>/ctl/CmnIfCfg</controlURL>"
           "</service><service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1"
           "</serviceType><controlURL>" +
           control + "</controlURL></service></serviceList></device></root>";
}

inline std::string between(const std::string& s, const std::string& open,
                           const std::string& close) {
    size_t a = s.find(open);
    if (a == std::string::npos)
        return {};
    a += open.size();
    size_t b = s.find(close, a);
    return b == std::string::npos ? std::string() : s.substr(a, b - a);
}

// A gateway on its own thread: answers searches on a UDP port and serves one HTTP request per
// connection through `respond`. What it saw is read under its lock.
class fake_gateway {
public:
    fake_gateway() {
        auto socks = test::udp_receivers(1, m_ssdp_port);
        if (!socks.empty())
            m_udp = std::move(socks[0]);
        m_listener = test::tcp_listener(m_http_port);
        respond = [this](const std::string& req) { return default_reply(req); };
    }
    ~fake_gateway() { stop(); }
    void start() {
        m_thread = std::thread([this] {
            while (!m_stop) {
                {
                    std::lock_guard<std::mutex> g(m_mu);
                    pump();
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    void stop() {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    // Closes the HTTP listener: connections are refused from now on.
    void stop_listening() {
        std::lock_guard<std::mutex> g(m_mu);
        m_listener.reset();
    }
    bool ok() const { return bool(m_udp) && bool(m_listener); }
    uint16_t ssdp_port() const { return m_ssdp_port; }
    uint16_t http_port() const { return m_http_port; }
    std::string location(const std::string& host = "127.0.0.1") const {
        return "http://" + host + ":" + std::to_string(m_http_port) + "/rootDesc.xml";
    }
    std::string answer(const std::string& loc, const std::string& cache = "max-age=120") const {
        return "HTTP/1.1 200 OK\r\n" + (cache.empty() ? "" : "CACHE-CONTROL: " + cache + "\r\n") +
               "ST: urn:schemas-upnp-org:service:WANIPConnection:1\r\nUSN: uuid:gw\r\n"
               "LOCATION: " +
               loc + "\r\nSERVER: test/1 UPnP/1.1 gw/1\r\n\r\n";
    }

    // Set before start or under lock().
    std::vector<std::string> ssdp_replies; // sent, in order, to every search
    bool answer_from_location = true;      // each from the loopback address its location names
    std::function<std::string(const std::string&)> respond;
    std::string desc_reply;

    std::unique_lock<std::mutex> lock() { return std::unique_lock<std::mutex>(m_mu); }
    // Seen (read under lock()). The actions are in the order the client opened their
    // connections: requests sent side by side may arrive in either order, the connections do not.
    std::vector<std::string> searches, requests, actions;

    std::string default_reply(const std::string& req) {
        if (req.rfind("GET ", 0) == 0)
            return desc_reply.empty() ? http_ok(upnp_description_xml("/ctl/IPConn")) : desc_reply;
        const bool add = req.find("#AddPortMapping\"") != std::string::npos;
        const auto at = std::upper_bound(m_action_conn.begin(), m_action_conn.end(), m_serving);
        actions.insert(actions.begin() + (at - m_action_conn.begin()),
                       std::string(add ? "add " : "del ") +
                           between(req, "<NewProtocol>", "</NewProtocol>") + " " +
                           between(req, "<NewExternalPort>", "</NewExternalPort>"));
        m_action_conn.insert(at, m_serving);
        return http_ok("<s:Envelope><s:Body/></s:Envelope>");
    }

private:
    struct conn {
        unique_fd fd;
        std::string in;
        uint64_t number = 0; // in the order accepted
    };
    void pump() {
        for (auto& d : test::udp_receive_all(m_udp.get())) {
            searches.push_back(d.data);
            for (const auto& r : ssdp_replies) {
                // A device answers from the address its description is on, unless told not to.
                const std::string host = between(r, "LOCATION: http://", ":");
                if (answer_from_location && !host.empty() && host != "127.0.0.1")
                    test::udp_send_local_from(host, d.from_port, r);
                else
                    test::udp_send_local(m_udp.get(), d.from_port, r);
            }
        }
        while (m_listener)
            if (unique_fd c = test::accept_one(m_listener.get()))
                m_conns.push_back({std::move(c), {}, m_accepted++});
            else
                break;
        for (auto& c : m_conns) {
            if (!c.fd)
                continue;
            c.in += test::read_some(c.fd.get());
            const size_t end = c.in.find("\r\n\r\n");
            if (end == std::string::npos)
                continue;
            size_t want = 0;
            const std::string len = between(c.in, "Content-Length: ", "\r\n");
            if (!len.empty())
                want = std::stoul(len);
            if (c.in.size() < end + 4 + want)
                continue;
            requests.push_back(c.in);
            m_serving = c.number;
            const std::string reply = respond(c.in);
            c.in.clear();
            if (reply == silent)
                continue;
            if (reply != hang_up)
                test::send_all(c.fd.get(), reply);
            c.fd.reset();
        }
    }

    unique_fd m_udp, m_listener;
    uint16_t m_ssdp_port = 0, m_http_port = 0;
    std::vector<conn> m_conns;
    uint64_t m_accepted = 0, m_serving = 0;
    std::vector<uint64_t> m_action_conn; // the connection of each action
    std::mutex m_mu;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace tv::test
