/*
 * Encodes and decodes the JSON lines that a control client and the service exchange, each ended by
 * a newline. Requests name status, connect, disconnect, info or watch. Replies carry ok and may
 * add an error text, a status snapshot or connection details. Parsing never throws: json::parse
 * runs without exceptions, and each field is checked for type and range. Reply fields that are
 * missing or of the wrong type stay zero or empty rather than failing the reply. Writers and
 * readers come in pairs, status_object with read_status and info_object with read_info, so a field
 * added to one needs its twin. LineBuffer gathers received bytes into whole lines under a length
 * bound, and peer_allowed decides from socket credentials who may talk to the service.
 */
#include "control/control_protocol.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <limits>
#include <type_traits>

#include "tunnel/status_text.h"

namespace varaved::control {
namespace {

using nlohmann::json;

// Texts of the requests and the longest field each may carry (the tunnel's own fields).
constexpr size_t kMaxSerial = 35;
constexpr size_t kMaxAccount = 31;
constexpr size_t kMaxPassword = 31;
// read_text refuses a text longer than its limit rather than cutting it, so nothing longer than
// these reaches the tunnel.
constexpr size_t kMaxGatewayKey = 44;  // a key's base64 text

// Linear search over the five names; the match is exact and case-sensitive, and out is left
// unchanged when none matches.
bool kind_of(const std::string& name, RequestKind& out) {
    static const struct {
        const char* name;
        RequestKind kind;
    } kKinds[] = {{"status", RequestKind::kStatus},
                  {"connect", RequestKind::kConnect},
                  {"disconnect", RequestKind::kDisconnect},
                  {"info", RequestKind::kInfo},
                  {"watch", RequestKind::kWatch}};
    for (const auto& known : kKinds) {
        if (name == known.name) {
            out = known.kind;
            return true;
        }
    }
    return false;
}

// The return after the switch covers values outside the enum, which would otherwise reach the end
// of the function without a return.
const char* name_of(RequestKind kind) {
    switch (kind) {
        case RequestKind::kStatus: return "status";
        case RequestKind::kConnect: return "connect";
        case RequestKind::kDisconnect: return "disconnect";
        case RequestKind::kInfo: return "info";
        case RequestKind::kWatch: return "watch";
    }
    return "status";
}

// A text field of at most `limit` bytes, without NUL (the tunnel keeps C strings).
bool read_text(const json& object, const char* key, size_t limit, std::string& out,
               std::string& error) {
    auto found = object.find(key);
    // A missing key and a non-text value give the same error; the message says "connect" because
    // only read_connect calls this.
    if (found == object.end() || !found->is_string()) {
        error = std::string("connect needs \"") + key + "\" (a text)";
        return false;
    }
    const std::string& text = found->get_ref<const std::string&>();
    // Empty texts are refused too. With the password limit of 31, a 32-byte password fails with
    // "must be 1 to 31 bytes". A NUL inside would end the C string early, so it is refused.
    if (text.empty() || text.size() > limit || text.find('\0') != std::string::npos) {
        error = std::string("\"") + key + "\" must be 1 to " + std::to_string(limit) + " bytes";
        return false;
    }
    out = text;
    return true;
}

// An optional true or false; `out` stays as it is when the key is missing.
bool read_flag(const json& object, const char* key, bool& out, std::string& error) {
    auto found = object.find(key);
    // A missing key succeeds and leaves out as it was, so the default from the Request{} reset in
    // parse_request stands.
    if (found == object.end()) return true;
    if (!found->is_boolean()) {
        error = std::string("\"") + key + "\" must be true or false";
        return false;
    }
    out = found->get<bool>();
    return true;
}

// Fields are checked in order and the first failure stops, so error names that field. The serial,
// account and password are required. The gateway key is checked only when present: absent it stays
// empty, but present and not a valid text it is an error.
bool read_connect(const json& object, Request& out, std::string& error) {
    if (!read_text(object, "serial", kMaxSerial, out.serial, error) ||
        !read_text(object, "account", kMaxAccount, out.account, error) ||
        !read_text(object, "password", kMaxPassword, out.password, error)) {
        return false;
    }
    if (object.contains("gateway_key") &&
        !read_text(object, "gateway_key", kMaxGatewayKey, out.gateway_key, error)) {
        return false;
    }
    return read_flag(object, "default_route", out.default_route, error) &&
           read_flag(object, "allow_legacy", out.allow_legacy, error);
}

// Copies at most size - 1 bytes and always ends with NUL, so a long text is cut: a 20-byte text
// into a 16-byte field keeps 15 bytes. A missing or non-text key leaves out untouched. size must
// be at least 1.
void copy_field(char* out, size_t size, const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_string()) return;
    const std::string& text = found->get_ref<const std::string&>();
    size_t length = std::min(text.size(), size - 1);
    std::memcpy(out, text.data(), length);
    out[length] = '\0';
}

// A number of the reply as `Number`; 0 when missing, not a number or out of its range
// (a cast of an out-of-range value would be undefined).
template <typename Number>
Number number_field(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end() || !found->is_number()) return Number{};
    // Floating types take the number as is; integer types go through the branch matching how the
    // JSON holds the value.
    if constexpr (std::is_floating_point_v<Number>) {
        return found->get<Number>();
    } else if (found->is_number_unsigned()) {
        auto value = found->get<uint64_t>();
        // For int32_t, an unsigned 3000000000 exceeds 2147483647 and gives 0.
        return value <= static_cast<uint64_t>(std::numeric_limits<Number>::max())
                   ? static_cast<Number>(value) : Number{};
    } else if (found->is_number_integer()) {
        auto value = found->get<int64_t>();
        // For a signed Number the value must lie within its range: -5 fits int32_t, while
        // -3000000000 does not and gives 0.
        bool fits = std::is_signed_v<Number>
                        ? value >= static_cast<int64_t>(std::numeric_limits<Number>::lowest()) &&
                              value <= static_cast<int64_t>(std::numeric_limits<Number>::max())
                        : value >= 0;
        return fits ? static_cast<Number>(value) : Number{};
    } else {
        // A floating value for an integer field is truncated toward zero when in range, so 1500.7
        // for mtu gives 1500. The upper bound is strict because a 64-bit max rounds up when
        // converted to double.
        double value = found->get<double>();
        bool fits = value >= static_cast<double>(std::numeric_limits<Number>::lowest()) &&
                    value < static_cast<double>(std::numeric_limits<Number>::max());
        return fits ? static_cast<Number>(value) : Number{};
    }
}

