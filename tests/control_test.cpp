// The service's control protocol: requests, replies, the line bound, who may connect,
// and the service's file.
#include <gtest/gtest.h>

#include <string>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>

#include "control/control_protocol.h"
#include "control/control_socket.h"
#include "service/control_server.h"
#include "service/desired_state.h"
#include "service/service_config.h"

namespace varaved::control {
namespace {

// One row of the request table: the raw line given to parse_request, whether it must be accepted,
// the kind expected when accepted, and a fragment the error must contain when refused; kind is
// only checked on acceptance, so refused rows just fill it with kStatus.
struct RequestCase {
    const char* line;
    bool accepted;
    RequestKind kind;
    const char* error_part;  // a piece of the error text when refused
};

TEST(ControlProtocol, RequestsAreReadOrRefusedWithAReason) {
    // A 36-character serial inside an otherwise valid connect request; the table expects it
    // refused with an error naming serial, so 36 characters is past what a serial may hold.
    const std::string long_serial(36, 'S');
    const std::string too_long = R"({"request":"connect","serial":")" + long_serial +
                                 R"(","account":"a","password":"p"})";
    // Accepted rows show that an unknown extra field is ignored; refused rows cover broken JSON, a
    // non-object, unknown or non-string request names, missing, mistyped, empty or NUL-holding
    // connect fields, non-boolean flags, and gateway_key values that parse_request rejects.
    const RequestCase cases[] = {
        {R"({"request":"status"})", true, RequestKind::kStatus, ""},
        {R"({"request":"watch"})", true, RequestKind::kWatch, ""},
        {R"({"request":"disconnect","extra":1})", true, RequestKind::kDisconnect, ""},
        {R"({"request":"info"})", true, RequestKind::kInfo, ""},
        {R"({"request":"connect","serial":"GW-1","account":"a","password":"p"})", true,
         RequestKind::kConnect, ""},
        {"", false, RequestKind::kStatus, "not JSON"},
        {"{\"request\":", false, RequestKind::kStatus, "not JSON"},
        {"[1,2]", false, RequestKind::kStatus, "JSON object"},
        {R"({"request":"reboot"})", false, RequestKind::kStatus, "\"request\""},
        {R"({"request":7})", false, RequestKind::kStatus, "\"request\""},
        {R"({"request":"connect","account":"a","password":"p"})", false, RequestKind::kStatus,
         "serial"},
        {R"({"request":"connect","serial":"GW","account":"a","password":5})", false,
         RequestKind::kStatus, "password"},
        {R"({"request":"connect","serial":"GW","account":"","password":"p"})", false,
         RequestKind::kStatus, "account"},
        {R"({"request":"connect","serial":"G\u0000W","account":"a","password":"p"})", false,
         RequestKind::kStatus, "serial"},
        {R"({"request":"connect","serial":"GW","account":"a","password":"p","default_route":"yes"})",
         false, RequestKind::kStatus, "default_route"},
        {R"({"request":"connect","serial":"GW","account":"a","password":"p","allow_legacy":1})",
         false, RequestKind::kStatus, "allow_legacy"},
        {R"({"request":"connect","serial":"GW","account":"a","password":"p","gateway_key":""})",
         false, RequestKind::kStatus, "gateway_key"},
        {R"({"request":"connect","serial":"GW","account":"a","password":"p","gateway_key":)"
         R"("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})",
         false, RequestKind::kStatus, "gateway_key"},
        {too_long.c_str(), false, RequestKind::kStatus, "serial"},
    };
    // Each row starts from a fresh Request and error string, so nothing from the previous row can
    // make a case pass; the raw line is streamed on failure to name the row.
    for (const RequestCase& c : cases) {
        Request request;
        std::string error;
        bool accepted = parse_request(c.line, request, error);
        EXPECT_EQ(accepted, c.accepted) << c.line;
        if (accepted) {
            EXPECT_EQ(request.kind, c.kind) << c.line;
        } else {
            // Only a fragment is checked, so the error wording can change as long as it still
            // names the offending field or problem.
            EXPECT_NE(error.find(c.error_part), std::string::npos) << c.line << " -> " << error;
        }
    }
}

