// The secure channel's readers of outside bytes. The first byte picks one:
//   0  FrameOpener::open on a run of datagrams: each [seconds to wait u8][length u16 BE][bytes]
//   1  HandshakeResponder::read_hello (then write_reply when it took the hello)
//   2  HandshakeInitiator::read_reply after its own hello
//   3  StreamOpener::open on a run of messages: each [length u16 BE][bytes]
// Frames and stream messages are opened under fixed session keys (see kReceiveKey), so
// seeds sealed under them reach the epochs and the replay window.
#include <cstring>
#include <vector>

#include "secure/secure.h"

namespace {

using namespace varaved;

// The receiving key of the fuzzed session: 32 bytes of 0x5a.
constexpr uint8_t kReceiveByte = 0x5a;

SessionKeys fixed_keys() {
    SessionKeys keys;
    std::memset(keys.receive, kReceiveByte, kKeySize);
    std::memset(keys.send, 0xa5, kKeySize);
    return keys;
}

// Cuts the input into records; false when the rest is too short for one.
struct Reader {
    const uint8_t* data;
    size_t size;
    bool take(size_t n, const uint8_t** out) {
        if (size < n) return false;
        *out = data;
        data += n;
        size -= n;
        return true;
    }
    bool take_record(std::vector<uint8_t>* out) {
        const uint8_t* length_bytes = nullptr;
        if (!take(2, &length_bytes)) return false;
        size_t length = size_t(length_bytes[0]) << 8 | length_bytes[1];
        const uint8_t* bytes = nullptr;
        if (!take(length, &bytes)) return false;
        out->assign(bytes, bytes + length);  // exact size: ASan sees overruns
        return true;
    }
};

void fuzz_frames(Reader reader) {
    FrameOpener opener;
    int64_t now = 1000;
    opener.init(fixed_keys(), now);
    std::vector<uint8_t> datagram, out;
    const uint8_t* wait = nullptr;
    while (reader.take(1, &wait) && reader.take_record(&datagram)) {
        now += *wait;
        out.resize(datagram.size());  // as large as the frame can be, no larger
        int length = 0;
        FrameVerdict verdict =
            opener.open(datagram.data(), datagram.size(), out.data(), out.size(), &length, now);
        if (verdict == FrameVerdict::kOpened &&
            size_t(length) + kSealedFrameOverhead != datagram.size()) {
            __builtin_trap();
        }
    }
}

void fuzz_hello(const Reader& reader) {
    KeyPair gateway_key;
    std::memset(gateway_key.secret_key, 0x42, kKeySize);
    std::vector<uint8_t> hello(reader.data, reader.data + reader.size);
    HandshakeResponder responder(gateway_key);
    if (responder.read_hello(hello.data(), hello.size())) {
        uint8_t reply[kHelloReplySize];
        responder.write_reply(reply, sizeof reply);
    }
}

void fuzz_reply(const Reader& reader) {
    HandshakeInitiator initiator;
    uint8_t hello[kHelloSize];
    initiator.write_hello(hello, sizeof hello);
    std::vector<uint8_t> reply(reader.data, reader.data + reader.size);
    if (initiator.read_reply(reply.data(), reply.size())) __builtin_trap();  // cannot know our e
}

void fuzz_stream(Reader reader) {
    StreamOpener opener;
    opener.init(fixed_keys());
    std::vector<uint8_t> message, out;
    while (reader.take_record(&message)) {
        out.resize(message.size());
        opener.open(message.data(), message.size(), out.data(), out.size());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Reader reader{data + 1, size - 1};
    switch (data[0] % 4) {
        case 0:
            fuzz_frames(reader);
            break;
        case 1:
            fuzz_hello(reader);
            break;
        case 2:
            fuzz_reply(reader);
            break;
        case 3:
            fuzz_stream(reader);
            break;
    }
    return 0;
}
