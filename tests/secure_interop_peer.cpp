// One side of the secure channel for tests/secure_interop.py, which runs the other side
// with an independent Noise implementation. Lines of hex on standard input and output:
//   secure_interop_peer initiator          prints the hello, reads the reply, prints the
//                                          gateway's static key (or "refused")
//   secure_interop_peer responder SECRET   reads the hello, prints the reply
// then answers, one line each:
//   seal T HEX         -> the sealed frame of HEX at time T
//   open T HEX         -> "opened HEX" or the verdict
//   stream-seal HEX    -> the stream channel's message
//   stream-open HEX    -> "opened HEX" or "refused"
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "secure/secure.h"

namespace varaved {
namespace {

std::string to_hex(const uint8_t* data, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        text += digits[data[i] >> 4];
        text += digits[data[i] & 15];
    }
    return text;
}

bool from_hex(const std::string& text, std::vector<uint8_t>* out) {
    if (text.size() % 2 != 0) return false;
    out->clear();
    for (size_t i = 0; i < text.size(); i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        char* end = nullptr;
        unsigned long value = std::strtoul(pair, &end, 16);
        if (end != pair + 2) return false;
        out->push_back(static_cast<uint8_t>(value));
    }
    return true;
}

void say(const std::string& line) {
    std::cout << line << '\n' << std::flush;
}

const char* verdict_name(FrameVerdict verdict) {
    switch (verdict) {
        case FrameVerdict::kOpened:
            return "opened";
        case FrameVerdict::kMalformed:
            return "malformed";
        case FrameVerdict::kForged:
            return "forged";
        case FrameVerdict::kReplayed:
            return "replayed";
        case FrameVerdict::kStale:
            return "stale";
    }
    return "?";
}

struct Channels {
    StreamSealer stream_sealer;
    StreamOpener stream_opener;
    FrameSealer frame_sealer;
    FrameOpener frame_opener;
};

// Serves the commands after the handshake until the input ends.
int serve(const SessionKeys& keys) {
    Channels channels;
    channels.stream_sealer.init(keys);
    channels.stream_opener.init(keys);
    channels.frame_sealer.init(keys, 0);
    channels.frame_opener.init(keys, 0);
    std::string command;
    while (std::cin >> command) {
        long long now = 0;
        if (command == "seal" || command == "open") std::cin >> now;
        std::string hex;
        std::vector<uint8_t> in;
        if (!(std::cin >> hex) || !from_hex(hex, &in)) return 2;
        std::vector<uint8_t> out(in.size() + kSealedFrameOverhead);
        if (command == "seal") {
            int n = channels.frame_sealer.seal(in.data(), in.size(), out.data(), out.size(), now);
            say(n < 0 ? "refused" : to_hex(out.data(), static_cast<size_t>(n)));
        } else if (command == "open") {
            int n = 0;
            FrameVerdict verdict =
                channels.frame_opener.open(in.data(), in.size(), out.data(), out.size(), &n, now);
            std::string line = verdict_name(verdict);
            if (verdict == FrameVerdict::kOpened)
                line += " " + to_hex(out.data(), static_cast<size_t>(n));
            say(line);
        } else if (command == "stream-seal") {
            int n = channels.stream_sealer.seal(in.data(), in.size(), out.data(), out.size());
            say(n < 0 ? "refused" : to_hex(out.data(), static_cast<size_t>(n)));
        } else if (command == "stream-open") {
            int n = channels.stream_opener.open(in.data(), in.size(), out.data(), out.size());
            say(n < 0 ? "refused" : "opened " + to_hex(out.data(), static_cast<size_t>(n)));
        } else {
            return 2;
        }
    }
    return 0;
}

int run_initiator() {
    HandshakeInitiator initiator;
    uint8_t hello[kHelloSize];
    if (initiator.write_hello(hello, sizeof hello) != static_cast<int>(kHelloSize)) return 1;
    say(to_hex(hello, sizeof hello));
    std::string hex;
    std::vector<uint8_t> reply;
    if (!(std::cin >> hex) || !from_hex(hex, &reply)) return 2;
    if (!initiator.read_reply(reply.data(), reply.size())) {
        say("refused");
        return 1;
    }
    say(to_hex(initiator.remote_static(), kKeySize));
    SessionKeys keys;
    if (!initiator.split(&keys)) return 1;
    return serve(keys);
}

int run_responder(const std::string& secret_hex) {
    std::vector<uint8_t> secret;
    if (!from_hex(secret_hex, &secret) || secret.size() != kKeySize) return 2;
    std::string text = key_to_text(secret.data());
    // The key file's reading is the one way in for a stored key: go through it.
    char path[] = "/tmp/secure-interop-XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return 2;
    std::string line = text + "\n";
    bool written = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    KeyPair key;
    std::string error;
    bool loaded = written && key_pair_load_or_create(path, &key, &error);
    unlink(path);
    if (!loaded) return 2;
    HandshakeResponder responder(key);
    std::string hex;
    std::vector<uint8_t> hello;
    if (!(std::cin >> hex) || !from_hex(hex, &hello)) return 2;
    uint8_t reply[kHelloReplySize];
    if (!responder.read_hello(hello.data(), hello.size()) ||
        responder.write_reply(reply, sizeof reply) != static_cast<int>(kHelloReplySize)) {
        say("refused");
        return 1;
    }
    say(to_hex(reply, sizeof reply));
    SessionKeys keys;
    if (!responder.split(&keys)) return 1;
    return serve(keys);
}

}  // namespace
}  // namespace varaved

int main(int argc, char** argv) {
    if (!varaved::secure_init()) return 2;
    if (argc == 2 && std::strcmp(argv[1], "initiator") == 0) return varaved::run_initiator();
    if (argc == 3 && std::strcmp(argv[1], "responder") == 0) return varaved::run_responder(argv[2]);
    std::fprintf(stderr, "usage: secure_interop_peer initiator | responder SECRET-HEX\n");
    return 2;
}