TEST(ControlProtocol, ConnectRequestTravelsWhole) {
    // request_of yields a Request of the given kind whose fields the test then fills in.
    Request sent = request_of(RequestKind::kConnect);
    sent.serial = "GW-LAB";
    sent.account = "demo";
    // The quote inside the password checks that request_line escapes it and parse_request restores
    // it exactly.
    sent.password = "pa\"ss";
    sent.default_route = true;
    std::string line = request_line(sent);
    ASSERT_EQ(line.back(), '\n');
    EXPECT_EQ(line.find("allow_legacy"), std::string::npos)
        << "not sent unless set: an older service would not know it";
    Request read;
    std::string error;
    // parse_request takes a line without its terminator, so the trailing newline that request_line
    // always adds is cut off first.
    ASSERT_TRUE(parse_request(line.substr(0, line.size() - 1), read, error)) << error;
    EXPECT_EQ(read.serial, "GW-LAB");
    EXPECT_EQ(read.account, "demo");
    EXPECT_EQ(read.password, "pa\"ss");
    EXPECT_TRUE(read.default_route);
    EXPECT_FALSE(read.allow_legacy);

    // An unset gateway_key is likewise left out of the line rather than sent empty.
    EXPECT_EQ(line.find("gateway_key"), std::string::npos);

    // Setting allow_legacy alone makes it appear and read back true; it is cleared again before
    // the gateway_key step so each round trip changes one thing.
    sent.allow_legacy = true;
    line = request_line(sent);
    ASSERT_TRUE(parse_request(line.substr(0, line.size() - 1), read, error)) << error;
    EXPECT_TRUE(read.allow_legacy);

    sent.allow_legacy = false;
    // A key of this form is accepted and must come back byte for byte.
    sent.gateway_key = "8x0YAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";
    line = request_line(sent);
    ASSERT_TRUE(parse_request(line.substr(0, line.size() - 1), read, error)) << error;
    EXPECT_EQ(read.gateway_key, sent.gateway_key);
}

// status_line serialises a TunnelSnapshot and parse_reply must rebuild every field from it,
// numeric and text alike.
TEST(ControlProtocol, StatusReplyCarriesTheSnapshot) {
    TunnelSnapshot snapshot;
    snapshot.status = kTunnelConnected;
    snapshot.registration = 1;
    snapshot.nat_type = 4;
    // The snapshot's text fields are fixed-size char arrays, so they are filled with snprintf,
    // which bounds each copy and terminates it.
    std::snprintf(snapshot.server, sizeof snapshot.server, "198.51.100.1");
    std::snprintf(snapshot.serial, sizeof snapshot.serial, "GW-LAB");
    snapshot.path_kind = 4;
    snapshot.rtt_us = 1500;
    // 5000000000 exceeds 4294967295, so any 32-bit step on the way would show up as a different
    // number when read back.
    snapshot.bytes_sent = 5000000000ULL;  // past 32 bits
    snapshot.bytes_received = 42;
    snapshot.encrypted = 1;
    std::snprintf(snapshot.frame_cipher, sizeof snapshot.frame_cipher, "AES-256-GCM");
    std::snprintf(snapshot.pinned_fingerprint, sizeof snapshot.pinned_fingerprint, "SHA256:old");
    std::snprintf(snapshot.offered_key, sizeof snapshot.offered_key, "8x0Y=");
    std::snprintf(snapshot.info.client_address, sizeof snapshot.info.client_address, "10.8.0.10");
    snapshot.info.mtu = 1400;
    Reply reply;
    ASSERT_TRUE(parse_reply(status_line(snapshot), reply));
    ASSERT_TRUE(reply.ok && reply.has_status);
    EXPECT_EQ(reply.status.status, kTunnelConnected);
    EXPECT_EQ(reply.status.registration, 1);
    EXPECT_EQ(reply.status.nat_type, 4);
    EXPECT_STREQ(reply.status.server, "198.51.100.1");
    EXPECT_STREQ(reply.status.serial, "GW-LAB");
    EXPECT_EQ(reply.status.path_kind, 4);
    EXPECT_EQ(reply.status.rtt_us, 1500);
    EXPECT_EQ(reply.status.bytes_sent, 5000000000ULL);
    EXPECT_EQ(reply.status.bytes_received, 42U);
    EXPECT_EQ(reply.status.encrypted, 1);
    EXPECT_STREQ(reply.status.frame_cipher, "AES-256-GCM");
    EXPECT_STREQ(reply.status.pinned_fingerprint, "SHA256:old");
    EXPECT_STREQ(reply.status.offered_key, "8x0Y=");
    EXPECT_STREQ(reply.status.info.client_address, "10.8.0.10");
    EXPECT_EQ(reply.status.info.mtu, 1400);
    // status_json is the readable form of the same snapshot; there path_kind 4 is written as
    // "relayed".
    EXPECT_NE(status_json(snapshot).find("\"path\": \"relayed\""), std::string::npos);
    // routes_ready was left at its default and the reply reads it as 0, so a field that is present
    // is taken as written; setting it to 1 then reads back 1.
    EXPECT_EQ(reply.status.routes_ready, 0);
    snapshot.routes_ready = 1;
    ASSERT_TRUE(parse_reply(status_line(snapshot), reply));
    EXPECT_EQ(reply.status.routes_ready, 1);
}

