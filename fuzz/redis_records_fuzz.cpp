// Arbitrary bytes as they could come back from Redis: an endpoint record, a message
// published to an instance, an instance's items. What is accepted must respect the
// limits and read back the same after being written again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemons/rendezvous/redis/redis_records.h"

using namespace varaved::rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    if (auto record = redis::decode_record("GW-1", bytes)) {
        if (record->owner.empty() || record->owner.size() > redis::kMaxNameBytes) __builtin_trap();
        auto again = redis::encode_record(*record);
        if (!again) __builtin_trap();
        auto reread = redis::decode_record("GW-1", *again);
        if (!reread || reread->owner != record->owner || reread->host != record->host ||
            reread->port != record->port || reread->nat_type != record->nat_type ||
            reread->fixed != record->fixed) {
            __builtin_trap();
        }
    }
    if (auto message = redis::decode_message(bytes)) {
        if (message->target.empty() || message->text.size() > redis::kMaxTextBytes)
            __builtin_trap();
        auto again = redis::encode_message(*message);
        if (!again) __builtin_trap();
        auto reread = redis::decode_message(*again);
        if (!reread || reread->kind != message->kind || reread->target != message->target ||
            reread->via != message->via || reread->text != message->text) {
            __builtin_trap();
        }
    }
    if (auto items = redis::decode_items(bytes)) {
        if (items->size() > redis::kMaxItems ||
            redis::decode_items(*redis::encode_items(*items)) != items) {
            __builtin_trap();
        }
    }
    redis::key_slot(bytes);
    return 0;
}
