#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace rh::server {

// A calendar day in UTC: pins remember when their device was last seen by the day.
using Day = std::chrono::sys_days;

// The state directory cannot be used: a startup error, with the reason.
class StateDirError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One line of the pins file. The file holds one line per event, each ended by a line break:
//   pin ID SHA256 DATE    the device ID is held by the key with that SHA-256 (64 hex digits)
//   seen ID DATE          the device was last seen that day (YYYY-MM-DD, UTC)
//   release ID            the pin is gone
// and comment lines starting with '#'.
struct PinLine {
    enum class Kind { pin, seen, release };
    Kind kind = Kind::pin;
    std::string deviceId;
    std::string keyHash;  // pin only
    Day day{};            // pin and seen
    bool operator==(const PinLine&) const = default;
};
std::string formatPinLine(const PinLine& line);
// Nothing for a line that is not exactly one of the forms above (without its line break).
std::optional<PinLine> parsePinLine(std::string_view text);

std::string formatDay(Day day);
std::optional<Day> parseDay(std::string_view text);

// Lowercase hex of SHA-256 of a device key's text.
std::string keyHash(std::string_view key);

// Which key holds each device ID: the first key to register an ID keeps it until the
// administrator releases it or the device stays away for `keep` days.
//
// With a state directory the pins live in DIR/device-pins, appended to as they change (one
// short line, synced, per new pin and per device and day seen) and rewritten whole, atomically,
// at start and when it has grown to twice what it holds. DIR/device-pins.lock is held while
// the pins are open, so that only one relay or --forget-device uses the directory at a time.
// Without a directory the pins last as long as the process.
//
// A write that fails later is logged and the pins carry on in memory.
class DevicePins {
public:
    using Log = std::function<void(const std::string& line)>;

    // Reads the file (creating the directory and the file if missing); lines that cannot be
    // read, such as one cut short by a crash, are skipped with a log line. Throws
    // StateDirError when the directory cannot be created, locked, read or written.
    DevicePins(std::optional<std::filesystem::path> dir, std::chrono::days keep, Log log, Day today);
    ~DevicePins();
    DevicePins(const DevicePins&) = delete;
    DevicePins& operator=(const DevicePins&) = delete;

    // Whether another key than `key` holds `deviceId`; changes nothing.
    bool heldByAnother(const std::string& deviceId, const std::string& key) const;

    enum class Verdict {
        pinned,   // the ID was free: it is now held by this key
        known,    // the ID is held by this key
        claimed,  // another key holds the ID: nothing changed
    };
    // A registration of `deviceId` with `key` on `today`.
    Verdict claim(const std::string& deviceId, const std::string& key, Day today);

    // Releases the pins of devices not seen for `keep` days. A device that `present` says is
    // registered right now counts as seen today.
    void expire(Day today, const std::function<bool(const std::string& deviceId)>& present);

    // The administrator's release; false when the ID was not pinned.
    bool release(const std::string& deviceId);

    std::size_t size() const { return pins_.size(); }

private:
    struct Pin {
        std::string keyHash;
        Day seen{};     // in memory
        Day written{};  // the last day on disk
    };
    class File;

    void append(const PinLine& line);
    // Rewrites the file with what is pinned; the failure is logged.
    void compact();
    bool compact(std::string& error);

    std::chrono::days keep_;
    Log log_;
    std::map<std::string, Pin> pins_;
    std::unique_ptr<File> file_;  // none without a state directory
};

}  // namespace rh::server