// A service from before routes_ready reported connected with its routes: a reply
// without the field reads as ready, so that `up` does not wait for ever.
TEST(ControlProtocol, AReplyWithoutRoutesReadyIsReady) {
    Reply reply;
    // Only state is present, so routes_ready falls back to 1.
    ASSERT_TRUE(parse_reply(R"({"ok":true,"status":{"state":1}})", reply));
    EXPECT_EQ(reply.status.routes_ready, 1);
    // A routes_ready that is present but not a number reads as 0, not as the missing-field
    // default.
    ASSERT_TRUE(parse_reply(R"({"ok":true,"status":{"state":1,"routes_ready":"yes"}})", reply));
    EXPECT_EQ(reply.status.routes_ready, 0);
}

TEST(ControlProtocol, ErrorsAndTextsThatAreNotUtf8StayReadable) {
    Reply reply;
    // error_line builds a failure reply whose text comes back unchanged in reply.error with ok
    // false.
    ASSERT_TRUE(parse_reply(error_line("a gateway is already set"), reply));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "a gateway is already set");
    TunnelSnapshot snapshot;
    snapshot.serial[0] = static_cast<char>(0xff);  // a gateway's bytes, not UTF-8
    // parse_reply still succeeds on this status line, so status_line writes such a byte in a form
    // the reply reader accepts.
    ASSERT_TRUE(parse_reply(status_line(snapshot), reply));
    EXPECT_TRUE(reply.ok);
    // Numbers out of their field's range read as 0, not as whatever a cast makes of them.
    ASSERT_TRUE(parse_reply(R"({"ok":true,"status":{"state":1e300,"nat_type":-5000000000,)"
                            R"("bytes_sent":-1,"rtt_ms":1e300,"uptime_seconds":2.5}})",
                            reply));
    EXPECT_EQ(reply.status.status, 0);
    EXPECT_EQ(reply.status.nat_type, 0);
    EXPECT_EQ(reply.status.bytes_sent, 0u);
    // rtt_ms at 1e300 is out of range, so rtt_us is left at 0.
    EXPECT_EQ(reply.status.rtt_us, 0);
    // A fractional 2.5 is truncated to 2 rather than refused.
    EXPECT_EQ(reply.status.uptime_seconds, 2);
    // Empty text, non-JSON, an ok that is not a boolean and a top-level array each make
    // parse_reply return false.
    for (const char* bad : {"", "nonsense", "{\"ok\":\"yes\"}", "[true]"}) {
        EXPECT_FALSE(parse_reply(bad, reply)) << bad;
    }
}

