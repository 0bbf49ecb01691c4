// The Lua scripts the registry runs in Redis. Each touches one key (an endpoint's
// record), so that they run on a Cluster too; they read the record's "o" (owner) and
// "h" (host) fields with cjson (see redis_records.h). A record that cjson cannot read
// counts as absent.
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

// Claim: granted (1) when absent, ours, or held for the same public IP address; else
// the holder's record, whose owner the caller checks for liveness.
inline constexpr const char* kClaimScript = R"lua(
local current = redis.call('GET', KEYS[1])
if current then
  local ok, record = pcall(cjson.decode, current)
  if ok and type(record) == 'table' and record.o ~= ARGV[3] and record.h ~= ARGV[4] then return current end
end
redis.call('SET', KEYS[1], ARGV[1], 'PX', ARGV[2])
return 1
)lua";

// Takeover of a dead holder's id: only when the record is still the one seen.
inline constexpr const char* kTakeoverScript = R"lua(
local current = redis.call('GET', KEYS[1])
if current and current ~= ARGV[1] then return 0 end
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

enum class Script : uint8_t { kPublishFixed, kClaim, kTakeover, kWithdraw };
inline constexpr const char* kScripts[] = {kPublishFixedScript, kClaimScript, kTakeoverScript,
                                           kWithdrawScript};
inline constexpr size_t kScriptCount = std::size(kScripts);

}  // namespace varaved::rendezvous::redis
