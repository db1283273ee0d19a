#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace rh::test {

// A child process for integration tests, ended (SIGTERM, then SIGKILL) when the owner goes.
class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> env;   // added to (or replacing in) the inherited environment
        std::optional<std::string> stdinText;     // written to the child's stdin, which is then closed
        bool captureStdout = false;
        int passFd = -1;                          // kept open in the child at the same number
    };

    ChildProcess(const std::vector<std::string>& argv, const Options& options);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }
    // Reads one line of the child's stdout, waiting at most `seconds`; nothing on timeout or EOF.
    std::optional<std::string> readLine(double seconds);
    // Waits for the child to exit, at most `seconds`; its exit status, or nothing.
    std::optional<int> wait(double seconds);
    void terminate();

private:
    pid_t pid_ = -1;
    int stdoutFd_ = -1;
    std::string buffer_;
    std::optional<int> status_;
};

// Reads one line from `fd`, waiting at most `seconds`.
std::optional<std::string> readLineFrom(int fd, double seconds);

// A private temporary directory, removed with its contents.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// An Xvfb server on a free display number, with the given screen size.
class XvfbServer {
public:
    explicit XvfbServer(int width = 1280, int height = 800);
    const std::string& display() const { return display_; }  // ":N"
    // Ends the server now, as a crash or the end of the session would.
    void stop() { process_.reset(); }

private:
    std::optional<ChildProcess> process_;
    std::string display_;
};

// A private D-Bus session bus.
// A session bus of the test's own. The services it starts on demand (the accessibility bus, say)
// get a runtime directory of their own, so that two sessions side by side never take each other's
// sockets.
class PrivateSessionBus {
public:
    PrivateSessionBus();
    const std::string& address() const { return address_; }

private:
    TempDir runtime_;
    std::optional<ChildProcess> process_;
    std::string address_;
};

// Sets an environment variable for the life of the object and restores the old value after.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

}  // namespace rh::test
