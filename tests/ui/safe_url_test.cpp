// Links open only web addresses: a text from a server or a peer can never run a local program.
#include "ui/safe_url.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

// Each text runs through open_link with an opener that only records, so no program starts during
// the test.
TEST(safe_url, only_http_and_https_addresses_with_a_host_are_opened) {
    struct row {
        const char* text;
        bool opened;
    } rows[] = {
        {"http://example.org", true},
        {"https://example.org/a/b?c=d#e", true},
        {"HTTPS://EXAMPLE.ORG/", true},
        {"  http://example.org/padded  ", true},
        {"http://user@example.org:8080/", true},
        {"file:///etc/passwd", false},
        {"/usr/bin/xterm", false},
        {"xterm", false},
        {"mailto:someone@example.org", false},
        {"javascript:alert(1)", false},
        {"ftp://example.org/file", false},
        {"smb://server/share", false},
        {"http://", false},
        {"http:/no-host", false},
        {"https:///path-only", false},
        {"", false},
        {"http://example.org/\nfile:///etc/passwd", false},
        {"www.example.org", false}, // no scheme: not an address we open
    };
    for (const row& r : rows) {
        std::vector<QUrl> handed;
        // The opener returns true, so a false result here means that open_link itself turned the
        // text down.
        const bool ok = open_link(QString::fromUtf8(r.text), [&](const QUrl& u) {
            handed.push_back(u);
            return true;
        });
        EXPECT_EQ(ok, r.opened) << r.text;
        // The result alone is not enough: a refused text must not reach the opener at all, and an
        // accepted one must reach it exactly once.
        EXPECT_EQ(handed.size(), r.opened ? 1u : 0u) << r.text;
        if (r.opened && !handed.empty()) {
            // Four letters match both http and https. The upper-case row passes because QUrl gives
            // the scheme in lower case.
            EXPECT_EQ(handed[0].scheme().left(4), QStringLiteral("http")) << r.text;
        }
    }
}

// The address is a good one, so the false must come from the opener.
TEST(safe_url, an_opener_that_fails_is_reported) {
    EXPECT_FALSE(
        open_link(QStringLiteral("https://example.org"), [](const QUrl&) { return false; }));
}

} // namespace
} // namespace tv