// The key names here must match those read_info looks up.
json info_object(const ConnectionInfo& info) {
    return json{{"address", info.client_address}, {"mask", info.client_mask},
                {"gateway", info.gateway_address}, {"gateway_mask", info.gateway_mask},
                {"mtu", info.mtu}, {"elapsed_seconds", info.elapsed_seconds}};
}

// Text fields missing from object keep their earlier contents; missing numbers become 0.
void read_info(const json& object, ConnectionInfo& out) {
    copy_field(out.client_address, sizeof out.client_address, object, "address");
    copy_field(out.client_mask, sizeof out.client_mask, object, "mask");
    copy_field(out.gateway_address, sizeof out.gateway_address, object, "gateway");
    copy_field(out.gateway_mask, sizeof out.gateway_mask, object, "gateway_mask");
    out.mtu = number_field<int32_t>(object, "mtu");
    out.elapsed_seconds = number_field<int32_t>(object, "elapsed_seconds");
}

// "path" is the readable name and "path_kind" the number that read_status reads back. rtt goes out
// in milliseconds as a double: 12345 µs becomes 12.345.
json status_object(const TunnelSnapshot& s) {
    json object{{"state", s.status},
                {"registered", s.registration == 1},
                {"server", s.server},
                {"nat_type", s.nat_type},
                {"serial", s.serial},
                {"path", path_kind_name(s.path_kind)},
                {"path_kind", s.path_kind},
                {"rtt_ms", static_cast<double>(s.rtt_us) / 1000.0},
                {"bytes_sent", s.bytes_sent},
                {"bytes_received", s.bytes_received},
                {"uptime_seconds", s.uptime_seconds},
                {"routes_ready", s.routes_ready != 0},
                {"encrypted", s.encrypted != 0},
                {"frame_cipher", s.frame_cipher},
                {"fingerprint", s.fingerprint}};
    // These two are written only when non-empty; read_status then leaves them empty from the
    // Reply{} reset in parse_reply.
    if (s.pinned_fingerprint[0] != '\0') object["pinned_fingerprint"] = s.pinned_fingerprint;
    if (s.offered_key[0] != '\0') object["offered_key"] = s.offered_key;
    // Connection details are sent only while connected, so a reader finds "connection" only then.
    if (s.status == kTunnelConnected) object["connection"] = info_object(s.info);
    return object;
}

