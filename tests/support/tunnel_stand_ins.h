// Stand-ins for what the tunnel client works through, so that its controller and its
// conversation run in a test without an engine, an adapter or a host to change:
//   QuietHost      a host with no routes that takes every setting and logs the adapter's
//                  media state (host_apply sets it to 1, host_restore to 0)
//   StandInEngine  the engine's operations for TunnelState::engine, on one process-wide
//                  record; the connection's state is the test's to set, and what the
//                  client writes on the stream goes to a real gateway (or is kept)
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "daemons/gateway/gateway.h"
#include "host/host_system.h"
#include "tunnel/tunnel_state.h"
#include "tunnel/tunnel_wire.h"

namespace varaved::testing {

class QuietHost final : public HostSystem {
public:
    std::vector<std::string> log;
    bool read_routes(std::vector<RouteRow>& rows) override {
        rows.clear();
        return true;
    }
    bool add_route(const RouteRow&) override { return true; }
    bool delete_route(const RouteRow&) override { return true; }
    bool read_routes6(std::vector<Route6Row>& rows) override {
        rows.clear();
        return true;
    }
    bool add_route6(const Route6Row&) override { return true; }
    bool delete_route6(const Route6Row&) override { return true; }
    bool set_mtu(uint32_t, int) override { return true; }
    bool set_address(uint32_t, const char*, int) override { return true; }
    bool clear_addresses(uint32_t) override { return true; }
    void set_media_status(TapAdapter&, int connected) override {
        log.push_back("media " + std::to_string(connected));
    }
    int has_address(TapAdapter&, const char*) override { return 1; }
    void wait_second() override {}
    int dns_way_pick() override { return 0; }
    const char* dns_resolv_path() override { return "/nonexistent/resolv.conf"; }
    bool dns_point(int, const char*, const char*) override { return true; }
    void dns_revert(int, const char*) override {}
};

// A folder of its own for the host's recovery record and the settings (the known
// gateways), removed again at the end: the host operations write and delete that record,
// and a first encrypted contact pins the gateway's key in the settings folder.
class HostRecordFolder {
public:
    HostRecordFolder() {
        char pattern[] = "/tmp/varaved-tunnel-test.XXXXXX";
        if (mkdtemp(pattern) != nullptr) folder_ = pattern;
        setenv("VARAVED_HOST_RECORD", (folder_ + "/host-record").c_str(), 1);
        setenv("VARAVED_SETTINGS_DIR", folder_.c_str(), 1);
    }
    ~HostRecordFolder() {
        unsetenv("VARAVED_HOST_RECORD");
        unsetenv("VARAVED_SETTINGS_DIR");
        std::remove((folder_ + "/host-record").c_str());
        forget_gateways();
        rmdir(folder_.c_str());
    }
    std::string known_gateways() const { return folder_ + "/known_gateways"; }
    void forget_gateways() const { std::remove(known_gateways().c_str()); }

private:
    std::string folder_;
};

class StandInEngine final : public gateway::GatewayPorts {
public:
    int server_state = 1;
    int32_t state = 0;                   // of every connection the client opens
    std::vector<int64_t> connect_times;  // wall seconds of each p2p_connect
    std::vector<int32_t> closed;
    // Stream messages: what the client wrote, and what waits for its reads.
    std::vector<std::vector<uint8_t>> written;
    std::deque<std::vector<uint8_t>> waiting;
    gateway::Gateway* gateway = nullptr;  // answers what the client writes, when set
    std::vector<uint8_t> answer;          // else this waits after each write, when not empty
    // PEER_CLOSE held back on a guarded connection: on the client's (as its engine
    // counts them) and on the gateway's side; and which sides guard.
    int64_t client_close_claims = 0, gateway_close_claims = 0;
    // The peer's punches after a silence, counted on either side (p2p_refound_count).
    int64_t client_refound = 0, gateway_refound = 0;
    int64_t client_searches = 0;  // the engine's searches for the gateway (p2p_search_count)
    bool client_guarded = false, gateway_guarded = false;
    // Datagrams: the client's (also handed to the gateway, when set), the gateway's, and
    // the frames the gateway wrote into its adapter.
    std::vector<std::vector<uint8_t>> client_datagrams, gateway_datagrams, adapter_frames;

    StandInEngine() { current() = this; }
    ~StandInEngine() override { current() = nullptr; }

