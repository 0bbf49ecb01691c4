// The Lua scripts the registry runs in Redis. Each touches an endpoint's record and
// at most its id's key binding, two keys of one Cluster slot (the id is their hash tag),
// so that they run on a Cluster too; they read the record's "o" (owner) and "h" (host)
// fields with cjson (see redis_records.h). A record that cjson cannot read counts as
// absent. A binding is the key's base64 text, kept without expiry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace varaved::rendezvous::redis {

// Fixed id: written only when absent or already ours; 0 tells the caller it lost the id.
inline constexpr const char* kPublishFixedScript = R"lua(
local current = redis.call('GET', KEYS[1])
if current then
  local ok, record = pcall(cjson.decode, current)
  if ok and type(record) == 'table' and record.o ~= ARGV[3] then return 0 end
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
)lua";

// Generated id: written unless the id is bound to a key (0: the caller lost it).
inline constexpr const char* kPublishGeneratedScript = R"lua(
if redis.call('EXISTS', KEYS[2]) == 1 then return 0 end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
)lua";

// Claim, ARGV[5] the key the claimant proved ('' for none): refused (2) when the id is
// bound to another key; granted (1) to the bound key whoever holds the id; else granted
// when absent, ours, or held for the same public IP address, binding the id to a proved
// key; else the holder's record, whose owner the caller checks for liveness.
inline constexpr const char* kClaimScript = R"lua(
local bound = redis.call('GET', KEYS[2])
if bound and bound ~= ARGV[5] then return 2 end
if not bound then
  local current = redis.call('GET', KEYS[1])
  if current then
    local ok, record = pcall(cjson.decode, current)
    if ok and type(record) == 'table' and record.o ~= ARGV[3] and record.h ~= ARGV[4] then return current end
  end
  if ARGV[5] ~= '' then redis.call('SET', KEYS[2], ARGV[5]) end
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
)lua";

// Takeover of a dead holder's id: only when the record is still the one seen and no
// other key bound the id meanwhile; ARGV[4] is the claimant's key as in a claim.
inline constexpr const char* kTakeoverScript = R"lua(
local bound = redis.call('GET', KEYS[2])
if bound and bound ~= ARGV[4] then return 0 end
local current = redis.call('GET', KEYS[1])
if current and current ~= ARGV[1] then return 0 end
if not bound and ARGV[4] ~= '' then redis.call('SET', KEYS[2], ARGV[4]) end
redis.call('SET', KEYS[1], ARGV[2], 'PX', ARGV[3])
return 1
)lua";

// Withdrawal: deletes the record only while this instance owns it.
inline constexpr const char* kWithdrawScript = R"lua(
local current = redis.call('GET', KEYS[1])
if not current then return 0 end
local ok, record = pcall(cjson.decode, current)
if ok and type(record) == 'table' and record.o == ARGV[1] then
  redis.call('DEL', KEYS[1])
  return 1
end
return 0
)lua";

enum class Script : uint8_t { kPublishFixed, kPublishGenerated, kClaim, kTakeover, kWithdraw };
inline constexpr const char* kScripts[] = {kPublishFixedScript, kPublishGeneratedScript,
                                           kClaimScript, kTakeoverScript, kWithdrawScript};
inline constexpr size_t kScriptCount = std::size(kScripts);

}  // namespace varaved::rendezvous::redis
