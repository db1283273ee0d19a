// The relay program's command line, its source keys and the resolution of static files.
#include "server/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "server/static_files.h"
#include "tests/support/processes.h"

namespace rh::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Supplies a fixed default page directory, which the tests expect back as webDir when --web is not
// given.
CommandLine parse(const std::vector<std::string>& args) {
    return parseCommandLine(args, "/usr/share/remote-relay/web");
}

// Parses a minimal command line to pin the defaults, then one with nearly every flag, then the
// separate form that forgets a device. Changing a default in the options means changing the
// expectation here as well.
TEST(CommandLine, TakesTheListenAddressTlsFilesPageAndLimits) {
    const auto plain = parse({"--listen", "127.0.0.1:0"});
    // Fatal, since the lines below dereference the options.
    ASSERT_TRUE(plain.options) << plain.error;
    EXPECT_EQ(plain.options->address, "127.0.0.1");
    // Port 0 is accepted here, although an allowed origin with port 0 is not.
    EXPECT_EQ(plain.options->port, 0);
    EXPECT_EQ(plain.options->webDir, "/usr/share/remote-relay/web");
    EXPECT_FALSE(plain.options->certificateFile);
    EXPECT_EQ(plain.options->relay.pingInterval, 20s);
    EXPECT_EQ(plain.options->relay.backoff.allowedFailures, 5u);
    EXPECT_EQ(plain.options->relay.proofTimeout, 15s);
    EXPECT_EQ(plain.options->relay.hostsPerSource, 8u);
    EXPECT_EQ(plain.options->relay.ipv6PrefixBits, 56);
    EXPECT_EQ(plain.options->relay.backoff.maxRecords, 100000u);
    EXPECT_FALSE(plain.options->relay.stateDir);
    EXPECT_EQ(plain.options->relay.pinDays, std::chrono::days(180));
    EXPECT_TRUE(plain.options->allowedOrigins.empty());
    const auto& metricsFrom = plain.options->metricsFrom;
    // True if at least one of the networks contains the address, so an empty list reads as false.
    // The address must be a valid literal, because the parse result is dereferenced unchecked.
    auto reads = [&](const std::vector<Cidr>& networks, const char* address) {
        return std::any_of(networks.begin(), networks.end(),
                           [&](const Cidr& network) { return network.contains(*IpAddress::parse(address)); });
    };
    EXPECT_TRUE(reads(metricsFrom, "127.0.0.1"));
    EXPECT_TRUE(reads(metricsFrom, "127.9.8.7"));
    EXPECT_TRUE(reads(metricsFrom, "::1"));
    // An IPv4 address mapped into IPv6 is matched against the IPv4 networks, which matters for a
    // socket that reports its IPv4 peers in that form.
    EXPECT_TRUE(reads(metricsFrom, "::ffff:127.0.0.1"));
    EXPECT_FALSE(reads(metricsFrom, "10.1.2.3"));
    EXPECT_FALSE(reads(metricsFrom, "::2"));

    // Where a default is checked above, the value given here differs from it, so a flag that was
    // parsed but never stored would be noticed. The certificate and key are also needed for the
    // listen address: [::] is not loopback and would be refused without TLS or --insecure.
    const auto full = parse({"--listen",
                             "[::]:8443",
                             "--cert",
                             "c.pem",
                             "--key",
                             "k.pem",
                             "--web",
                             "/srv/page",
                             "--connections-per-minute",
                             "600",
                             "--connections-per-source",
                             "64",
                             "--max-connections",
                             "20000",
                             "--proof-failures",
                             "0",
                             "--lockout",
                             "30",
                             "--max-lockout",
                             "600",
                             "--controller-queue",
                             "1048576",
                             "--host-queue",
                             "65536",
                             "--ping-interval",
                             "5",
                             "--handshake-timeout",
                             "3",
                             "--challenge-timeout",
                             "40",
                             "--proof-timeout",
                             "20",
                             "--hosts-per-source",
                             "2",
                             "--ipv6-prefix",
                             "64",
                             "--max-lockout-records",
                             "500",
                             "--state-dir",
                             "/var/lib/remote-relay",
                             "--pin-days",
                             "30",
                             "--allowed-origin",
                             "HTTPS://Relay.Example.org:443",
                             "--allowed-origin",
                             "http://127.0.0.1:8080",
                             "--metrics-from",
                             "10.0.0.0/8",
                             "--metrics-from",
                             "fd00::/8",

                             "--trusted-proxy",
                             "10.0.0.0/8",
                             "--trusted-proxy",
                             "2001:db8::1",
                             "--proxy-protocol"});
    ASSERT_TRUE(full.options) << full.error;
    // Refers into full, which lives until the end of the test, so the later checks may go on using
    // it.
    const auto& o = *full.options;
    // The brackets only separate the address from the port on the command line and are not stored.
    EXPECT_EQ(o.address, "::");
    EXPECT_EQ(o.port, 8443);
    // The test creates neither c.pem nor k.pem; it expects the names to be carried over as
    // written.
    EXPECT_EQ(o.certificateFile, "c.pem");
    EXPECT_EQ(o.keyFile, "k.pem");
    EXPECT_EQ(o.webDir, "/srv/page");
    EXPECT_EQ(o.relay.sources.attemptsPerMinute, 600u);
    EXPECT_EQ(o.relay.sources.openPerSource, 64u);
    EXPECT_EQ(o.relay.sources.openTotal, 20000u);
    // Zero is a valid count here, unlike for --ping-interval or --hosts-per-source, where the
    // smallest value is 1.
    EXPECT_EQ(o.relay.backoff.allowedFailures, 0u);
    // The bare numbers on the command line are seconds: 30 is the first lockout and 600 the
    // longest. The longest may not be below the first.
    EXPECT_EQ(o.relay.backoff.first, 30s);
    EXPECT_EQ(o.relay.backoff.longest, 600s);
    EXPECT_EQ(o.relay.controllerQueueLimit, 1048576u);
    EXPECT_EQ(o.relay.hostQueueLimit, 65536u);
    EXPECT_EQ(o.relay.pingInterval, 5s);
    EXPECT_EQ(o.relay.handshakeTimeout, 3s);
    EXPECT_EQ(o.relay.challengeTimeout, 40s);
    EXPECT_EQ(o.relay.proofTimeout, 20s);
    EXPECT_EQ(o.relay.hostsPerSource, 2u);
    EXPECT_EQ(o.relay.ipv6PrefixBits, 64);
    EXPECT_EQ(o.relay.backoff.maxRecords, 500u);
    EXPECT_EQ(o.relay.stateDir, "/var/lib/remote-relay");
    EXPECT_EQ(o.relay.pinDays, std::chrono::days(30));

    // Forgetting a device is an outcome of its own: it needs no --listen, fills forget and leaves
    // options empty, so a caller has to look at both.
    const auto forget = parse({"--forget-device", "4175583573", "--state-dir", "/var/lib/remote-relay"});
    EXPECT_FALSE(forget.options);
    ASSERT_TRUE(forget.forget) << forget.error;
    EXPECT_EQ(forget.forget->deviceId, "4175583573");
    EXPECT_EQ(forget.forget->stateDir, "/var/lib/remote-relay");
    EXPECT_EQ(o.allowedOrigins,
              (std::vector<std::string>{"https://relay.example.org", "http://127.0.0.1:8080"}));
    EXPECT_TRUE(reads(o.metricsFrom, "10.1.2.3"));
    // fd12::1 lies in fd00::/8 because only the first eight bits, fd, are compared.
    EXPECT_TRUE(reads(o.metricsFrom, "fd12::1"));
    EXPECT_FALSE(reads(o.metricsFrom, "127.0.0.1")) << "the networks given replace the loopback";
    ASSERT_EQ(o.trustedProxies.size(), 2u);
    EXPECT_EQ(o.trustedProxies[0].text(), "10.0.0.0/8");
    // An address without a prefix length becomes a network of that single address, hence the 128
    // bits.
    EXPECT_EQ(o.trustedProxies[1].text(), "2001:db8::1/128");
    EXPECT_TRUE(o.proxyProtocol);
    EXPECT_TRUE(plain.options->trustedProxies.empty());
    EXPECT_FALSE(plain.options->proxyProtocol);

    // The same address without --insecure is refused in the table of bad arguments below.
    EXPECT_TRUE(parse({"--listen", "0.0.0.0:80", "--insecure"}).options);
    EXPECT_TRUE(parse({"--listen", "127.8.9.10:80"}).options);
    EXPECT_TRUE(parse({"--listen", "[::1]:80"}).options);
    EXPECT_TRUE(parse({"--help"}).help);
    // Help is given even after an argument that would be an error by itself.
    EXPECT_TRUE(parse({"--listen", "bad", "--help"}).help);
}

