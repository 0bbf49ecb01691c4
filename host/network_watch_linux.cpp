/*
 * Implements the network watch on Linux through libnl: a route netlink socket joined to the link,
 * IPv4 and IPv6 address and IPv4 and IPv6 route groups is read by a thread of its own. Each batch
 * of messages goes through on_message, which parses them into objects; judge turns each object
 * into a NetworkEvent and sets State::changed when network_event_matters says so, and watch calls
 * on_change once per batch with a change. The destructor stops the thread through running and the
 * stop wake-up, joins it, and only then frees the socket.
 */
#include <netlink/msg.h>
#include <netlink/netlink.h>
#include <netlink/route/addr.h>
#include <netlink/route/link.h>
#include <netlink/route/route.h>
#include <poll.h>

#include <thread>

#include "engine/net/net.h"
#include "host/network_watch.h"
#include "log/log.h"

namespace varaved {

// An own_if_index of 0 means there is no adapter to leave out; otherwise any event on that link is
// ignored, whatever its kind.
bool network_event_matters(const NetworkEvent& event, uint32_t own_if_index) {
    if (own_if_index != 0 && event.if_index == own_if_index) return false;
    if (event.kind == NetworkEvent::Kind::kRoute && event.protocol == kOurRouteProtocol) {
        return false;
    }
    return true;
}

struct NetworkWatch::State {
    uint32_t own_if_index = 0;
    std::function<void()> on_change;
    nl_sock* socket = nullptr;
    Wakeup stop;
    std::atomic<bool> running{true};
    bool changed = false;  // the watch's thread: a change that matters in this batch
    std::thread thread;
};

namespace {

// An object of a type not named here keeps the defaults, a link event on if_index 0, which is
// judged to matter.
NetworkEvent event_of(nl_object* object) {
    NetworkEvent event;
    std::string_view type = nl_object_get_type(object);
    if (type == "route/link") {
        event.if_index = static_cast<uint32_t>(rtnl_link_get_ifindex(reinterpret_cast<rtnl_link*>(object)));
    } else if (type == "route/addr") {
        event.kind = NetworkEvent::Kind::kAddress;
        event.if_index = static_cast<uint32_t>(rtnl_addr_get_ifindex(reinterpret_cast<rtnl_addr*>(object)));
    } else if (type == "route/route") {
        auto* route = reinterpret_cast<rtnl_route*>(object);
        event.kind = NetworkEvent::Kind::kRoute;
        event.protocol = rtnl_route_get_protocol(route);
        // A route without next hops keeps if_index 0 and is judged by its protocol alone; with
        // several next hops only the first one's link counts.
        if (rtnl_route_get_nnexthops(route) > 0) {
            event.if_index = static_cast<uint32_t>(rtnl_route_nh_get_ifindex(rtnl_route_nexthop_n(route, 0)));
        }
    }
    return event;
}

void judge(nl_object* object, void* context) {
    auto& state = *static_cast<NetworkWatch::State*>(context);
    if (network_event_matters(event_of(object), state.own_if_index)) state.changed = true;
}

int on_message(nl_msg* message, void* context) {
    nl_msg_parse(message, judge, context);
    return NL_OK;
}

void watch(NetworkWatch::State& state) {
    pollfd waits[2] = {{nl_socket_get_fd(state.socket), POLLIN, 0},
                       {state.stop.descriptor(), POLLIN, 0}};
    while (state.running) {
        if (poll(waits, 2, -1) < 0) continue;  // a signal
        // Stop is checked before reading, so a pending batch is dropped once the destructor has
        // rung.
        if (!state.running || (waits[1].revents & POLLIN) != 0) return;
        state.changed = false;
        // Everything that arrived, without waiting for more. Notifications the kernel
        // could not queue (a burst) count as a change: what they said is unknown.
        int result = 0;
        // The socket is non-blocking, so this drains until libnl reports -NLE_AGAIN; each message
        // runs on_message and judge, which may set changed.
        while ((result = nl_recvmsgs_default(state.socket)) >= 0) {
        }
        if (result != -NLE_AGAIN) state.changed = true;
        if (state.changed) state.on_change();
    }
}

}  // namespace

NetworkWatch::NetworkWatch(uint32_t own_if_index, std::function<void()> on_change)
    : state_(std::make_unique<State>()) {
    State& state = *state_;
    state.own_if_index = own_if_index;
    state.on_change = std::move(on_change);
    state.socket = nl_socket_alloc();
    if (state.socket == nullptr || !state.stop.valid()) return;
    // Notifications answer no request of ours, so sequence checks are off; every valid message
    // goes to on_message with the State as context.
    nl_socket_disable_seq_check(state.socket);
    nl_socket_modify_cb(state.socket, NL_CB_VALID, NL_CB_CUSTOM, on_message, &state);
    if (nl_connect(state.socket, NETLINK_ROUTE) != 0 ||
        nl_socket_add_memberships(state.socket, RTNLGRP_LINK, RTNLGRP_IPV4_IFADDR,
                                  RTNLGRP_IPV6_IFADDR, RTNLGRP_IPV4_ROUTE, RTNLGRP_IPV6_ROUTE,
                                  0) != 0 ||
        nl_socket_set_nonblocking(state.socket) != 0) {
        log_warning("host", "no notifications of network changes: a move is noticed only by "
                            "its silence");
        nl_socket_free(state.socket);
        state.socket = nullptr;
        return;
    }
    // The thread holds state by reference: state_ owns it and lives until the destructor has
    // joined the thread.
    state.thread = std::thread([&state] { watch(state); });
}

NetworkWatch::~NetworkWatch() {
    State& state = *state_;
    state.running = false;
    state.stop.ring();
    if (state.thread.joinable()) state.thread.join();
    if (state.socket != nullptr) nl_socket_free(state.socket);
}

bool NetworkWatch::valid() const { return state_->socket != nullptr; }

}  // namespace varaved
