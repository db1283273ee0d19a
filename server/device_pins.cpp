/*
 * Remembers which key hash each device ID belongs to, in a map that is the working truth and, when
 * a directory is given, in a text log that lets the map survive a restart. Start-up takes the
 * directory's lock, replays the log line by line into the map, drops entries unseen for too long
 * and rewrites the file before anything is appended. Later changes go to the map first and are
 * then appended as one line each. When the log outgrows the map, or entries expire, the file is
 * written afresh from the map. Failures to write throw at start-up but are only logged afterwards.
 */
#include "server/device_pins.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>

namespace rh::server {
namespace {

constexpr const char* fileName = "device-pins";
constexpr const char* lockName = "device-pins.lock";
constexpr const char* header = "# remote-relay device pins: pin ID SHA256 DATE | seen ID DATE | release ID";

// Ten digits with no leading zero, so "0123456789" is refused.
bool isDeviceId(std::string_view text) {
    return text.size() == 10 && text[0] >= '1' && text[0] <= '9' &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only lowercase hex passes, matching what keyHash() produces; hashes are compared as plain
// strings, so an uppercase one would never match.
bool isHash(std::string_view text) {
    return text.size() == 64 &&
           std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Splits at every single space and keeps empty words, so stray spaces change the count and
// parsePinLine() refuses the line: "release 1234567890 " gives three words, the last one empty.
// The results are views into `text`, which must outlive them.
std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> result;
    std::size_t start = 0;
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find(' ', start), text.size());
        result.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return result;
}

// Reads errno, so call it before anything else that may change it, such as an unlink during
// clean-up.
std::string systemError(const std::string& what, const std::filesystem::path& path) {
    return what + " " + path.string() + ": " + std::strerror(errno);
}

// An open file descriptor, closed with its owner.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    // Closes the descriptor held so far before taking the new one; rewrite() relies on this when
    // it replaces append_.
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// Loops because write() may take only part of the text, and retries when a signal interrupts it.
// On false, some of the text may already be written.
bool writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

}  // namespace

std::string formatDay(Day day) {
    const std::chrono::year_month_day date{day};
    char text[16];
    std::snprintf(text, sizeof text, "%04d-%02u-%02u", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()));
    return text;
}

// Accepts exactly the form formatDay() writes for four-digit years. Digits and dashes are checked
// by position, then the calendar decides: "2024-02-30" splits into 2024, 2 and 30 but fails ok().
std::optional<Day> parseDay(std::string_view text) {
    if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
    int parts[3] = {0, 0, 0};
    const std::pair<std::size_t, std::size_t> spans[3] = {{0, 4}, {5, 2}, {8, 2}};
    for (int i = 0; i < 3; ++i) {
        for (std::size_t at = spans[i].first; at < spans[i].first + spans[i].second; ++at) {
            if (text[at] < '0' || text[at] > '9') return std::nullopt;
            parts[i] = parts[i] * 10 + (text[at] - '0');
        }
    }
    const std::chrono::year_month_day date{std::chrono::year(parts[0]),
                                           std::chrono::month(static_cast<unsigned>(parts[1])),
                                           std::chrono::day(static_cast<unsigned>(parts[2]))};
    if (!date.ok()) return std::nullopt;
    return Day(date);
}

std::string formatPinLine(const PinLine& line) {
    switch (line.kind) {
        case PinLine::Kind::pin:
            return "pin " + line.deviceId + " " + line.keyHash + " " + formatDay(line.day);
        case PinLine::Kind::seen:
            return "seen " + line.deviceId + " " + formatDay(line.day);
        case PinLine::Kind::release:
            return "release " + line.deviceId;
    }
    return {};
}

// The word count must match the kind exactly, so a line with anything extra is refused rather than
// half read. For seen and release lines keyHash stays empty.
std::optional<PinLine> parsePinLine(std::string_view text) {
    const auto parts = words(text);
    if (parts.size() < 2 || !isDeviceId(parts[1])) return std::nullopt;
    PinLine line;
    line.deviceId = std::string(parts[1]);
    if (parts[0] == "pin" && parts.size() == 4 && isHash(parts[2])) {
        const auto day = parseDay(parts[3]);
        if (!day) return std::nullopt;
        line.kind = PinLine::Kind::pin;
        line.keyHash = std::string(parts[2]);
        line.day = *day;
        return line;
    }
    if (parts[0] == "seen" && parts.size() == 3) {
        const auto day = parseDay(parts[2]);
        if (!day) return std::nullopt;
        line.kind = PinLine::Kind::seen;
        line.day = *day;
        return line;
    }
    if (parts[0] == "release" && parts.size() == 2) {
        line.kind = PinLine::Kind::release;
        return line;
    }
    return std::nullopt;
}

std::string keyHash(std::string_view key) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(key.data(), key.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size != 32) {
        throw std::runtime_error("SHA-256 is not available");
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < size; ++i) {
        // High four bits first: the byte 0xa7 becomes "a7", and 32 bytes become the 64 characters
        // isHash() expects.
        text += digits[digest[i] >> 4];
        text += digits[digest[i] & 15];
    }
    return text;
}