// Several rows sit right at a limit: 47 and 129 are the nearest values outside the 48 to 128
// allowed for --ipv6-prefix, 65536 is one above the highest port, and 417558357 has nine digits
// instead of ten.
TEST(CommandLine, BadArgumentsGiveOneLineReasons) {
    struct Case {
        std::vector<std::string> args;
        // The beginning of the expected message; a row may stop early where the rest of the
        // wording does not matter.
        std::string error;
    };
    const Case cases[] = {
        {{}, "--listen ADDRESS:PORT is required"},
        {{"--listen"}, "--listen needs a value"},
        {{"--listen", "localhost:80"}, "--listen wants ADDRESS:PORT"},
        {{"--listen", "127.0.0.1"}, "--listen wants ADDRESS:PORT"},
        {{"--listen", "127.0.0.1:65536"}, "--listen wants ADDRESS:PORT"},
        {{"--listen", "::1:80"}, "--listen wants ADDRESS:PORT"},
        {{"--listen", "0.0.0.0:80"},
         "refusing plain http and ws on 0.0.0.0, which is not a loopback address"},
        {{"--listen", "[::]:80"}, "refusing plain http and ws on ::, which is not a loopback address"},
        {{"--listen", "127.0.0.1:80", "--cert", "c.pem"}, "--cert and --key go together"},
        {{"--listen", "127.0.0.1:80", "--ping-interval", "0"}, "--ping-interval wants a whole number from 1"},
        {{"--listen", "127.0.0.1:80", "--host-queue", "-1"}, "--host-queue wants a whole number"},
        {{"--listen", "127.0.0.1:80", "--lockout", "100", "--max-lockout", "50"},
         "--max-lockout must not be"},
        {{"--listen", "127.0.0.1:80", "--verbose"}, "unknown argument --verbose"},
        {{"--listen", "127.0.0.1:80", "--ipv6-prefix", "47"}, "--ipv6-prefix wants a whole number from 48 to 128"},
        {{"--listen", "127.0.0.1:80", "--ipv6-prefix", "129"}, "--ipv6-prefix wants a whole number from 48 to 128"},
        {{"--listen", "127.0.0.1:80", "--hosts-per-source", "0"}, "--hosts-per-source wants a whole number from 1"},
        {{"--listen", "127.0.0.1:80", "--state-dir", ""}, "--state-dir wants a directory"},
        {{"--forget-device", "4175583573"}, "--forget-device needs --state-dir"},
        {{"--forget-device", "417558357", "--state-dir", "/tmp/x"}, "--forget-device wants a device ID of 10 digits"},
        {{"--listen", "127.0.0.1:80", "--allowed-origin", "relay.example.org"},
         "--allowed-origin wants an origin such as https://relay.example.org, not relay.example.org"},
        {{"--listen", "127.0.0.1:80", "--allowed-origin", "https://relay.example.org/"},
         "--allowed-origin wants"},
        {{"--listen", "127.0.0.1:80", "--allowed-origin"}, "--allowed-origin needs a value"},
        {{"--listen", "127.0.0.1:80", "--metrics-from", "10.0.0.0/33"},
         "--metrics-from wants a network such as 10.0.0.0/8 or ::1, not 10.0.0.0/33"},
        {{"--listen", "127.0.0.1:80", "--metrics-from", "localhost"}, "--metrics-from wants a network"},
        {{"--listen", "127.0.0.1:80", "--trusted-proxy", "proxy.example"},
         "--trusted-proxy wants an address or ADDRESS/BITS"},
        {{"--listen", "127.0.0.1:80", "--trusted-proxy", "10.0.0.0/33"}, "--trusted-proxy wants an address"},
        {{"--listen", "127.0.0.1:80", "--proxy-protocol"}, "--proxy-protocol needs --trusted-proxy"},
    };
    for (const auto& c : cases) {
        const auto result = parse(c.args);
        // A failed parse must leave all three outcomes unset, or a caller that tests one of them
        // before the error would act on bad arguments.
        EXPECT_FALSE(result.options);
        EXPECT_FALSE(result.forget);
        EXPECT_FALSE(result.help);
        // Searching backwards from position 0 can match only at the very start, so this is a
        // prefix test: "--max-lockout must not be" passes whatever follows it, but not if other
        // text comes before.
        EXPECT_EQ(result.error.rfind(c.error, 0), 0u) << result.error;
        EXPECT_EQ(result.error.find('\n'), std::string::npos);
    }
}

