/*
 * Starts the relay binary for a test and holds what the test needs to talk to it. The constructor
 * fills a temporary directory with the page, the log and, with TLS, the certificate files, runs
 * the program through a shell and returns only once the program has printed the port it listens
 * on. The accessors rest on that state: the log is read again from its file at each call, and the
 * client options follow from the certificate made at the start. A relay that does not come up
 * makes the constructor throw, with the log in the message.
 */
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/processes.h"
#include "tests/support/self_signed.h"
#include "tests/support/websocket_client.h"

namespace rh::test {

// The remote-relay program on an ephemeral port of 127.0.0.1, with a controller page of one
// file and, with TLS, a self-signed certificate for 127.0.0.1. Its log goes to a file.
class RelayProgram {
public:
    explicit RelayProgram(const std::vector<std::string>& extraArgs = {}, bool tls = false) {
        const auto web = dir_.path() / "web";
        std::filesystem::create_directories(web);
        std::ofstream(web / "index.html") << "<!doctype html><title>controller</title>\n";
        std::vector<std::string> args{RH_RELAY_BINARY, "--listen", "127.0.0.1:0", "--web", web.string()};
        if (tls) {
            const auto certificate = makeSelfSignedCertificate({"127.0.0.1"});
            certificatePEM_ = certificate.certificatePEM;
            std::ofstream(dir_.path() / "cert.pem") << certificate.certificatePEM;
            std::ofstream(dir_.path() / "key.pem") << certificate.keyPEM;
            args.insert(args.end(), {"--cert", (dir_.path() / "cert.pem").string(), "--key",
                                     (dir_.path() / "key.pem").string()});
        }
        // Extra arguments follow the fixed ones, so a test can add options but has no way to leave
        // out --listen or --web.
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        // With exec the shell is replaced by the relay, so the child's process ID is the relay's
        // own and signals sent to it arrive there. The single quotes keep spaces in arguments
        // together; an argument must not hold a single quote itself.
        std::string command = "exec";
        for (const auto& arg : args) command += " '" + arg + "'";
        command += " 2>'" + logPath().string() + "'";
        ChildProcess::Options options;
        options.captureStdout = true;
        process_.emplace(std::vector<std::string>{"sh", "-c", command}, options);
        const auto line = process_->readLine(30);
        std::smatch match;
        // Group 1 is the port the system picked for port 0. The whole line has to match, so other
        // output on the first line counts as a failed start.
        static const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+) \\((plain|tls)\\)");
        if (!line || !std::regex_match(*line, match, listening)) {
            throw std::runtime_error("remote-relay did not start: " + line.value_or("<nothing>") + "\n" +
                                     log());
        }
        port_ = static_cast<std::uint16_t>(std::stoi(match[1]));
    }

    std::uint16_t port() const { return port_; }
    // With TLS: the certificate and key files the relay was started with.
    std::filesystem::path certificatePath() const { return dir_.path() / "cert.pem"; }
    std::filesystem::path keyPath() const { return dir_.path() / "key.pem"; }
    const std::string& certificatePEM() const { return certificatePEM_; }
    ChildProcess& process() { return *process_; }
    // What the program wrote to standard error so far.
    std::string log() const {
        std::ifstream in(logPath());
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Whether the log shows `text` within `limit`: a line may come just after what caused it.
    bool logShows(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(5)) const {
        const auto end = std::chrono::steady_clock::now() + limit;
        // The log is searched before the clock is looked at, so text that is already there is
        // found even with a limit of zero.
        while (log().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > end) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    ClientOptions clientOptions() const {
        ClientOptions options;
        // TLS is inferred from the certificate made here. A relay given --cert through extraArgs
        // with tls false leaves it empty, and the options then describe a plain connection.
        options.tls = !certificatePEM_.empty();
        options.trustedCertificatePEM = certificatePEM_;
        return options;
    }

private:
    std::filesystem::path logPath() const { return dir_.path() / "relay.log"; }

    // Declared before process_ and therefore destroyed after it: the directory outlives the object
    // that holds the running relay.
    TempDir dir_;
    std::string certificatePEM_;
    std::optional<ChildProcess> process_;
    std::uint16_t port_ = 0;
};

}  // namespace rh::test
