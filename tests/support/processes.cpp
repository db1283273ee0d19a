/*
 * Starts and stops the helper programs of the tests. ChildProcess forks a program into its own
 * process group, optionally feeds its input and captures its output, and ends it on destruction.
 * XvfbServer and PrivateSessionBus build on it: they launch a server and block until it reports
 * its display number or address, which also shows that it is up. Reads and waits work against
 * steady-clock deadlines, so clock changes do not affect them. TempDir and ScopedEnv undo their
 * effects when they go out of scope.
 */
#include "tests/support/processes.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace rh::test {
namespace {

std::chrono::steady_clock::time_point deadlineAfter(double seconds) {
    return std::chrono::steady_clock::now() +
           std::chrono::microseconds(static_cast<long long>(seconds * 1e6));
}

// Never negative, because poll takes a negative timeout as "wait forever".
int remainingMillis(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Looks in the buffer before polling, so a line that has already arrived is returned even with no
// time left. Bytes after the newline stay for the next call: "a\nb" gives "a" and keeps "b". A
// timeout, error or end of file returns false and leaves a partial line in the buffer.
bool readLineInto(int fd, std::string& buffer, std::string& line, double seconds) {
    const auto deadline = deadlineAfter(seconds);
    for (;;) {
        if (auto nl = buffer.find('\n'); nl != std::string::npos) {
            line = buffer.substr(0, nl);
            buffer.erase(0, nl + 1);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, remainingMillis(deadline));
        if (ready <= 0) return false;
        char chunk[512];
        ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const Options& options) {
    int out[2] = {-1, -1};
    int in[2] = {-1, -1};
    // Close-on-exec keeps these pipes out of other children, where a stray copy would delay the
    // end of file. The copies that dup2 makes in this child do not carry the flag.
    if (options.captureStdout && ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (options.stdinText && ::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    // Environment and arguments are built before the fork, so the child need not allocate memory
    // for them. Entries in the options override inherited ones.
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : options.env) env[k] = v;
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
    std::vector<char*> envp;
    // Pointers are taken only once the vector is complete, since growing it would move the
    // strings.
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (auto& s : args) argp.push_back(s.data());
    argp.push_back(nullptr);

    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    // In the child: its own process group lets terminate reach the programs it starts in turn. If
    // the exec fails, it exits with 127, as a shell does for a command not found.
    if (pid_ == 0) {
        ::setpgid(0, 0);
        // A test that crashes must not leave its servers running with its output pipe open.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (out[1] >= 0) ::dup2(out[1], STDOUT_FILENO);
        if (in[0] >= 0) ::dup2(in[0], STDIN_FILENO);
        else {
            int devnull = ::open("/dev/null", O_RDONLY);
            if (devnull >= 0) ::dup2(devnull, STDIN_FILENO);
        }
        // The descriptor keeps its number, so the command line can name it. The flag is cleared
        // here in the child, which leaves the parent's copy close-on-exec.
        if (options.passFd >= 0) {
            int flags = ::fcntl(options.passFd, F_GETFD);
            ::fcntl(options.passFd, F_SETFD, flags & ~FD_CLOEXEC);
        }
        ::execvpe(argp[0], argp.data(), envp.data());
        ::_exit(127);
    }
    // The parent must drop its write end, or reading would never see the end of the child's
    // output.
    if (out[1] >= 0) ::close(out[1]);
    stdoutFd_ = out[0];
    if (in[0] >= 0) {
        ::close(in[0]);
        const std::string& text = *options.stdinText;
        std::size_t written = 0;
        // A write may take only part of the text, so it continues from there; closing the pipe
        // afterwards gives the child its end of input.
        while (written < text.size()) {
            ssize_t n = ::write(in[1], text.data() + written, text.size() - written);
            if (n <= 0) break;
            written += static_cast<std::size_t>(n);
        }
        ::close(in[1]);
    }
}

ChildProcess::~ChildProcess() {
    terminate();
    if (stdoutFd_ >= 0) ::close(stdoutFd_);
}

std::optional<std::string> ChildProcess::readLine(double seconds) {
    std::string line;
    if (stdoutFd_ < 0 || !readLineInto(stdoutFd_, buffer_, line, seconds)) return std::nullopt;
    return line;
}

// A child can be reaped once, so the status is kept for later calls. Death by a signal is reported
// as 128 plus its number, so SIGKILL gives 137. With zero seconds it checks once and returns.
std::optional<int> ChildProcess::wait(double seconds) {
    if (status_) return status_;
    const auto deadline = deadlineAfter(seconds);
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, WNOHANG);
        if (r == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            return status_;
        }
        if (r < 0 || remainingMillis(deadline) == 0) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// Signals the group and also the process itself, which may not have entered its group yet. It gets
// 3 seconds to exit before SIGKILL; the waits also reap it, so no zombie remains.
void ChildProcess::terminate() {
    if (pid_ <= 0 || status_) return;
    ::kill(-pid_, SIGTERM);
    ::kill(pid_, SIGTERM);
    if (!wait(3.0)) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        wait(3.0);
    }
}

// Uses a buffer of its own, so anything read past the first line is lost; call it once per
// descriptor.
std::optional<std::string> readLineFrom(int fd, double seconds) {
    std::string buffer;
    std::string line;
    if (!readLineInto(fd, buffer, line, seconds)) return std::nullopt;
    return line;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "rh-test-XXXXXX").string();
    // mkdtemp replaces the X characters in place, so `pattern` then holds the real path.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

XvfbServer::XvfbServer(int width, int height) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    ChildProcess::Options options;
    // Xvfb picks a free display number and writes it to this descriptor once it is ready, so tests
    // running side by side do not collide.
    options.passFd = fds[1];
    process_.emplace(std::vector<std::string>{"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0",
                                              std::to_string(width) + "x" + std::to_string(height) + "x24",
                                              "-nolisten", "tcp", "+extension", "XTEST", "+extension", "DAMAGE",
                                              "+extension", "RANDR", "-noreset"},
                     options);
    ::close(fds[1]);
    // With the parent's write end closed, an Xvfb that dies early ends the read at once instead of
    // after 20 seconds. A reply of "7" becomes ":7".
    auto line = readLineFrom(fds[0], 20.0);
    ::close(fds[0]);
    if (!line || line->empty()) throw std::runtime_error("Xvfb did not start");
    display_ = ":" + *line;
}

PrivateSessionBus::PrivateSessionBus() {
    std::filesystem::permissions(runtime_.path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
    ChildProcess::Options options;
    options.captureStdout = true;
    options.env = {{"XDG_RUNTIME_DIR", runtime_.path().string()}};
    process_.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
                     options);
    // The daemon prints its address on standard output when it is listening, so this read also
    // waits for start-up.
    auto line = process_->readLine(20.0);
    if (!line || line->empty()) throw std::runtime_error("dbus-daemon did not start");
    address_ = *line;
}

// Without a value the variable is removed. The environment is shared by the whole process, so
// nested scopes for one name must end in reverse order to restore it.
ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (old_) ::setenv(name_.c_str(), old_->c_str(), 1);
    else ::unsetenv(name_.c_str());
}

}  // namespace rh::test
