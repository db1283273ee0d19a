// The host program takes its relay from /etc/remote-host/relay.conf, which nothing but the file
// system can change: each case runs the program in a mount namespace of its own where a test
// directory stands in for /etc/remote-host.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "identity/relay_config.h"
#include "identity/security_tools.h"
#include "tests/support/desktop_session.h"
#include "tests/support/owner_text.h"
#include "tests/support/processes.h"
#include "tests/support/self_signed.h"
#include "tests/support/test_relay.h"

namespace rh::test {
namespace {

namespace fs = std::filesystem;

// A file that is missing or cannot be read gives an empty string, so a log that has not been
// written yet simply contains nothing.
std::string fileText(const fs::path& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// remote-relay over TLS on a free port of 127.0.0.1 with the given certificate; its log in a file.
class TlsRelay {
public:
    explicit TlsRelay(const SelfSignedCertificate& certificate) {
        std::ofstream(dir_.path() / "cert.pem") << certificate.certificatePEM;
        std::ofstream(dir_.path() / "key.pem") << certificate.keyPEM;
        fs::create_directories(dir_.path() / "web");
        std::ofstream(dir_.path() / "web/index.html") << "<!doctype html><title>controller</title>\n";
        const std::string command = "exec '" RH_RELAY_BINARY "' --listen 127.0.0.1:0 --web '" +
                                    (dir_.path() / "web").string() + "' --cert '" + (dir_.path() / "cert.pem").string() +
                                    "' --key '" + (dir_.path() / "key.pem").string() + "' 2>'" + log_().string() + "'";
        ChildProcess::Options options;
        options.captureStdout = true;
        process_.emplace(std::vector<std::string>{"sh", "-c", command}, options);
        const auto line = process_->readLine(30);
        std::smatch match;
        static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+) \\(tls\\)");
        if (!line || !std::regex_match(*line, match, listening)) throw std::runtime_error("remote-relay did not start");
        port_ = std::stoi(match[1]);
    }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/browser/v2/socket"; }
    std::string log() const { return fileText(log_()); }

private:
    fs::path log_() const { return dir_.path() / "relay.log"; }
    // Declared before the process and therefore destroyed after it, so the files the relay was
    // given outlast the process object.
    TempDir dir_;
    std::optional<ChildProcess> process_;
    int port_ = 0;
};

// The host program (password stored, service on) seeing a test directory as /etc/remote-host,
// holding `relayConf` and `caPEM` (as relay-ca.pem). Where /etc/remote-host exists the directory
// is bound over it; where it does not, an overlay of /etc adds it. Only the namespace sees either.
class NamespacedHost {
public:
    // Both files are written before the child starts, since the script binds or copies the
    // directory as it finds it.
    NamespacedHost(const DesktopSession& session, const std::string& relayConf, const std::string& caPEM) {
        const std::string d = dir_.path().string();
        fs::create_directories(dir_.path() / "etc/remote-host");
        std::ofstream(dir_.path() / "etc/remote-host/relay.conf") << relayConf;
        std::ofstream(dir_.path() / "etc/remote-host/relay-ca.pem") << caPEM;
        // set -e ends the script when a mount fails, so the program does not go on to run with the
        // machine's own configuration. For the overlay, the upper and work directories must lie on
        // one file system, hence the single tmpfs. The test directory is copied in only after that
        // tmpfs is mounted, because the mount hides what was there before.
        const std::string script =
            "set -e\n"
            "if [ -d /etc/remote-host ]; then\n"
            "  mount --bind '" + d + "/etc/remote-host' /etc/remote-host\n"
            "else\n"
            "  mkdir -p '" + d + "/scratch' && mount -t tmpfs tmpfs '" + d + "/scratch'\n"
            "  mkdir -p '" + d + "/scratch/upper' '" + d + "/scratch/work'\n"
            "  cp -r '" + d + "/etc/remote-host' '" + d + "/scratch/upper/'\n"
            "  mount -t overlay overlay -o 'lowerdir=/etc,upperdir=" + d + "/scratch/upper,workdir=" + d +
            "/scratch/work' /etc\n"
            "fi\n"
            "exec '" RH_BINARY "' 2>&1\n";
        auto options = session.options;
        options.captureStdout = true;
        // Private propagation keeps the mounts made by the script from spreading to the namespace
        // the tests run in.
        process_.emplace(std::vector<std::string>{"unshare", "-m", "--propagation", "private", "sh", "-c", script},
                         options);
    }
    // Reads the program's lines until one that starts with `prefix` (true), or for 60 seconds.
    bool says(const std::string& prefix) {
        // Lines are used up as they are read, so a second call sees only what comes later, while
        // output keeps them all. A read that brings nothing is just tried again. As a read may
        // start right before the limit and last 5 seconds, a failing call can take about 65.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            const auto line = process_->readLine(5);
            if (!line) continue;
            output += *line + "\n";
            if (line->starts_with(prefix)) return true;
        }
        return false;
    }
    std::string output;

private:
    TempDir dir_;
    std::optional<ChildProcess> process_;
};

// Fills in the reason only when the answer is false. Being root is not enough, for instance in a
// container without the needed capability, so unshare is actually tried with a command that does
// nothing.
bool mountNamespacesAvailable(std::string& why) {
    if (::geteuid() != 0) {
        why = "needs root to mount a test relay.conf over /etc/remote-host in a mount namespace";
        return false;
    }
    if (std::system("unshare -m --propagation private true >/dev/null 2>&1") != 0) {
        why = "unshare -m fails here";
        return false;
    }
    return true;
}

const std::string kStatus = "remote-host status: ";
const std::string kPassword = "岚舟 relay.conf 测试";

TEST(RelayConf, RegistersOnlyWithARelayWhoseCertificateAndAddressCheckOut) {
    std::string why;
    if (!mountNamespacesAvailable(why)) GTEST_SKIP() << why;
    // Only this authority's certificate is handed to the host as its ca-file. The second one signs
    // a certificate that the host has no reason to accept.
    const TestCertificateAuthority ca;
    const TestCertificateAuthority stranger;
    const std::string key = randomHex(32);
    // Puts a marker where the message takes its detail and cuts the text there. What remains is
    // the fixed start, so the test does not depend on how the detail is worded.
    const std::string refused = format(Text::relayCertificateRefused, {"@"});
    const std::string refusedStart = refused.substr(0, refused.find('@'));

    struct Case {
        const char* what;
        SelfSignedCertificate certificate;
        bool registers;
    };
    const Case cases[] = {
        {"signed by the CA of ca-file, for 127.0.0.1", ca.issue({"127.0.0.1"}), true},
        {"for another name and address", ca.issue({"relay.example.org", "127.0.0.2"}), false},
        {"signed by an unknown CA", stranger.issue({"127.0.0.1"}), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Started first, because its port is known only once it runs and has to go into the
        // configuration.
        TlsRelay relay(c.certificate);
        DesktopSession session("ownerEnabledServiceV2=true\n");
        session.plantIdentity(key, kPassword);
        NamespacedHost host(session, "# the test relay\nurl = " + relay.url() + "\nca-file = /etc/remote-host/relay-ca.pem\n",
                            ca.certificatePEM);
        if (c.registers) {
            EXPECT_TRUE(host.says(kStatus + T(Text::registered))) << host.output;
            EXPECT_NE(relay.log().find("(device " + SecurityTools::deviceID(key) + "): registered"), std::string::npos)
                << relay.log();
        } else {
            // The host's status is awaited before the log is read; otherwise the log could lack a
            // registration merely because it was read too early.
            EXPECT_TRUE(host.says(kStatus + refusedStart)) << host.output;
            EXPECT_EQ(relay.log().find("registered"), std::string::npos) << relay.log();
        }
    }
}

TEST(RelayConf, ABadLineKeepsTheServiceOffAndNamesTheLine) {
    std::string why;
    if (!mountNamespacesAvailable(why)) GTEST_SKIP() << why;
    DesktopSession session("ownerEnabledServiceV2=true\n");
    session.plantIdentity(randomHex(32), kPassword);
    NamespacedHost host(session, "# a relay somewhere\n\nurl = ws://relay.example.org:80/browser/v2/socket\n", "");
    EXPECT_TRUE(host.says(kStatus + format(Text::relayConfigLine,
                                           {relayConfigPath, "3", text(Text::relayConfigPlainNotLocal)})))
        << host.output;
}

}  // namespace
}  // namespace rh::test