// Builds a small web root inside a temporary directory, with further files next to the root. The
// files that must not be served really exist, so a refusal shows that the path was rejected and
// not merely that nothing was found.
class StaticFilesTest : public ::testing::Test {
protected:
    StaticFilesTest() {
        // Creates the root along with the subdirectory. The directories have to come before the
        // files, since opening an output stream does not create missing parents.
        fs::create_directories(root() / "js");
        fs::create_directories(root() / ".git");
        fs::create_directories(dir.path() / "outside");
        write(root() / "index.html");
        write(root() / "js" / "app.js");
        write(root() / "js" / "index.html");
        write(root() / "a b.css");
        write(root() / ".git" / "config");
        write(dir.path() / "outside" / "secret.txt");
        // The name starts with the root's own name, "web". A check that compared paths as plain
        // text without regard to the separator would take this file to be inside the root.
        write(dir.path() / "web-private.txt");
        // The link lies inside the root but its target does not, so the path must be judged after
        // links are resolved. The next link does the same with a whole directory in the middle of
        // the path.
        fs::create_symlink(dir.path() / "outside" / "secret.txt", root() / "escape.txt");
        fs::create_symlink(dir.path() / "outside", root() / "escape-dir");
        // The counterpart: a link whose target stays inside the root is followed, and the result
        // is the target's path, js/app.js.
        fs::create_symlink(root() / "js" / "app.js", root() / "alias.js");
    }
    fs::path root() const { return dir.path() / "web"; }
    // Stores the file's own name as its content. The stream is a temporary, so the file is written
    // and closed by the end of the statement.
    static void write(const fs::path& file) { std::ofstream(file) << file.filename().string(); }