// LineBuffer gathers bytes from separate reads and hands out only whole lines, refusing input that
// would let a line grow past kMaxLineLength.
TEST(ControlProtocol, LinesAreBoundedAndCut) {
    LineBuffer buffer;
    std::string line;
    const std::string first = "{\"a\":1}\r\n{\"b\"";
    ASSERT_TRUE(buffer.append(first.data(), first.size()));
    // The CRLF ending is stripped as a whole, and the unfinished fragment after it stays buffered
    // for the next append.
    ASSERT_TRUE(buffer.next_line(line));
    EXPECT_EQ(line, "{\"a\":1}");
    EXPECT_FALSE(buffer.next_line(line));  // the second is not finished
    // These four bytes complete the buffered fragment into {"b":2}.
    ASSERT_TRUE(buffer.append(":2}\n", 4));
    ASSERT_TRUE(buffer.next_line(line));
    EXPECT_EQ(line, "{\"b\":2}");

    // Exactly kMaxLineLength bytes with no newline are accepted and so is the newline after them,
    // but one more byte first makes append fail: the bound counts the line's content, not its
    // terminator.
    const std::string at_limit(kMaxLineLength, 'x');
    LineBuffer fits;
    EXPECT_TRUE(fits.append(at_limit.data(), at_limit.size()));
    EXPECT_TRUE(fits.append("\n", 1));
    LineBuffer unfinished;
    EXPECT_TRUE(unfinished.append(at_limit.data(), at_limit.size()));
    EXPECT_FALSE(unfinished.append("x", 1));
    // A long line followed by a short one in the same read is refused too.
    const std::string over = std::string(kMaxLineLength + 1, 'x') + "\n{}\n";
    LineBuffer ended;
    // append fails for the whole chunk even though it also ends with a complete, short line.
    EXPECT_FALSE(ended.append(over.data(), over.size()));
}

// peer_allowed lets uid 0 in whether or not a group is set; anyone else needs a set group equal to
// their primary gid or listed among their supplementary groups.
TEST(ControlProtocol, PeersAreRootOrInTheGroup) {
    constexpr int64_t kGroup = 120;
    // -1 stands for no configured group, which leaves only root allowed.
    constexpr int64_t kNoGroup = -1;
    const struct {
        // Rows give the peer as uid, gid and supplementary groups, in that order.
        PeerCredentials peer;
        int64_t group;
        bool allowed;
    } cases[] = {
        {{0, 0, {}}, kGroup, true},
        {{0, 0, {}}, kNoGroup, true},
        {{1000, 120, {}}, kGroup, true},           // primary group
        {{1000, 1000, {27, 120}}, kGroup, true},   // supplementary group
        {{1000, 1000, {27, 121}}, kGroup, false},
        {{1000, 120, {120}}, kNoGroup, false},     // no group: root only
        {{120, 1000, {}}, kGroup, false},          // a uid equal to the gid is no member
    };
    for (const auto& c : cases) {
        EXPECT_EQ(peer_allowed(c.peer, c.group), c.allowed)
            << "uid " << c.peer.uid << " gid " << c.peer.gid << " group " << c.group;
    }
}

