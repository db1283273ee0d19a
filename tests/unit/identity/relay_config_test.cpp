/*
 * Checks how the text of relay.conf becomes a relay endpoint, an error with its line and reason,
 * or neither when no relay is named. The parser gets the text and a function that reads the CA
 * file, so the tests run it on fake files; readRelayConfig() adds the fixed path and the outcomes
 * of reading it. The endpoint that comes out is then used to derive the address of the controller
 * page.
 */
#include <gtest/gtest.h>

#include <map>

#include "identity/relay_config.h"
#include "tests/support/fake_platform.h"
#include "tests/support/owner_text.h"
#include "tests/support/self_signed.h"

namespace rh::test {
namespace {

// The files a relay.conf may name: a CA in PEM form, one that is not PEM, one that cannot be read.
class CaFiles {
public:
    // The certificate is made once and kept in ca_, so a test can compare what the parser returns
    // with the very text it was given. Of the two unusable files, one has no PEM markers and the
    // other has them around something that is no certificate.
    CaFiles() : ca_(makeSelfSignedCertificate({"ca.test"}).certificatePEM) {
        files.put("/etc/ssl/private-ca.pem", ca_);
        files.put("/etc/ssl/not-pem.pem", "just some text\n");
        files.put("/etc/ssl/broken.pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n");
        // A failed read carries the system's reason, which the parser repeats. A path that was not
        // put here, such as /etc/ssl/none.pem, is reported as missing instead.
        files.files["/etc/ssl/locked.pem"] = {FileRead::Outcome::failed, {}, "Permission denied"};
    }
    // Passes the fake's read() as the parser's way to the CA file, so no file of the machine
    // running the test is touched.
    RelayConfig parse(std::string_view text) {
        return parseRelayConfig(text, [this](const std::string& path) { return files.read(path); });
    }
    const std::string& ca() const { return ca_; }
    FakeSystemFiles files;

private:
    std::string ca_;
};

TEST(RelayConfig, NamesTheRelayOrTheLineThatCannotBeUsed) {
    struct Case {
        const char* what;
        std::string text;
        std::optional<std::string> url;  // the relay named, when the file is usable
        RelayConfigError error;          // line 0: none
    };
    const Case cases[] = {
        {"empty", "", std::nullopt, {}},
        {"only comments and blanks", "# url = wss://relay.example.org/browser/v2/socket\n\n   \n\t# ca-file = /x\n",
         std::nullopt, {}},
        {"url", "url = wss://relay.example.org/browser/v2/socket\n", "wss://relay.example.org/browser/v2/socket", {}},
        {"any port, no spaces, CRLF", "# relay\r\nurl=wss://relay.example.org:8443/browser/v2/socket\r\n",
         "wss://relay.example.org:8443/browser/v2/socket", {}},
        {"an address", "url = wss://127.0.0.1:9443/browser/v2/socket", "wss://127.0.0.1:9443/browser/v2/socket", {}},
        {"plain on this machine", "url = ws://127.0.0.1:8780/browser/v2/socket", "ws://127.0.0.1:8780/browser/v2/socket",
         {}},
        {"with a CA file", "url = wss://relay.example.org/browser/v2/socket\nca-file = /etc/ssl/private-ca.pem\n",
         "wss://relay.example.org/browser/v2/socket", {}},

        {"unknown key", "url = wss://relay.example.org/browser/v2/socket\n\nport = 443\n", std::nullopt,
         {3, format(Text::relayConfigUnknownKey, {"port"})}},
        {"missing =", "# relay\nurl wss://relay.example.org/browser/v2/socket\n", std::nullopt,
         {2, T(Text::relayConfigNoEquals)}},
        {"duplicate key",
         "url = wss://a.example.org/browser/v2/socket\nurl = wss://b.example.org/browser/v2/socket\n", std::nullopt,
         {2, format(Text::relayConfigDuplicate, {"url"})}},
        {"empty value", "url =\n", std::nullopt, {1, format(Text::relayConfigEmptyValue, {"url"})}},
        {"plain to a public address", "url = ws://relay.example.org:80/browser/v2/socket", std::nullopt,
         {1, T(Text::relayConfigPlainNotLocal)}},
        {"plain to another loopback name", "url = ws://localhost:8780/browser/v2/socket", std::nullopt,
         {1, T(Text::relayConfigPlainNotLocal)}},
        {"https", "url = https://relay.example.org/browser/v2/socket", std::nullopt, {1, T(Text::relayConfigScheme)}},
        {"not a URL", "url = relay.example.org", std::nullopt, {1, T(Text::relayConfigBadUrl)}},
        {"bad host", "url = wss://relay_example!.org/browser/v2/socket", std::nullopt, {1, T(Text::relayConfigBadHost)}},
        {"empty label", "url = wss://relay..example.org/browser/v2/socket", std::nullopt,
         {1, T(Text::relayConfigBadHost)}},
        {"port out of range", "url = wss://relay.example.org:70000/browser/v2/socket", std::nullopt,
         {1, T(Text::relayConfigBadPort)}},
        {"other path", "url = wss://relay.example.org/socket", std::nullopt, {1, T(Text::relayConfigBadPath)}},
        {"user name", "url = wss://me@relay.example.org/browser/v2/socket", std::nullopt,
         {1, T(Text::relayConfigBadPath)}},
        {"CA file missing", "url = wss://relay.example.org/browser/v2/socket\nca-file = /etc/ssl/none.pem", std::nullopt,
         {2, format(Text::relayConfigCaMissing, {"/etc/ssl/none.pem"})}},
        {"CA file unreadable", "url = wss://relay.example.org/browser/v2/socket\nca-file = /etc/ssl/locked.pem",
         std::nullopt, {2, format(Text::relayConfigCaUnreadable, {"/etc/ssl/locked.pem", "Permission denied"})}},
        {"CA file not PEM", "url = wss://relay.example.org/browser/v2/socket\nca-file = /etc/ssl/not-pem.pem",
         std::nullopt, {2, format(Text::relayConfigCaNotPem, {"/etc/ssl/not-pem.pem"})}},
        {"CA file with a damaged certificate",
         "url = wss://relay.example.org/browser/v2/socket\nca-file = /etc/ssl/broken.pem", std::nullopt,
         {2, format(Text::relayConfigCaNotPem, {"/etc/ssl/broken.pem"})}},
        {"CA file relative", "url = wss://relay.example.org/browser/v2/socket\nca-file = ca.pem", std::nullopt,
         {2, T(Text::relayConfigCaRelative)}},
        {"CA file without a relay", "# url = \nca-file = /etc/ssl/private-ca.pem\n", std::nullopt,
         {2, T(Text::relayConfigCaWithoutUrl)}},
    };
    // One set of files serves all cases, as parsing only reads them and the certificate need not
    // be made again.
    CaFiles files;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const RelayConfig config = files.parse(c.text);
        if (c.error.line == 0) {
            // The message after << is evaluated only when the assertion fails, that is, when there
            // is an error to dereference.
            ASSERT_FALSE(config.error) << config.error->line << ": " << config.error->reason;
            // Has to stop the test on a mismatch, because the relay is dereferenced next.
            ASSERT_EQ(config.relay.has_value(), c.url.has_value());
            if (c.url) {
                EXPECT_EQ(config.relay->text, *c.url);
            }
        } else {
            EXPECT_FALSE(config.relay);
            ASSERT_TRUE(config.error);
            EXPECT_EQ(*config.error, c.error);
        }
    }
}

TEST(RelayConfig, KeepsTheEndpointAndTheTrustedCertificates) {
    CaFiles files;
    const RelayConfig config =
        files.parse("url = wss://relay.example.org:8443/browser/v2/socket\nca-file = /etc/ssl/private-ca.pem\n");
    ASSERT_TRUE(config.relay);
    EXPECT_EQ(config.relay->scheme, "wss");
    EXPECT_EQ(config.relay->host, "relay.example.org");
    EXPECT_EQ(config.relay->port, 8443);
    EXPECT_EQ(config.relay->path, "/browser/v2/socket");
    // The endpoint holds the contents of the CA file, not its path, so the file need not be read
    // again to connect.
    EXPECT_EQ(config.relay->trustedCertificates, files.ca());

    const RelayConfig plain = files.parse("url = wss://relay.example.org/browser/v2/socket");
    ASSERT_TRUE(plain.relay);
    // The URL names no port, so the default for wss applies.
    EXPECT_EQ(plain.relay->port, 443);
    EXPECT_EQ(plain.relay->trustedCertificates, "");
}

TEST(RelayConfig, ReadsTheFixedPathAndTellsAFileThatCannotBeRead) {
    FakeSystemFiles files;
    // A missing file is an ordinary state, neither a relay nor an error, unlike the failed read
    // further down.
    EXPECT_FALSE(readRelayConfig(files).relay) << "no file: no relay named";
    EXPECT_FALSE(readRelayConfig(files).error);

    files.put(relayConfigPath, "url = wss://relay.example.org/browser/v2/socket\n");
    EXPECT_EQ(readRelayConfig(files).relay->text, "wss://relay.example.org/browser/v2/socket");

    // Replaces the usable file put above, so the relay read a moment ago must not be returned
    // again.
    files.files[relayConfigPath] = {FileRead::Outcome::failed, {}, "Permission denied"};
    const RelayConfig unreadable = readRelayConfig(files);
    ASSERT_TRUE(unreadable.error);
    // A file that cannot be read has no line to blame, so describe() uses a text with just the
    // path and the reason.
    EXPECT_EQ(describe(*unreadable.error), format(Text::relayConfigUnreadable, {relayConfigPath, "Permission denied"}));
    // An error on a line is described with path, line and reason. The path is written out here,
    // which ties the test to the real location and not just to the constant.
    EXPECT_EQ(describe({3, "x"}), format(Text::relayConfigLine, {"/etc/remote-host/relay.conf", "3", "x"}));
}

TEST(RelayConfig, TheControllerPageIsOnTheRelaysHostAndPort) {
    struct Case {
        std::string url;
        std::string page;
    };
    const Case cases[] = {
        {"wss://relay.example.org/browser/v2/socket", "https://relay.example.org/?device=1234567890"},
        {"wss://relay.example.org:8443/browser/v2/socket", "https://relay.example.org:8443/?device=1234567890"},
        {"wss://[::1]:9443/browser/v2/socket", "https://[::1]:9443/?device=1234567890"},
        {"ws://127.0.0.1:8780/browser/v2/socket", "http://127.0.0.1:8780/?device=1234567890"},
    };
    CaFiles files;
    for (const auto& c : cases) {
        const RelayConfig config = files.parse("url = " + c.url);
        ASSERT_TRUE(config.relay) << c.url;
        EXPECT_EQ(controllerPage(*config.relay, "1234567890"), c.page);
    }
    // With no device id the whole query is left out, not just its value. The loop above has
    // already shown that this URL parses, so the relay is dereferenced without a check.
    EXPECT_EQ(controllerPage(*files.parse("url = wss://relay.example.org/browser/v2/socket").relay, ""),
              "https://relay.example.org/");
}

}  // namespace
}  // namespace rh::test