    // Members are initialised before the constructor's body runs, so root() can already be used
    // there.
    test::TempDir dir;
};

TEST_F(StaticFilesTest, ResolvesOnlyRegularFilesInsideTheRoot) {
    // The resolver returns paths with links resolved. If the temporary directory is itself reached
    // through a link, comparing with the plain root would fail, so the expected paths start from
    // the canonical one.
    const fs::path base = fs::canonical(root());
    struct Case {
        const char* target;
        std::optional<fs::path> file;
    };
    // Query and fragment are cut off, repeated slashes collapse, and a directory yields its
    // index.html. Escapes are decoded before the path is judged: "/%6As/app.js" becomes
    // "/js/app.js", and "%2e%2e%2f" becomes "../" and is refused. Parent steps are refused even
    // where the result would stay inside, as in "/js/../index.html". Also refused are the .git
    // directory, an encoded null byte, a broken escape and a target without a leading slash.
    const Case cases[] = {
        {"/", base / "index.html"},
        {"/index.html?v=3#top", base / "index.html"},
        {"/js/app.js", base / "js" / "app.js"},
        {"//js///app.js", base / "js" / "app.js"},
        {"/js", base / "js" / "index.html"},
        {"/js/", base / "js" / "index.html"},
        {"/a%20b.css", base / "a b.css"},
        {"/%6As/app.js", base / "js" / "app.js"},
        {"/alias.js", base / "js" / "app.js"},
        {"/missing.html", std::nullopt},
        {"/../web-private.txt", std::nullopt},
        {"/js/../index.html", std::nullopt},
        {"/%2e%2e/web-private.txt", std::nullopt},
        {"/js/%2e%2e%2findex.html", std::nullopt},
        {"/.git/config", std::nullopt},
        {"/escape.txt", std::nullopt},
        {"/escape-dir/secret.txt", std::nullopt},
        {"/index.html%00.js", std::nullopt},
        {"/bad%zz", std::nullopt},
        {"/bad%2", std::nullopt},
        {"index.html", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(resolveStaticFile(root(), c.target), c.file) << c.target;
    // A root that does not exist gives no file rather than an exception.
    EXPECT_EQ(resolveStaticFile(dir.path() / "absent", "/"), std::nullopt);
}

// Text types carry the charset with them, the others do not.
TEST(ContentType, ByExtensionIgnoringCase) {
    EXPECT_EQ(contentType("index.html"), "text/html; charset=utf-8");
    EXPECT_EQ(contentType("APP.JS"), "text/javascript; charset=utf-8");
    EXPECT_EQ(contentType("m.mjs"), "text/javascript; charset=utf-8");
    EXPECT_EQ(contentType("s.css"), "text/css; charset=utf-8");
    EXPECT_EQ(contentType("i.svg"), "image/svg+xml");
    EXPECT_EQ(contentType("i.png"), "image/png");
    EXPECT_EQ(contentType("w.wasm"), "application/wasm");
    EXPECT_EQ(contentType("f.woff2"), "font/woff2");
    EXPECT_EQ(contentType("manifest.webmanifest"), "application/manifest+json");
    // A name without an extension gets the same general binary type as one whose extension is not
    // known.
    EXPECT_EQ(contentType("README"), "application/octet-stream");
    EXPECT_EQ(contentType("x.exe"), "application/octet-stream");
}

}  // namespace
}  // namespace rh::server
