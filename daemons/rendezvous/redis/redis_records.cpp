/*
 * Derives the Redis key and channel names the registry uses, and converts endpoint records,
 * instance messages and item lists to and from compact JSON with short field names. Every encoder
 * refuses names, texts or counts over their limits and output over its byte limit. Every decoder
 * refuses oversized input, the wrong JSON kind and missing or out-of-range fields by returning
 * nullopt. key_slot maps a key to its Cluster slot, using the text between braces when there is
 * any.
 */
#include "daemons/rendezvous/redis/redis_records.h"

#include <nlohmann/json.hpp>

#include "engine/wire/wire.h"

namespace varaved::rendezvous::redis {

namespace {

using Json = nlohmann::json;

// Reserving the full size first means the two appends need a single allocation.
std::string joined(std::string_view a, std::string_view b) {
    std::string text;
    text.reserve(a.size() + b.size());
    text.append(a);
    text.append(b);
    return text;
}

// dump() throws on text that is not valid UTF-8; such a value is not sent at all.
std::optional<std::string> dumped(const Json& json, size_t limit) {
    try {
        std::string text = json.dump();
        // The byte limit applies to the serialized text, after every field has been escaped.
        if (text.size() > limit) return std::nullopt;
        return text;
    } catch (const Json::exception&) {
        return std::nullopt;
    }
}

// Parses without exceptions; anything but an object or array of the expected kind is
// refused by the callers.
std::optional<Json> parsed(std::string_view text, size_t limit) {
    // Oversized text is refused before parsing, so it is never parsed at all.
    if (text.size() > limit) return std::nullopt;
    Json json = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (json.is_discarded()) return std::nullopt;
    return json;
}

// A string member no longer than `limit`, or nullopt.
std::optional<std::string> string_member(const Json& object, const char* name, size_t limit) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    const auto& text = found->get_ref<const std::string&>();
    if (text.size() > limit) return std::nullopt;
    return text;
}

std::optional<int64_t> integer_member(const Json& object, const char* name, int64_t low,
                                      int64_t high) {
    auto found = object.find(name);
    if (found == object.end() || !found->is_number_integer()) return std::nullopt;
    int64_t value = found->get<int64_t>();
    if (value < low || value > high) return std::nullopt;
    return value;
}

}  // namespace

// The id is wrapped in braces as a hash tag: prefix "varaved" and id "abc" give
// "varaved:ep:{abc}", in the same slot as the binding and hold keys of "abc".
std::string record_key(std::string_view prefix, std::string_view id) {
    return joined(prefix, ":ep:{") + std::string(id) + "}";
}

std::string binding_key(std::string_view prefix, std::string_view id) {
    return joined(prefix, ":bind:{") + std::string(id) + "}";
}

std::string hold_key(std::string_view prefix, std::string_view id) {
    return joined(prefix, ":hold:{") + std::string(id) + "}";
}

// This key and the instances key have no hash tag, so their slot comes from the whole name.
std::string settling_key(std::string_view prefix) {
    return joined(prefix, ":settling");
}

std::string instances_key(std::string_view prefix) {
    return joined(prefix, ":instances");
}

std::string items_key(std::string_view prefix, std::string_view instance) {
    return joined(prefix, ":items:{") + std::string(instance) + "}";
}

std::string channel_name(std::string_view prefix, std::string_view instance) {
    return joined(prefix, ":instance:") + std::string(instance);
}

std::optional<std::string> encode_record(const SharedEndpoint& endpoint) {
    if (endpoint.owner.size() > kMaxNameBytes || endpoint.host.size() > kMaxNameBytes)
        return std::nullopt;
    // The short names "o" and "h" are the fields the Lua scripts read with cjson.
    Json json = {{"o", endpoint.owner},
                 {"h", endpoint.host},
                 {"p", endpoint.port},
                 {"n", endpoint.nat_type},
                 {"f", endpoint.fixed ? 1 : 0}};
    return dumped(json, kMaxRecordBytes);
}