// The state directory's pins file, its lock, and the count of lines it holds.
class DevicePins::File {
public:
    explicit File(std::filesystem::path dir) : dir_(std::move(dir)) {
        std::error_code ec;
        std::filesystem::create_directories(dir_, ec);
        if (ec) throw StateDirError("cannot create the state directory " + dir_.string() + ": " + ec.message());
        lock_ = Fd(::open((dir_ / lockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
        if (!lock_) throw StateDirError(systemError("cannot open", dir_ / lockName));
        // The lock sits on a file of its own because rewrite() replaces the pins file, and a lock
        // on that would stay with the old one. LOCK_NB fails at once instead of waiting. The
        // kernel drops the lock when the process ends, so a leftover lock file blocks nobody.
        if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
            throw StateDirError("the state directory " + dir_.string() +
                                " is in use by another remote-relay (" + lockName + " is locked)");
        }
    }

    std::filesystem::path path() const { return dir_ / fileName; }

    // The whole file, or nothing when there is none yet.
    std::string read() const {
        std::ifstream in(path(), std::ios::binary);
        if (!in) {
            // A file that exists but cannot be opened must not pass for an empty one, or the
            // rewrite at start-up would replace its pins with nothing.
            if (std::filesystem::exists(path())) throw StateDirError(systemError("cannot read", path()));
            return {};
        }
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }

    // Replaces the file with `lines` through a synced temporary file and a rename.
    bool rewrite(const std::vector<std::string>& lines, std::string& error) {
        // In the same directory as the target, so that the rename stays within one file system and
        // swaps the file in one step.
        const auto temporary = dir_ / (std::string(fileName) + ".new");
        std::string text = std::string(header) + "\n";
        for (const auto& line : lines) text += line + "\n";
        {
            Fd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
            // --forget-device run by root keeps the file the service's own.
            struct stat directory {};
            if (out && ::geteuid() == 0 && ::stat(dir_.c_str(), &directory) == 0) {
                [[maybe_unused]] const int ignored = ::fchown(out.get(), directory.st_uid, directory.st_gid);
            }
            // The data is synced before the rename, so that a crash cannot leave the real name on
            // a file whose contents never reached the disk.
            if (!out || !writeAll(out.get(), text) || ::fsync(out.get()) != 0) {
                // The message is built before the unlink, which could overwrite errno.
                error = systemError("cannot write", temporary);
                ::unlink(temporary.c_str());
                return false;
            }
        }
        if (::rename(temporary.c_str(), path().c_str()) != 0) {
            error = systemError("cannot replace", path());
            ::unlink(temporary.c_str());
            return false;
        }
        // Syncing the directory makes the rename itself last through a power loss; a failure here
        // is not reported.
        Fd directory(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (directory) ::fsync(directory.get());
        // The previous descriptor still refers to the replaced file, and lines appended through it
        // would be lost, so the new file is opened in its place.
        append_ = Fd(::open(path().c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        if (!append_) {
            error = systemError("cannot open", path());
            return false;
        }
        lines_ = lines.size();
        return true;
    }

    bool append(const std::string& line, std::string& error) {
        if (!append_) {
            error = "the pins file is not open";
            return false;
        }
        if (!writeAll(append_.get(), line + "\n") || ::fdatasync(append_.get()) != 0) {
            error = systemError("cannot append to", path());
            return false;
        }
        ++lines_;
        return true;
    }

    std::size_t lines() const { return lines_; }

private:
    std::filesystem::path dir_;
    // Declared before append_ and so destroyed after it: the pins file is closed before the lock
    // is let go.
    Fd lock_;
    Fd append_;
    std::size_t lines_ = 0;
};

DevicePins::DevicePins(std::optional<std::filesystem::path> dir, std::chrono::days keep, Log log, Day today)
    : keep_(keep), log_(std::move(log)) {
    // Without a directory file_ stays null, and the pins live in memory only.
    if (!dir) return;
    file_ = std::make_unique<File>(std::move(*dir));
    const std::string text = file_->read();
    std::size_t start = 0;
    std::size_t number = 0;
    while (start < text.size()) {
        ++number;
        const std::size_t end = text.find('\n', start);
        const std::string_view line = std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.front() == '#') continue;
        // A last line without its newline is skipped even if it would parse, since its write may
        // not have finished.
        const auto parsed = end == std::string::npos ? std::nullopt : parsePinLine(line);
        if (!parsed) {
            log_("device pins: line " + std::to_string(number) + " of " + file_->path().string() + " skipped: " +
                 (end == std::string::npos ? "cut short" : "not a pin, seen or release line"));
            continue;
        }
        switch (parsed->kind) {
            case PinLine::Kind::pin:
                // A later pin line for the same ID replaces the earlier one, and its day counts as
                // both last seen and last written.
                pins_[parsed->deviceId] = Pin{parsed->keyHash, parsed->day, parsed->day};
                break;
            case PinLine::Kind::seen:
                // A seen line for an ID with no pin, for instance one already released, is
                // ignored; it carries no hash to make a pin from.
                if (const auto it = pins_.find(parsed->deviceId); it != pins_.end()) {
                    it->second.seen = std::max(it->second.seen, parsed->day);
                    it->second.written = it->second.seen;
                }
                break;
            case PinLine::Kind::release:
                pins_.erase(parsed->deviceId);
                break;
        }
    }
    // With 30 days to keep, a device last seen on the 1st is still pinned on the 30th and dropped
    // on the 31st.
    std::erase_if(pins_, [&](const auto& entry) { return today - entry.second.seen >= keep_; });
    // Written afresh at every start: a line cut short at the end must not join the next one, and
    // a directory that cannot be written shows now rather than at the first pin.
    std::string error;
    if (!compact(error)) throw StateDirError(error);
    log_("device pins: " + std::to_string(pins_.size()) + " in " + file_->path().string());
}

DevicePins::~DevicePins() = default;

// Only looks, without pinning or refreshing anything. False both for an unpinned ID and for the
// key that holds the pin.
bool DevicePins::heldByAnother(const std::string& deviceId, const std::string& key) const {
    const auto it = pins_.find(deviceId);
    return it != pins_.end() && it->second.keyHash != keyHash(key);
}

// The first key to claim an ID gets it (pinned); after that the same key is known and any other is
// claimed, which leaves the pin untouched.
DevicePins::Verdict DevicePins::claim(const std::string& deviceId, const std::string& key, Day today) {
    const std::string hash = keyHash(key);
    const auto it = pins_.find(deviceId);
    if (it == pins_.end()) {
        // The map is changed before append(), because append() may rewrite the file from the map,
        // and a pin missing there would be missing from the file.
        pins_[deviceId] = Pin{hash, today, today};
        append({PinLine::Kind::pin, deviceId, hash, today});
        return Verdict::pinned;
    }
    Pin& pin = it->second;
    if (pin.keyHash != hash) return Verdict::claimed;
    pin.seen = std::max(pin.seen, today);
    // Limits the log to one seen line per device and day, however often it reconnects. The max
    // above keeps a clock set back from moving the day backwards.
    if (pin.written < pin.seen) {
        pin.written = pin.seen;
        append({PinLine::Kind::seen, deviceId, {}, pin.seen});
    }
    return Verdict::known;
}

void DevicePins::expire(Day today, const std::function<bool(const std::string&)>& present) {
    std::vector<std::string> gone;
    bool stale = false;
    for (auto& [id, pin] : pins_) {
        if (present(id)) {
            // Refreshed in memory only. The file is rewritten once the unsaved gap reaches half
            // the keeping time: with 30 days, when the written day is 15 days behind.
            pin.seen = std::max(pin.seen, today);
            // A device registered for months must not find its pin expired after a restart.
            stale = stale || pin.seen - pin.written >= keep_ / 2;
        } else if (today - pin.seen >= keep_) {
            // Collected first and erased below, since erasing inside the loop would invalidate its
            // iterator.
            gone.push_back(id);
        }
    }
    for (const auto& id : gone) {
        pins_.erase(id);
        log_("device pins: device " + id + " released after " + std::to_string(keep_.count()) +
             " days away");
    }
    // One rewrite covers all the changes; expired pins need no release lines because they are
    // simply not written again.
    if (!gone.empty() || stale) compact();
}

// False when the ID has no pin, and then nothing is logged to the file.
bool DevicePins::release(const std::string& deviceId) {
    if (pins_.erase(deviceId) == 0) return false;
    append({PinLine::Kind::release, deviceId, {}, {}});
    return true;
}

void DevicePins::append(const PinLine& line) {
    if (!file_) return;
    std::string error;
    if (!file_->append(formatPinLine(line), error)) {
        log_("device pins: " + error + "; the pin holds until the relay stops");
        return;
    }
    // Rewrites once superseded lines dominate: 10 pins allow 64 lines and 100 pins allow 200, so
    // the 201st triggers it and leaves 100. The floor of 64 spares small tables constant
    // rewriting.
    if (file_->lines() > std::max<std::size_t>(64, 2 * pins_.size())) compact();
}

void DevicePins::compact() {
    std::string error;
    if (!compact(error)) log_("device pins: " + error);
}

// Folds each device's history into a single pin line dated with its last seen day, which replay
// reads back as the same state.
bool DevicePins::compact(std::string& error) {
    if (!file_) return true;
    std::vector<std::string> lines;
    lines.reserve(pins_.size());
    for (auto& [id, pin] : pins_) {
        lines.push_back(formatPinLine({PinLine::Kind::pin, id, pin.keyHash, pin.seen}));
    }
    if (!file_->rewrite(lines, error)) return false;
    // Only after a successful rewrite, so that after a failure expire() still finds the gap and
    // tries again.
    for (auto& [id, pin] : pins_) pin.written = pin.seen;
    return true;
}

}  // namespace rh::server
