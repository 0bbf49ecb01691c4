#include "daemons/rendezvous/endpoint_table.h"

#include <netinet/in.h>

#include "engine/net/net.h"

namespace varaved::rendezvous {

std::string address_key(const sockaddr_storage& address) {
    char text[kAddressTextSize] = {};
    sockaddr_to_text(reinterpret_cast<const sockaddr*>(&address), sizeof address, text,
                     sizeof text, nullptr);
    return text;
}

bool same_endpoint(const sockaddr_storage& a, const sockaddr_storage& b) {
    return a.ss_family == b.ss_family && address_port(a) == address_port(b) &&
           address_key(a) == address_key(b);
}

uint16_t address_port(const sockaddr_storage& address) {
    char text[kAddressTextSize] = {};
    uint16_t port = 0;
    sockaddr_to_text(reinterpret_cast<const sockaddr*>(&address), sizeof address, text,
                     sizeof text, &port);
    return port;
}

bool EndpointTable::alive(const Endpoint& endpoint, int64_t now) const {
    return endpoint.last_seen + limits_.expire_seconds >= now;
}

void EndpointTable::erase(Order::iterator position) {
    auto count = per_address_.find(address_key(position->address));
    if (count != per_address_.end() && --count->second == 0) per_address_.erase(count);
    by_id_.erase(position->id);
    order_.erase(position);
}

Endpoint& EndpointTable::insert(const std::string& id, const sockaddr_storage& address,
                                int64_t now) {
    // A full table gives up its longest-silent endpoint rather than refusing a newcomer.
    if (by_id_.size() >= limits_.max_endpoints && !order_.empty()) {
        if (keep_evicted_) evicted_.push_back(order_.back().id);
        erase(std::prev(order_.end()));
    }
    order_.push_front(Endpoint{});
    Endpoint& endpoint = order_.front();
    endpoint.id = id;
    endpoint.address = address;
    endpoint.last_seen = now;
    by_id_[id] = order_.begin();
    ++per_address_[address_key(address)];
    return endpoint;
}

void EndpointTable::move_address(Endpoint& endpoint, const sockaddr_storage& address,
                                 socklen_t length) {
    std::string old_key = address_key(endpoint.address);
    std::string new_key = address_key(address);
    if (old_key != new_key) {
        if (--per_address_[old_key] == 0) per_address_.erase(old_key);
        ++per_address_[new_key];
    }
    endpoint.address = address;
    endpoint.address_length = length;
}

Admission EndpointTable::admit(const std::string& id, const sockaddr_storage& address,
                               socklen_t length, int local_index, int64_t now,
                               bool registering, const std::string& proven_key,
                               bool bound_to_key) {
    std::string key = address_key(address);
    auto known = by_id_.find(id);
    if (known != by_id_.end()) {
        Endpoint& endpoint = *known->second;
        bool same_host = address_key(endpoint.address) == key;
        bool live = alive(endpoint, now);
        // A live endpoint that proved a key keeps its id from anyone without it, its own
        // host's neighbours too; the key the id is bound to takes it from anywhere.
        if (live && !endpoint.key.empty() && endpoint.key != proven_key) {
            return Admission::kIdOwnedElsewhere;
        }
        bool key_authority =
            !proven_key.empty() && (bound_to_key || endpoint.key == proven_key);
        // A live id stays with its host. A registration never takes it from another
        // host, and neither does a keep-alive that calls the id generated while the
        // holder registered it: the flag is the sender's word, and believing it would
        // let anyone move a fixed id to themselves. A generated id that a live holder
        // keeps alive does follow its keep-alives, since a roaming client changes IP.
        if (!same_host && live && (registering || endpoint.registered) && !key_authority) {
            return Admission::kIdOwnedElsewhere;
        }
        if (!same_host) {
            auto count = per_address_.find(key);
            if (count != per_address_.end() && count->second >= limits_.max_per_address) {
                return Admission::kAddressFull;
            }
        }
        move_address(endpoint, address, length);
        endpoint.local_index = local_index;
        endpoint.last_seen = now;
        order_.splice(order_.begin(), order_, known->second);
        return Admission::kAccepted;
    }
    auto count = per_address_.find(key);
    if (count != per_address_.end() && count->second >= limits_.max_per_address) {
        return Admission::kAddressFull;
    }
    Endpoint& endpoint = insert(id, address, now);
    endpoint.address_length = length;
    endpoint.local_index = local_index;
    return Admission::kAccepted;
}

Admission EndpointTable::admit_register(const std::string& id, const sockaddr_storage& address,
                                        socklen_t length, int local_index, int64_t now,
                                        const std::string& proven_key, bool bound_to_key) {
    Admission result =
        admit(id, address, length, local_index, now, true, proven_key, bound_to_key);
    if (result == Admission::kAccepted) {
        Endpoint& endpoint = *by_id_[id];
        endpoint.registered = true;
        endpoint.key = proven_key;
    }
    return result;
}

Admission EndpointTable::admit_keepalive(const std::string& id, bool generated,
                                         int32_t nat_type, const sockaddr_storage& address,
                                         socklen_t length, int local_index, int64_t now) {
    std::string holder_key;
    if (!generated) {
        // A fixed id keeps alive only the registration it made from this very socket;
        // anything else is told no, and the endpoint registers anew. That socket speaks
        // with the key its registration proved.
        auto known = by_id_.find(id);
        if (known == by_id_.end() || !known->second->registered ||
            !same_endpoint(known->second->address, address)) {
            return Admission::kNotRegistered;
        }
        holder_key = known->second->key;
    }
    Admission result = admit(id, address, length, local_index, now, false, holder_key, false);
    if (result == Admission::kAccepted) {
        Endpoint& endpoint = *by_id_[id];
        endpoint.nat_type = nat_type;
        if (generated) {
            endpoint.registered = false;
            endpoint.key.clear();
        }
    }
    return result;
}

const Endpoint* EndpointTable::find(const std::string& id) const {
    auto known = by_id_.find(id);
    return known == by_id_.end() ? nullptr : &*known->second;
}

Endpoint* EndpointTable::find(const std::string& id) {
    auto known = by_id_.find(id);
    return known == by_id_.end() ? nullptr : &*known->second;
}

bool EndpointTable::remove(const std::string& id) {
    auto known = by_id_.find(id);
    if (known == by_id_.end()) return false;
    erase(known->second);
    return true;
}

size_t EndpointTable::expire(int64_t now, std::vector<std::string>* forgotten) {
    size_t count = 0;
    while (!order_.empty() && !alive(order_.back(), now)) {
        if (forgotten != nullptr) forgotten->push_back(order_.back().id);
        erase(std::prev(order_.end()));
        ++count;
    }
    return count;
}

}  // namespace varaved::rendezvous
