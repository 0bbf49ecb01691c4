// What the rendezvous instances keep in Redis and say to each other through it, and how
// a key maps to a Cluster slot. Everything read back from Redis passes through the
// decoders here, which trust nothing: a value or message that is too long, not JSON, or
// missing a field of the right type is refused (nullopt), never half-read.
//
// Keys (PREFIX is RedisSettings::key_prefix):
//   PREFIX:ep:{ID}          one endpoint's record, a JSON object (encode_record), PX ttl
//   PREFIX:hold:{ID}        a fixed id's record again, with a long ttl (kHoldTtlSeconds):
//                           who holds the id when its record was deleted on its own
//   PREFIX:bind:{ID}        the key a fixed id is bound to (base64), no expiry
//   PREFIX:instances        sorted set: instance name -> Redis time (ms) it counts as dead
//   PREFIX:settling         present (PX claim_settle_ms) while an instance that lost Redis
//                           waits for the others to beat again; an instance that starts
//                           meanwhile waits with it
//   PREFIX:items:{NAME}     JSON array of an instance's server-list items, PX ttl
//   PREFIX:instance:NAME    pub/sub channel of the messages to one instance
// The braces are Cluster hash tags: every record lands in the slot of its id alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "daemons/rendezvous/shared_registry.h"

namespace varaved::rendezvous::redis {

// Limits on what is read back; anything longer is dropped unread.
inline constexpr size_t kMaxRecordBytes = 1024;
inline constexpr size_t kMaxMessageBytes = 16384;
inline constexpr size_t kMaxNameBytes = 256;   // ids, instance names, hosts, targets
inline constexpr size_t kMaxTextBytes = 8192;  // an introduction's SRV_CONNECT payload
inline constexpr size_t kMaxItems = 16;        // server-list items of one instance
inline constexpr size_t kMaxItemsBytes = 4096;

std::string record_key(std::string_view prefix, std::string_view id);
std::string binding_key(std::string_view prefix, std::string_view id);
std::string hold_key(std::string_view prefix, std::string_view id);
// How long a fixed id's hold outlives its last refresh: it keeps the id with a live
// holder whose record went away, and goes away in time once nobody refreshes it.
inline constexpr int64_t kHoldTtlSeconds = 86400;
std::string instances_key(std::string_view prefix);
std::string settling_key(std::string_view prefix);
std::string items_key(std::string_view prefix, std::string_view instance);
std::string channel_name(std::string_view prefix, std::string_view instance);

// The record value: {"o":owner,"h":host,"p":port,"n":nat,"f":0|1}. The scripts on the
// Redis side read "o" and "h" with cjson, so these two names are part of the format.
// The id is not inside: it is in the key. nullopt when a text is not valid UTF-8 or
// too long.
std::optional<std::string> encode_record(const SharedEndpoint& endpoint);
std::optional<SharedEndpoint> decode_record(std::string_view id, std::string_view value);

// A message to another instance: {"k":kind,"t":target,"v":via,"x":text}.
std::optional<std::string> encode_message(const InstanceMessage& message);
std::optional<InstanceMessage> decode_message(std::string_view payload);

// An instance's server-list items: a JSON array of strings.
std::optional<std::string> encode_items(const std::vector<std::string>& items);
std::optional<std::vector<std::string>> decode_items(std::string_view value);

// The Cluster slot of a key: CRC-16/XMODEM of its hash tag (the text between the first
// '{' and the next '}', when not empty) or of the whole key, modulo 16384.
uint16_t key_slot(std::string_view key);

}  // namespace varaved::rendezvous::redis