TEST(ServiceConfig, ReadsTheServerAndASavedConnection) {
    service::ServiceConfig config;
    std::string error;
    ASSERT_TRUE(service::parse_service_config(
        "rendezvous = \"198.51.100.1:9000\"\n[connection]\nserial = \"GW-1\"\naccount = \"a\"\n"
        "password = \"p\"\ndefault_route = true\nallow_legacy = true\n",
        config, error))
        << error;
    // A host:port string is split into server_host and server_port.
    EXPECT_EQ(config.server_host, "198.51.100.1");
    EXPECT_EQ(config.server_port, 9000);
    // A complete [connection] section sets connect_at_start and fills saved with its fields.
    ASSERT_TRUE(config.connect_at_start);
    EXPECT_EQ(config.saved.serial, "GW-1");
    EXPECT_TRUE(config.saved.default_route);
    EXPECT_TRUE(config.saved.allow_legacy);

    // The same config object is reused, so parse_service_config must reset fields: without a port
    // the port becomes 8888, and without [connection] connect_at_start turns back to false.
    ASSERT_TRUE(service::parse_service_config("rendezvous = \"example.net\"\n", config, error));
    EXPECT_EQ(config.server_port, 8888);
    EXPECT_FALSE(config.connect_at_start);
    ASSERT_TRUE(service::parse_service_config(
        "rendezvous = [\"a.example:9000\", \"198.51.100.2:9000\"]\n", config, error))
        << error;
    // A list of servers is joined into server_host with commas and their shared port becomes
    // server_port; a list whose ports differ is refused below with "same port".
    EXPECT_EQ(config.server_host, "a.example,198.51.100.2");
    EXPECT_EQ(config.server_port, 9000);

    // Each text must fail with an error holding its fragment; unknown keys are reported with their
    // line number and, inside [connection], with a connection. prefix.
    const struct {
        const char* text;
        const char* error_part;
    } refused[] = {
        {"", "rendezvous"},
        {"rendezvous = 5", "rendezvous"},
        {"rendezvous = [\"a:9000\", \"b\"]", "same port"},
        {"rendezvous = [\"a\", 5]", "rendezvous"},
        {"rendezvous = []", "rendezvous"},
        {"rendezvous = \"x\"\n[connection]\nserial = \"GW\"\n", "account"},
        {"rendezvous = \"x\"\nconnection = 3\n", "connection"},
        {"rendezvous = \"x\n", "line 1"},
        {"rendezvous = \"x\"\nrendevous = \"y\"\n", "line 2: unknown key \"rendevous\""},
        {"rendezvous = \"x\"\n[connection]\nserial = \"GW\"\naccount = \"a\"\npasword = \"p\"\n",
         "line 5: unknown key \"connection.pasword\""},
        {"rendezvous = \"x\"\n[connection]\nserial = \"GW\"\naccount = \"a\"\npassword = \"p\"\n"
         "allow_legacy = \"yes\"\n",
         "allow_legacy"},
        {"rendezvous = \"x\"\n[connection]\nserial = \"GW\"\naccount = \"a\"\npassword = \"p\"\n"
         "default_route = 1\n",
         "default_route"},
    };
    for (const auto& c : refused) {
        // config is reused across the failures too; only the return value and the error text are
        // checked.
        EXPECT_FALSE(service::parse_service_config(c.text, config, error)) << c.text;
        EXPECT_NE(error.find(c.error_part), std::string::npos) << c.text << " -> " << error;
    }
}

// The service's socket end to end, with the tunnel not started: requests are answered
// in order, errors keep the connection, an overlong line ends it, watchers get the
// status at once.
class ServedSocket : public ::testing::Test {
  protected:
    // Each test gets its own mkdtemp folder holding the socket and the state file, so no test sees
    // another's record.
    void SetUp() override {
        char folder[] = "/tmp/varaved-control-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
        path_ = folder_ + "/control";
        std::string error;
        // control_listen creates the socket file at path_ and returns the listening descriptor, or
        // a negative value with error set.
        listen_fd_ = control_listen(path_, -1, error);
        ASSERT_GE(listen_fd_, 0) << error;
        desired_ = std::make_unique<service::DesiredState>(folder_ + "/varavedd.state");
        // The server takes a raw pointer to desired_, which is why desired_ is declared before
        // server_ and so destroyed after it.
        server_ = std::make_unique<service::ControlServer>(listen_fd_, -1, desired_.get());
        // The client connects before the server has accepted anything; the connection waits on the
        // listening socket until serve_once picks it up.
        ASSERT_EQ(client_.open(path_), 0);
    }
    // The client is closed and the server destroyed before the listening descriptor is closed and
    // the files removed; desired_ is still alive here for its path.
    void TearDown() override {
        client_.close();
        server_.reset();
        if (listen_fd_ >= 0) ::close(listen_fd_);
        unlink(path_.c_str());
        unlink(desired_->path().c_str());
        rmdir(folder_.c_str());
    }
    // Lets the server accept and answer what arrived (poll returns as soon as something
    // is ready; the wait is only a cap).
    void serve() {
        // Three passes, each capped at 100 ms, let a single serve() cover accepting a connection
        // and then answering it, at most about 300 ms in all.
        for (int i = 0; i < 3; ++i) server_->serve_once(100);
    }
    // ask sends one request, lets the server run, then reads one reply, so it assumes exactly one
    // reply per request.
    Reply ask(const Request& request) {
        Reply reply;
        EXPECT_TRUE(client_.send(request));
        serve();
        EXPECT_TRUE(client_.read(reply));
        return reply;
    }