    TunnelEngine table() {
        TunnelEngine engine;
        engine.start = [](const char*, uint16_t, const char*, const EngineCallbacks*) { return 0; };
        engine.stop = [] {};
        engine.server_state = [] { return current()->server_state; };
        engine.server_text = [](char* buffer, int size) {
            std::snprintf(buffer, static_cast<size_t>(size), "198.51.100.1");
            return 12;
        };
        engine.connect = [](const char*) { return current()->connect(); };
        engine.query = [](int32_t id, ConnectionStatus* status) {
            return current()->query(id, status);
        };
        engine.close = [](int32_t id) { current()->close(id); };
        engine.rtt_us = [](int32_t) -> int64_t { return 1500; };
        engine.guard_close = [](int32_t id) {
            if (id != current()->open_) return -1;
            current()->client_guarded = true;
            return 0;
        };
        engine.close_claims = [](int32_t id) -> int64_t {
            return id == current()->open_ ? current()->client_close_claims : -1;
        };
        engine.refound_count = [](int32_t id) -> int64_t {
            return id == current()->open_ ? current()->client_refound : -1;
        };
        engine.search_count = [](int32_t id) -> int64_t {
            return id == current()->open_ ? current()->client_searches : -1;
        };
        engine.write = [](int32_t id, const uint8_t* data, int32_t length) {
            return current()->write(id, data, length);
        };
        engine.read = [](int32_t id, uint8_t* buffer, int32_t capacity) {
            return current()->read(id, buffer, capacity);
        };
        engine.send_datagrams = [](int32_t id, const P2pDatagram* items, int count) {
            for (int i = 0; i < count; ++i) {
                current()->client_datagram(id, items[i].data, items[i].length);
            }
            return count;
        };
        return engine;
    }

    // GatewayPorts: the gateway's answers wait for the client's reads.
    void write_stream(int32_t, const uint8_t* message, int length) override {
        waiting.emplace_back(message, message + length);
    }
    void send_datagram(int32_t, const uint8_t* message, int length) override {
        gateway_datagrams.emplace_back(message, message + length);
    }
    void write_adapter(const uint8_t* frame, int length) override {
        adapter_frames.emplace_back(frame, frame + length);
    }
    int64_t silence_ms(int32_t) override { return 0; }
    // The gateway closing the client's connection: the peer's close (state -4).
    void close_connection(int32_t id) override {
        if (id == open_) state = -4;
    }
    void guard_close(int32_t) override { gateway_guarded = true; }
    int64_t close_claims(int32_t) override { return gateway_close_claims; }
    int64_t refound_count(int32_t) override { return gateway_refound; }

    int32_t open_id() const { return open_; }

private:
    static StandInEngine*& current() {
        static StandInEngine* engine = nullptr;
        return engine;
    }
    int connect() {
        connect_times.push_back(wall_seconds(nullptr));
        waiting.clear();
        open_ = ++last_id_;
        return open_;
    }
    void close(int32_t id) {
        closed.push_back(id);
        if (id == open_) open_ = 0;
    }
    int query(int32_t id, ConnectionStatus* status) {
        if (id != open_) return -1;
        status->state = state;
        status->path_kind = 2;  // the gateway's public address
        std::snprintf(status->path_text, sizeof status->path_text, "198.51.100.11");
        return 0;
    }
    int write(int32_t id, const uint8_t* data, int32_t length) {
        if (id != open_) return -1;
        written.emplace_back(data, data + length);
        if (gateway != nullptr) {
            std::vector<uint8_t> copy(data, data + length);
            gateway->on_stream_message(id, copy.data(), length);
        } else if (!answer.empty()) {
            waiting.push_back(answer);
        }
        return length;
    }
    int client_datagram(int32_t id, const uint8_t* data, int32_t length) {
        client_datagrams.emplace_back(data, data + length);
        if (gateway != nullptr) gateway->on_datagram(id, data, length);
        return length;
    }
    int read(int32_t id, uint8_t* buffer, int32_t capacity) {
        if (id != open_ || waiting.empty()) return 0;
        std::vector<uint8_t> message = std::move(waiting.front());
        waiting.pop_front();
        int length = std::min(capacity, static_cast<int32_t>(message.size()));
        std::memcpy(buffer, message.data(), static_cast<size_t>(length));
        return length;
    }
    int32_t last_id_ = 0;
    int32_t open_ = 0;
};

}  // namespace varaved::testing
