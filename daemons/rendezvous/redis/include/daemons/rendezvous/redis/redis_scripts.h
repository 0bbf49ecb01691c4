// The Lua scripts the registry runs in Redis. For each endpoint a script touches its
// record and at most its id's key binding and hold, keys of one Cluster slot (the id is
// their hash tag), so that a call for one endpoint runs on a Cluster too; they read the
// record's "o" (owner) and "h" (host) fields with cjson (see redis_records.h). A record
// that cjson cannot read counts as absent. A binding is the key's base64 text, kept
// without expiry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace varaved::rendezvous::redis {

// Every script works on a run of endpoints: KEYS holds each endpoint's keys in turn
// (ScriptShape::keys_per_endpoint of them), ARGV first the arguments all share, then each
// endpoint's own in turn, and the answer is an array with one result per endpoint. On a
// Cluster a call carries one endpoint; on one server a call carries many, so that Redis
// starts the script once for all of them. Each reads what it needs of all its endpoints
// with one MGET (a missing key reads as false); the endpoints of a call have distinct
// ids, so no write of one changes what another read.

// Publish of fixed ids; KEYS record and hold; ARGV owner, record ttl (ms), hold ttl (ms),
// then each value. Written only when neither names another owner (the hold stands in for
// a record deleted on its own); 0 tells the caller it lost the id. A value equal to the
// stored one (an unchanged refresh) is ours without decoding it.
inline constexpr const char* kPublishFixedScript = R"lua(
local owner, ttl, hold_ttl = ARGV[1], ARGV[2], ARGV[3]
local stored = redis.call('MGET', unpack(KEYS))
local written = {}
for i = 1, #KEYS / 2 do
  local value = ARGV[3 + i]
  local current = stored[2 * i - 1] or stored[2 * i]
  written[i] = 1
  if current and current ~= value then
    local ok, record = pcall(cjson.decode, current)
    if ok and type(record) == 'table' and record.o ~= owner then written[i] = 0 end
  end
  if written[i] == 1 then
    redis.call('SET', KEYS[2 * i - 1], value, 'PX', ttl)
    redis.call('SET', KEYS[2 * i], value, 'PX', hold_ttl)
  end
end
return written
)lua";

// Publish of generated ids; KEYS record and binding; ARGV record ttl, then each value.
// Written unless the id is bound to a key (0: the caller lost it).
inline constexpr const char* kPublishGeneratedScript = R"lua(
local ttl = ARGV[1]
local bindings = {}
for i = 1, #KEYS / 2 do bindings[i] = KEYS[2 * i] end
local bound = redis.call('MGET', unpack(bindings))
local written = {}
for i = 1, #KEYS / 2 do
  if bound[i] then
    written[i] = 0
  else
    redis.call('SET', KEYS[2 * i - 1], ARGV[1 + i], 'PX', ttl)
    written[i] = 1
  end
end
return written
)lua";

// Claims; KEYS record, binding and hold; ARGV owner, record ttl, hold ttl, then each
// claim's value, claimant's host and the key it proved ('' for none). Refused (2) when
// the id is bound to another key; granted (1) to the bound key whoever holds the id; else
// granted when nobody holds it, we do, or the holder is for the same public IP address,
// binding the id to a proved key; else the holder's record (or its hold, when the record
// was deleted on its own), whose owner the caller checks for liveness.
inline constexpr const char* kClaimScript = R"lua(
local owner, ttl, hold_ttl = ARGV[1], ARGV[2], ARGV[3]
local stored = redis.call('MGET', unpack(KEYS))
local answers = {}
for i = 1, #KEYS / 3 do
  local value, host, key = ARGV[3 * i + 1], ARGV[3 * i + 2], ARGV[3 * i + 3]
  local bound = stored[3 * i - 1]
  local answer = 1
  if bound and bound ~= key then
    answer = 2
  elseif not bound then
    local current = stored[3 * i - 2] or stored[3 * i]
    if current and current ~= value then
      local ok, record = pcall(cjson.decode, current)
      if ok and type(record) == 'table' and record.o ~= owner and record.h ~= host then
        answer = current
      end
    end
    if answer == 1 and key ~= '' then redis.call('SET', KEYS[3 * i - 1], key) end
  end
  if answer == 1 then
    redis.call('SET', KEYS[3 * i - 2], value, 'PX', ttl)
    redis.call('SET', KEYS[3 * i], value, 'PX', hold_ttl)
  end
  answers[i] = answer
end
return answers
)lua";

// Takeovers of dead holders' ids, KEYS as a claim's; ARGV record ttl, hold ttl, then each
// takeover's holder as seen, value and the claimant's key. Taken (1) only when the holder
// (record, else hold) is still the one seen and no other key bound the id meanwhile.
inline constexpr const char* kTakeoverScript = R"lua(
local ttl, hold_ttl = ARGV[1], ARGV[2]
local stored = redis.call('MGET', unpack(KEYS))
local taken = {}
for i = 1, #KEYS / 3 do
  local seen, value, key = ARGV[3 * i], ARGV[3 * i + 1], ARGV[3 * i + 2]
  local bound = stored[3 * i - 1]
  local current = stored[3 * i - 2] or stored[3 * i]
  taken[i] = 0
  if (not bound or bound == key) and (not current or current == seen) then
    if not bound and key ~= '' then redis.call('SET', KEYS[3 * i - 1], key) end
    redis.call('SET', KEYS[3 * i - 2], value, 'PX', ttl)
    redis.call('SET', KEYS[3 * i], value, 'PX', hold_ttl)
    taken[i] = 1
  end
end
return taken
)lua";

// Withdrawals; KEYS record and hold; ARGV owner. Deletes both while this instance owns
// the id.
inline constexpr const char* kWithdrawScript = R"lua(
local owner = ARGV[1]
local stored = redis.call('MGET', unpack(KEYS))
local deleted = {}
for i = 1, #KEYS / 2 do
  local current = stored[2 * i - 1] or stored[2 * i]
  deleted[i] = 0
  if current then
    local ok, record = pcall(cjson.decode, current)
    if ok and type(record) == 'table' and record.o == owner then
      redis.call('DEL', KEYS[2 * i - 1], KEYS[2 * i])
      deleted[i] = 1
    end
  end
end
return deleted
)lua";

enum class Script : uint8_t { kPublishFixed, kPublishGenerated, kClaim, kTakeover, kWithdraw };
inline constexpr const char* kScripts[] = {kPublishFixedScript, kPublishGeneratedScript,
                                           kClaimScript, kTakeoverScript, kWithdrawScript};
inline constexpr size_t kScriptCount = std::size(kScripts);

// How a script's KEYS and ARGV divide among the endpoints of a call.
struct ScriptShape {
    size_t keys_per_endpoint;
    size_t shared_args;
    size_t args_per_endpoint;
};
inline constexpr ScriptShape kScriptShapes[] = {{2, 3, 1}, {2, 1, 1}, {3, 3, 3}, {3, 2, 3}, {2, 1, 0}};
static_assert(std::size(kScriptShapes) == kScriptCount);

}  // namespace varaved::rendezvous::redis