std::optional<SharedEndpoint> decode_record(std::string_view id, std::string_view value) {
    if (id.size() > kMaxNameBytes) return std::nullopt;
    auto json = parsed(value, kMaxRecordBytes);
    if (!json || !json->is_object()) return std::nullopt;
    auto owner = string_member(*json, "o", kMaxNameBytes);
    auto host = string_member(*json, "h", kMaxNameBytes);
    auto port = integer_member(*json, "p", 0, UINT16_MAX);
    auto nat = integer_member(*json, "n", INT32_MIN, INT32_MAX);
    auto fixed = integer_member(*json, "f", 0, 1);
    // Every field is required and the owner must not be empty; a port of 70000 or an "f" of 2
    // rejects the whole record.
    if (!owner || owner->empty() || !host || !port || !nat || !fixed) return std::nullopt;
    SharedEndpoint endpoint;
    endpoint.id = std::string(id);
    endpoint.owner = std::move(*owner);
    endpoint.host = std::move(*host);
    endpoint.port = static_cast<uint16_t>(*port);
    endpoint.nat_type = static_cast<int32_t>(*nat);
    endpoint.fixed = *fixed == 1;
    return endpoint;
}

std::optional<std::string> encode_message(const InstanceMessage& message) {
    if (message.target.size() > kMaxNameBytes || message.via.size() > kMaxNameBytes ||
        message.text.size() > kMaxTextBytes) {
        return std::nullopt;
    }
    Json json = {{"k", static_cast<int>(message.kind)},
                 {"t", message.target},
                 {"v", message.via},
                 {"x", message.text}};
    return dumped(json, kMaxMessageBytes);
}

std::optional<InstanceMessage> decode_message(std::string_view payload) {
    auto json = parsed(payload, kMaxMessageBytes);
    if (!json || !json->is_object()) return std::nullopt;
    // Only kinds 1 and 2 are accepted, and the target must not be empty.
    auto kind = integer_member(*json, "k", 1, 2);
    auto target = string_member(*json, "t", kMaxNameBytes);
    auto via = string_member(*json, "v", kMaxNameBytes);
    auto text = string_member(*json, "x", kMaxTextBytes);
    if (!kind || !target || target->empty() || !via || !text) return std::nullopt;
    InstanceMessage message;
    message.kind = static_cast<InstanceMessageKind>(*kind);
    message.target = std::move(*target);
    message.via = std::move(*via);
    message.text = std::move(*text);
    return message;
}

std::optional<std::string> encode_items(const std::vector<std::string>& items) {
    if (items.size() > kMaxItems) return std::nullopt;
    return dumped(Json(items), kMaxItemsBytes);
}

std::optional<std::vector<std::string>> decode_items(std::string_view value) {
    auto json = parsed(value, kMaxItemsBytes);
    if (!json || !json->is_array() || json->size() > kMaxItems) return std::nullopt;
    std::vector<std::string> items;
    for (const auto& item : *json) {
        // A single non-string element rejects the whole list.
        if (!item.is_string()) return std::nullopt;
        items.push_back(item.get<std::string>());
    }
    return items;
}

uint16_t key_slot(std::string_view key) {
    std::string_view hashed = key;
    size_t open = key.find('{');
    // The tag is the text between the first '{' and the first '}' after it, and only if it is
    // non-empty: "x:{abc}" hashes "abc", while "a{}b" hashes the whole key.
    if (open != std::string_view::npos) {
        size_t close = key.find('}', open + 1);
        if (close != std::string_view::npos && close > open + 1)
            hashed = key.substr(open + 1, close - open - 1);
    }
    uint16_t crc = crc16(reinterpret_cast<const uint8_t*>(hashed.data()),
                         static_cast<uint32_t>(hashed.size()));
    // Masking with 16383 equals taking the remainder by 16384, giving slots 0 to 16383.
    return static_cast<uint16_t>(crc & 16383);
}

}  // namespace varaved::rendezvous::redis