    std::string folder_, path_;
    int listen_fd_ = -1;
    std::unique_ptr<service::DesiredState> desired_;
    std::unique_ptr<service::ControlServer> server_;
    ControlClient client_;
};

TEST_F(ServedSocket, OnlyWhatSucceededIsRecordedForTheNextStart) {
    std::string error;
    // With no file yet, load returns nothing and leaves error empty, so a missing record is not
    // treated as an error.
    EXPECT_FALSE(desired_->load(error)) << "nothing recorded yet";
    EXPECT_EQ(error, "");
    Request connect = request_of(RequestKind::kConnect);
    connect.serial = "GW-1";
    connect.account = "a";
    connect.password = "p";
    // The connect fails because no tunnel runs here, and a failed request must leave the record
    // untouched.
    EXPECT_FALSE(ask(connect).ok) << "the tunnel is not running here";
    EXPECT_FALSE(desired_->load(error)) << "a refused connect is not recorded";
    // A successful disconnect is recorded, and load returns it as a Request.
    ASSERT_TRUE(ask(request_of(RequestKind::kDisconnect)).ok);
    auto recorded = desired_->load(error);
    ASSERT_TRUE(recorded) << error;
    EXPECT_EQ(recorded->kind, RequestKind::kDisconnect);
    ASSERT_TRUE(ask(request_of(RequestKind::kStatus)).ok);
    // status is answered but never recorded, so the record still holds the disconnect.
    EXPECT_EQ(desired_->load(error)->kind, RequestKind::kDisconnect) << "status changes nothing";
}

TEST(DesiredState, RecordsTheWholeRequestPrivatelyAndRefusesWhatItCannotRead) {
    char folder[] = "/tmp/varaved-state-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    std::string path = std::string(folder) + "/varavedd.state";
    service::DesiredState desired(path);
    Request connect = request_of(RequestKind::kConnect);
    connect.serial = "GW-9";
    connect.account = "alice";
    // A quote and a space in the password test that the record keeps text exactly.
    connect.password = "pa\"ss word";
    connect.default_route = true;
    connect.allow_legacy = true;
    std::string error;
    ASSERT_TRUE(desired.record(connect, error)) << error;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "it holds the password";
    auto loaded = desired.load(error);
    ASSERT_TRUE(loaded) << error;
    // Comparing the request lines checks every field at once, both flags included.
    EXPECT_EQ(request_line(*loaded), request_line(connect));

    // An empty file, a status request, a connect with no fields and non-JSON must each fail to
    // load with an error naming the file's path.
    const char* broken[] = {"", "{\"request\":\"status\"}", "{\"request\":\"connect\"}",
                            "not json"};
    for (const char* text : broken) {
        { std::ofstream(path, std::ios::trunc) << text << "\n"; }
        error.clear();
        EXPECT_FALSE(desired.load(error)) << text;
        EXPECT_NE(error.find(path), std::string::npos) << text << ": " << error;
    }
    // The mode is widened to 0644 so the next record has to bring it back to 0600.
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(desired.record(request_of(RequestKind::kDisconnect), error)) << error;
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "a record is never left wider than 0600";
    EXPECT_EQ(desired.load(error)->kind, RequestKind::kDisconnect);
    unlink(path.c_str());
    rmdir(folder);
}

