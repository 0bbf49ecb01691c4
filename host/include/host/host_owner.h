// Which tunnel client owns the host's configuration. Only one process at a time may
// change the host's routes and DNS: a second client's start-up recovery would otherwise
// take back the first one's host routes and DNS while that one still runs.
//
// The owner holds an exclusive flock on the owner lock file, beside the recovery record
// (host_record_path() + ".lock"), from its claim until it ends; the system drops the
// lock with the process however it ends, so a held lock means a live owner. The holder
// writes its process id into the file, for the message of a refused client.
#pragma once

#include <cstdint>
#include <string>

namespace varaved {

enum class HostOwnerClaim {
    kOurs,         // this process holds the lock (from now, or from an earlier claim)
    kLiveOther,    // another process holds it
    kUnavailable,  // the lock file cannot be opened or locked: the lock cannot tell
};

// Takes the owner lock for the rest of this process's life, without waiting. On
// kLiveOther, `other_pid` (when given) gets the holder's process id, 0 when unknown.
HostOwnerClaim host_owner_claim(int32_t* other_pid);

std::string host_owner_lock_path();

// Whether a process with this id runs: for a record whose owner the lock cannot vouch
// for (kUnavailable).
bool host_process_runs(int32_t pid);

}  // namespace varaved
