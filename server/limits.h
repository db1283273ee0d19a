#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

namespace rh::server {

// The relay's time: a monotonic clock, passed in by whoever drives it.
using Time = std::chrono::steady_clock::time_point;

// How many TCP connections a source address may make and hold.
struct SourcePolicy {
    std::uint32_t attemptsPerMinute = 60;  // a bucket of this size, refilled evenly over a minute
    std::uint32_t openPerSource = 32;
    std::uint32_t openTotal = 10000;  // every source together
};

// Admission of TCP connections by source address, and the count of those open.
class SourceLimits {
public:
    struct Refusal {
        const char* code;  // "connection-rate" or "connection-limit"
        std::chrono::seconds retryAfter;
    };

    explicit SourceLimits(SourcePolicy policy) : policy_(policy) {}

    // Counts one attempt; an admitted connection is open until release().
    std::optional<Refusal> admit(const std::string& source, Time now);
    void release(const std::string& source);
    // A connection from a trusted proxy carries clients whose addresses come later: it counts in
    // the total only (until releaseUnclaimed()), and claim() then counts one attempt of its client
    // and holds it open under the client's address too, until release(source), or unclaim(source)
    // when the connection passes on to another client.
    std::optional<Refusal> admitUnclaimed();
    void releaseUnclaimed();
    std::optional<Refusal> claim(const std::string& source, Time now);
    void unclaim(const std::string& source);
    // Forgets sources with nothing open whose allowance has grown back whole.
    void forgetIdle(Time now);
    std::size_t open() const { return open_; }
    std::size_t tracked() const { return sources_.size(); }

private:
    struct Source {
        double tokens = 0;
        Time refilled;
        std::uint32_t open = 0;
    };
    void refill(Source& source, Time now) const;

    SourcePolicy policy_;
    std::unordered_map<std::string, Source> sources_;
    std::size_t open_ = 0;
};

// Failed proofs before a source is refused a device, and how long.
struct BackoffPolicy {
    std::uint32_t allowedFailures = 5;  // 0: never refuse
    std::chrono::seconds first{60};
    std::chrono::seconds longest{3600};
    // A record with no failure for this long is forgotten.
    std::chrono::seconds memory{24 * 3600};
    // Records kept at most. A new one beyond this pushes out the oldest record that holds no
    // lockout, or, when every record holds one, the one whose lockout ends first: a flood of
    // failures elsewhere cannot lift the lockout of a source that is guessing.
    std::size_t maxRecords = 100000;
};

// Failed proofs per source address and device, and the refusals that follow them. Every
// operation costs O(log n): records are kept in time order, never scanned whole.
class ProofBackoff {
public:
    explicit ProofBackoff(BackoffPolicy policy) : policy_(policy) {}

    // How much longer the source is refused this device (rounded up to whole seconds), if at all.
    std::optional<std::chrono::seconds> lockedFor(const std::string& source, const std::string& device,
                                                  Time now) const;
    void failed(const std::string& source, const std::string& device, Time now);
    // A successful pairing wipes the record.
    void succeeded(const std::string& source, const std::string& device);
    void forgetOld(Time now);
    std::size_t tracked() const { return records_.size(); }

private:
    using Key = std::pair<std::string, std::string>;  // source, device
    using Index = std::set<std::pair<Time, Key>>;
    struct Record {
        std::uint32_t failures = 0;
        Time lockedUntil;
        Time lastFailure;
        bool locked = false;  // in locked_ rather than open_
    };
    // Moves the records whose lockout has ended to open_.
    void settle(Time now);
    void unindex(const Key& key, const Record& record);
    void evictOne();

    BackoffPolicy policy_;
    std::map<Key, Record> records_;
    Index open_;    // records without a lockout, by their last failure
    Index locked_;  // records with a lockout, by its end
};

}  // namespace rh::server
