// The Lua scripts the registry runs in Redis. Each touches an endpoint's record and at
// most its id's key binding and hold, keys of one Cluster slot (the id is their hash tag),
// so that they run on a Cluster too; they read the record's "o" (owner) and "h" (host)
// fields with cjson (see redis_records.h). A record that cjson cannot read counts as
// absent. A binding is the key's base64 text, kept without expiry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace varaved::rendezvous::redis {

// Fixed id, KEYS record and hold: written only when neither names another owner (the
// hold stands in for a record deleted on its own); 0 tells the caller it lost the id.
// ARGV: value, record ttl (ms), owner, hold ttl (ms).
inline constexpr const char* kPublishFixedScript = R"lua(
local current = redis.call('GET', KEYS[1]) or redis.call('GET', KEYS[2])
if current then
  local ok, record = pcall(cjson.decode, current)
  if ok and type(record) == 'table' and record.o ~= ARGV[3] then return 0 end
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
redis.call('SET', KEYS[2], ARGV[1], 'PX', ARGV[4])
return 1
)lua";

// Generated id, KEYS record and binding: written unless the id is bound to a key (0: the
// caller lost it).
inline constexpr const char* kPublishGeneratedScript = R"lua(
if redis.call('EXISTS', KEYS[2]) == 1 then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
)lua";

// Claim, KEYS record, binding and hold; ARGV value, record ttl, owner, claimant's host,
// the key the claimant proved ('' for none), hold ttl. Refused (2) when the id is bound
// to another key; granted (1) to the bound key whoever holds the id; else granted when
// nobody holds it, we do, or the holder is for the same public IP address, binding the
// id to a proved key; else the holder's record (or its hold, when the record was deleted
// on its own), whose owner the caller checks for liveness.
inline constexpr const char* kClaimScript = R"lua(
local bound = redis.call('GET', KEYS[2])
if bound and bound ~= ARGV[5] then return 2 end
if not bound then
  local current = redis.call('GET', KEYS[1]) or redis.call('GET', KEYS[3])
  if current then
    local ok, record = pcall(cjson.decode, current)
    if ok and type(record) == 'table' and record.o ~= ARGV[3] and record.h ~= ARGV[4] then return current end
  end
  if ARGV[5] ~= '' then redis.call('SET', KEYS[2], ARGV[5]) end
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
redis.call('SET', KEYS[3], ARGV[1], 'PX', ARGV[6])
return 1
)lua";

// Takeover of a dead holder's id, KEYS as a claim's: only when the holder (record, else
// hold) is still the one seen and no other key bound the id meanwhile; ARGV seen, value,
// record ttl, the claimant's key, hold ttl.
inline constexpr const char* kTakeoverScript = R"lua(
local bound = redis.call('GET', KEYS[2])
if bound and bound ~= ARGV[4] then return 0 end
local current = redis.call('GET', KEYS[1]) or redis.call('GET', KEYS[3])
if current and current ~= ARGV[1] then return 0 end
if not bound and ARGV[4] ~= '' then redis.call('SET', KEYS[2], ARGV[4]) end
redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
redis.call('SET', KEYS[3], ARGV[2], 'PX', ARGV[5])
return 1
)lua";

// Withdrawal, KEYS record and hold: deletes both while this instance owns the id.
inline constexpr const char* kWithdrawScript = R"lua(
local current = redis.call('GET', KEYS[1]) or redis.call('GET', KEYS[2])
if not current then return 0 end
local ok, record = pcall(cjson.decode, current)
if ok and type(record) == 'table' and record.o == ARGV[1] then
  redis.call('DEL', KEYS[1], KEYS[2])
  return 1
end
return 0
)lua";

enum class Script : uint8_t { kPublishFixed, kPublishGenerated, kClaim, kTakeover, kWithdraw };
inline constexpr const char* kScripts[] = {kPublishFixedScript, kPublishGeneratedScript,
                                           kClaimScript, kTakeoverScript, kWithdrawScript};
inline constexpr size_t kScriptCount = std::size(kScripts);

}  // namespace varaved::rendezvous::redis