TEST_F(ServedSocket, RequestsAreAnsweredInOrder) {
    Reply status = ask(request_of(RequestKind::kStatus));
    ASSERT_TRUE(status.ok && status.has_status);
    // Without a tunnel the status request is still answered, reporting kTunnelNotInitialised.
    EXPECT_EQ(status.status.status, kTunnelNotInitialised);
    Reply connect = ask([] {
        Request request = request_of(RequestKind::kConnect);
        request.serial = "GW-1";
        request.account = "a";
        request.password = "p";
        return request;
    }());
    EXPECT_FALSE(connect.ok);
    // The refusal carries this exact text and the connection stays usable for the requests that
    // follow.
    EXPECT_EQ(connect.error, "the tunnel is not running");
    Reply info = ask(request_of(RequestKind::kInfo));
    // info fails without a tunnel, while disconnect below still succeeds.
    EXPECT_FALSE(info.ok);
    EXPECT_TRUE(ask(request_of(RequestKind::kDisconnect)).ok);
    // watch answers at once with a status, so the client need not wait for a change.
    Reply watch = ask(request_of(RequestKind::kWatch));
    EXPECT_TRUE(watch.ok && watch.has_status);
}

TEST_F(ServedSocket, ABadLineIsAnsweredAndATooLongOneEndsTheConnection) {
    // Two requests in one write, the first broken.
    Request status = request_of(RequestKind::kStatus);
    // The broken fragment ends in its own newline, so the server sees two separate lines in one
    // read.
    std::string lines = "{\"request\":\n" + request_line(status);
    int fd = -1;
    {
        // The same socket file, reached without the client class, to send raw bytes.
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        // snprintf bounds the path to sun_path and terminates it.
        std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path_.c_str());
        fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ASSERT_EQ(::send(fd, lines.data(), lines.size(), 0), static_cast<ssize_t>(lines.size()));
    serve();
    char buffer[8192];
    // One recv may carry both replies or only the first; the code below reads again when the
    // second line has not arrived.
    ssize_t got = recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    LineBuffer received;
    ASSERT_TRUE(received.append(buffer, static_cast<size_t>(got)));
    std::string line;
    Reply reply;
    // The broken line gets a "not JSON" error reply first, in the order the lines were sent.
    ASSERT_TRUE(received.next_line(line) && parse_reply(line, reply));
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.error, "not JSON");
    if (!received.next_line(line)) {
        got = recv(fd, buffer, sizeof buffer, 0);
        ASSERT_GT(got, 0);
        ASSERT_TRUE(received.append(buffer, static_cast<size_t>(got)));
        ASSERT_TRUE(received.next_line(line));
    }
    ASSERT_TRUE(parse_reply(line, reply));
    EXPECT_TRUE(reply.ok && reply.has_status) << "the connection outlived the error";

    // Ten bytes past the bound with no newline, so the buffer cannot take the line.
    std::string overlong(kMaxLineLength + 10, 'x');
    ASSERT_EQ(::send(fd, overlong.data(), overlong.size(), 0), static_cast<ssize_t>(overlong.size()));
    serve();
    got = recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(got, 0);
    // The server sends an error reply naming the overlong line before it drops the connection.
    EXPECT_NE(std::string(buffer, static_cast<size_t>(got)).find("request line too long"),
              std::string::npos);
    serve();
    // recv returning 0 means the server closed its end.
    EXPECT_EQ(recv(fd, buffer, sizeof buffer, 0), 0) << "closed after the refusal";
    ::close(fd);
}

}  // namespace
}  // namespace varaved::control