void read_status(const json& object, TunnelSnapshot& out) {
    out.status = number_field<int32_t>(object, "state");
    auto registered = object.find("registered");
    out.registration = registered != object.end() && registered->is_boolean() &&
                               registered->get<bool>() ? 1 : 0;
    copy_field(out.server, sizeof out.server, object, "server");
    out.nat_type = number_field<int32_t>(object, "nat_type");
    copy_field(out.serial, sizeof out.serial, object, "serial");
    out.path_kind = number_field<int32_t>(object, "path_kind");
    double rtt_ms = number_field<double>(object, "rtt_ms");
    // Converts back to microseconds, so 12.345 gives 12345. Zero, negative values and values of
    // 1e9 ms or more give 0, which keeps the product well within int64_t.
    out.rtt_us = rtt_ms > 0 && rtt_ms < 1e9 ? static_cast<int64_t>(rtt_ms * 1000.0) : 0;
    out.bytes_sent = number_field<uint64_t>(object, "bytes_sent");
    out.bytes_received = number_field<uint64_t>(object, "bytes_received");
    out.uptime_seconds = number_field<int32_t>(object, "uptime_seconds");
    // A service from before the field: its "connected" came with its routes as they were.
    auto routes_ready = object.find("routes_ready");
    // A field that is present but not a boolean counts as not ready.
    out.routes_ready = routes_ready == object.end() ||
                               (routes_ready->is_boolean() && routes_ready->get<bool>())
                           ? 1
                           : 0;
    auto encrypted = object.find("encrypted");
    // Only a true boolean counts as encrypted; a missing or mistyped field reads as unencrypted.
    out.encrypted = encrypted != object.end() && encrypted->is_boolean() &&
                            encrypted->get<bool>() ? 1 : 0;
    copy_field(out.frame_cipher, sizeof out.frame_cipher, object, "frame_cipher");
    copy_field(out.fingerprint, sizeof out.fingerprint, object, "fingerprint");
    copy_field(out.pinned_fingerprint, sizeof out.pinned_fingerprint, object,
               "pinned_fingerprint");
    copy_field(out.offered_key, sizeof out.offered_key, object, "offered_key");
    auto connection = object.find("connection");
    // A missing or non-object "connection" leaves info as reset by parse_reply.
    if (connection != object.end() && connection->is_object()) read_info(*connection, out.info);
}

// A compact dump with no indent has no raw newline, since strings escape control characters, so
// each object is exactly one '\n'-ended line.
std::string line_of(const json& object) {
    // Texts from the gateway need not be UTF-8: replaced rather than thrown at.
    return object.dump(-1, ' ', false, json::error_handler_t::replace) + "\n";
}

}  // namespace

// out is reset first, so no field of an earlier request survives a failed or shorter parse; with
// exceptions off, bad JSON comes back as a discarded value.
bool parse_request(std::string_view line, Request& out, std::string& error) {
    out = Request{};
    json object = json::parse(line.begin(), line.end(), nullptr, false);
    if (object.is_discarded()) {
        error = "not JSON";
        return false;
    }
    if (!object.is_object()) {
        error = "a request is a JSON object";
        return false;
    }
    auto name = object.find("request");
    if (name == object.end() || !name->is_string() ||
        !kind_of(name->get_ref<const std::string&>(), out.kind)) {
        error = "\"request\" must be status, connect, disconnect, info or watch";
        return false;
    }
    // Only connect carries fields; for the other kinds any extra keys are ignored.
    if (out.kind == RequestKind::kConnect) return read_connect(object, out, error);
    return true;
}

// Builds the line that parse_request reads; default_route is always sent, while the two optional
// keys follow the rule below.
std::string request_line(const Request& request) {
    json object{{"request", name_of(request.kind)}};
    if (request.kind == RequestKind::kConnect) {
        object["serial"] = request.serial;
        object["account"] = request.account;
        object["password"] = request.password;
        object["default_route"] = request.default_route;
        // Sent only when set, so that a service that does not know it is not refused.
        if (request.allow_legacy) object["allow_legacy"] = true;
        if (!request.gateway_key.empty()) object["gateway_key"] = request.gateway_key;
    }
    return line_of(object);
}

std::string ok_line() { return line_of(json{{"ok", true}}); }

std::string error_line(std::string_view message) {
    return line_of(json{{"ok", false}, {"error", message}});
}

std::string status_line(const TunnelSnapshot& snapshot) {
    return line_of(json{{"ok", true}, {"status", status_object(snapshot)}});
}

std::string info_line(const ConnectionInfo& info) {
    return line_of(json{{"ok", true}, {"info", info_object(info)}});
}

// Indented for people to read, unlike the one-line replies framed by newlines.
std::string status_json(const TunnelSnapshot& snapshot) {
    return status_object(snapshot).dump(2, ' ', false, json::error_handler_t::replace);
}

// Returns false only when the line is not an object with a boolean "ok". The error, status and
// info parts are optional, and has_status and has_info tell whether each came.
bool parse_reply(std::string_view line, Reply& out) {
    out = Reply{};
    json object = json::parse(line.begin(), line.end(), nullptr, false);
    if (object.is_discarded() || !object.is_object()) return false;
    auto ok = object.find("ok");
    if (ok == object.end() || !ok->is_boolean()) return false;
    out.ok = ok->get<bool>();
    auto error = object.find("error");
    if (error != object.end() && error->is_string()) out.error = error->get<std::string>();
    auto status = object.find("status");
    if (status != object.end() && status->is_object()) {
        out.has_status = true;
        read_status(*status, out.status);
    }
    auto info = object.find("info");
    if (info != object.end() && info->is_object()) {
        out.has_info = true;
        read_info(*info, out.info);
    }
    return true;
}

// kPathRelayed is checked first; values 1 to 3 count as direct, and any other value as none.
const char* path_kind_name(int32_t path_kind) {
    if (path_kind == kPathRelayed) return "relayed";
    if (path_kind >= 1 && path_kind <= 3) return "direct";
    return "none";
}

// Appends the data, then walks every ended line from the front: any ended line longer than
// kMaxLineLength, or a longer unfinished tail, returns false. The data stays appended even then;
// ControlClient closes the connection on false.
bool LineBuffer::append(const char* data, size_t length) {
    pending_.append(data, length);
    size_t start = 0;
    // Every line still waiting must fit; only the unfinished tail is checked against
    // the limit, lines already ended are the reader's to take.
    size_t newline;
    while ((newline = pending_.find('\n', start)) != std::string::npos) {
        if (newline - start > kMaxLineLength) return false;
        start = newline + 1;
    }
    return pending_.size() - start <= kMaxLineLength;
}

// Takes the first ended line, removes it and its newline, and drops one trailing '\r' so CRLF
// endings work. Returns false and leaves the buffer as is when no newline has arrived.
bool LineBuffer::next_line(std::string& line) {
    size_t newline = pending_.find('\n');
    if (newline == std::string::npos) return false;
    line.assign(pending_, 0, newline);
    pending_.erase(0, newline + 1);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return true;
}

// Root is always allowed. Others are allowed only when a service group is given, a negative value
// meaning none, and the peer's primary or supplementary groups include it.
bool peer_allowed(const PeerCredentials& peer, int64_t service_group) {
    if (peer.uid == 0) return true;
    if (service_group < 0) return false;
    auto group = static_cast<gid_t>(service_group);
    if (peer.gid == group) return true;
    return std::find(peer.groups.begin(), peer.groups.end(), group) != peer.groups.end();
}

}  // namespace varaved::control
