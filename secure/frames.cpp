// Sealed frames: one datagram per Ethernet frame, its counter in the clear (datagrams
// are lost and reordered, so the nonce cannot be implicit), checked against a replay
// window only after the tag authenticated. Keys move on in epochs so that a key in
// use is never older than kEpochSeconds and no key seals more than kEpochMaxFrames.
//
// Timers (all on the caller's clock, `now_seconds`):
//   sending epoch:  kEpochSeconds (or VARAVED_REKEY_SECONDS) after it began, or at its
//                   kEpochMaxFrames-th frame, the next seal moves to epoch + 1;
//   previous epoch: the receiver keeps it kEpochOverlapSeconds after the first frame of
//                   the next authenticated (frames sealed just before the switch are
//                   still on their way), then drops its key.
#include <sodium.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "secure/noise.h"
#include "secure/secure.h"
#include "secure/session_keys.h"

namespace varaved {
namespace {

constexpr uint16_t kLastEpoch = UINT16_MAX;
constexpr int64_t kShortestEpochSeconds = 5;
constexpr size_t kLargestFrame = INT_MAX - kSealedFrameOverhead;

// The laboratory's knob: VARAVED_REKEY_SECONDS shortens the sending epoch so that
// rekeying can be watched; out of range is clamped, anything not a number ignored.
int64_t epoch_seconds_from_environment() {
    const char* text = std::getenv("VARAVED_REKEY_SECONDS");
    if (text == nullptr || *text == '\0') return kEpochSeconds;
    char* end = nullptr;
    long long seconds = std::strtoll(text, &end, 10);
    if (*end != '\0') return kEpochSeconds;
    if (seconds < kShortestEpochSeconds) return kShortestEpochSeconds;
    if (seconds > kEpochSeconds) return kEpochSeconds;
    return seconds;
}

void write_header(uint16_t epoch, uint64_t counter, uint8_t* out) {
    out[0] = static_cast<uint8_t>(kSealedFrameType >> 8);
    out[1] = static_cast<uint8_t>(kSealedFrameType);
    out[2] = static_cast<uint8_t>(epoch >> 8);
    out[3] = static_cast<uint8_t>(epoch);
    for (int i = 0; i < 8; ++i) out[4 + i] = static_cast<uint8_t>(counter >> (56 - 8 * i));
}

uint16_t read_be16_at(const uint8_t* in) {
    return static_cast<uint16_t>(in[0] << 8 | in[1]);
}

uint64_t read_be64_at(const uint8_t* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; ++i) value = value << 8 | in[i];
    return value;
}

}  // namespace

// --- FrameSealer ---

// The plaintext of a frame of `length` bytes: padded to a multiple of kFramePadding with
// a last byte that counts the padding with itself.
size_t padded_length(size_t length) {
    return (length + 1 + kFramePadding - 1) / kFramePadding * kFramePadding;
}

void FrameSealer::init(const SessionKeys& keys, int64_t now_seconds, uint16_t session_bit) {
    ready_ = secure_init();
    derive_channel_key(keys.send, ChannelKey::kFrames, key_.key);
    cipher_ = keys.frame_cipher;
    noise::prepare(cipher_, &key_);
    padded_ = keys.renewals;
    session_bit_ = keys.renewals ? static_cast<uint16_t>(session_bit & kSessionBit) : 0;
    last_epoch_ = keys.renewals ? kRenewedLastEpoch : kLastEpoch;
    epoch_ = 0;
    counter_ = 0;
    epoch_started_ = now_seconds;
    epoch_seconds_ = epoch_seconds_from_environment();
}

FrameSealer::~FrameSealer() {
    noise::wipe(&key_);
}

uint16_t FrameSealer::epoch() const {
    return static_cast<uint16_t>(session_bit_ | epoch_);
}

size_t FrameSealer::sealed_size(size_t length) const {
    return (padded_ ? padded_length(length) : length) + kSealedFrameOverhead;
}

bool FrameSealer::next_epoch(int64_t now_seconds) {
    if (epoch_ == last_epoch_) {
        ready_ = false;
        noise::wipe(&key_);
        return false;
    }
    noise::rekey(cipher_, &key_);
    ++epoch_;
    counter_ = 0;
    epoch_started_ = now_seconds;
    return true;
}

int FrameSealer::seal(const uint8_t* frame, size_t length, uint8_t* out, size_t room,
                      int64_t now_seconds) {
    if (!ready_ || length > kLargestFrame - kFramePadding || room < sealed_size(length)) {
        return -1;
    }
    bool due = now_seconds - epoch_started_ >= epoch_seconds_ || counter_ >= kEpochMaxFrames;
    if (due && !next_epoch(now_seconds)) return -1;
    write_header(epoch(), counter_, out);
    uint8_t* body = out + kSealedFrameHeader;
    size_t plain_length = length;
    if (padded_) {
        // Sealed in place: the frame, zeros, and the count of padding bytes.
        plain_length = padded_length(length);
        if (length > 0) std::memmove(body, frame, length);
        std::memset(body + length, 0, plain_length - length - 1);
        body[plain_length - 1] = static_cast<uint8_t>(plain_length - length);
        frame = body;
    }
    noise::encrypt(cipher_, key_, counter_, out, kSealedFrameHeader, frame, plain_length, body);
    ++counter_;
    return static_cast<int>(plain_length + kSealedFrameOverhead);
}

// --- FrameOpener ---

void FrameOpener::init(const SessionKeys& keys, int64_t now_seconds) {
    (void)now_seconds;  // epoch 0 is held from the start; the clock matters from epoch 1
    current_ = Epoch{};
    previous_ = Epoch{};
    ahead_ = Epoch{};
    next_ = Epoch{};
    next_ahead_ = Epoch{};
    current_.held = secure_init();
    cipher_ = keys.frame_cipher;
    renewals_ = keys.renewals;
    session_bit_ = 0;
    derive_channel_key(keys.receive, ChannelKey::kFrames, current_.key.key);
    noise::prepare(cipher_, &current_.key);
}

bool FrameOpener::renew(const SessionKeys& keys, uint16_t session_bit) {
    if (!renewals_ || !keys.renewals || keys.frame_cipher != cipher_ || !current_.held) {
        return false;
    }
    next_ = Epoch{};
    next_ahead_ = Epoch{};
    derive_channel_key(keys.receive, ChannelKey::kFrames, next_.key.key);
    noise::prepare(cipher_, &next_.key);
    next_.session_bit = static_cast<uint16_t>(session_bit & kSessionBit);
    next_.held = true;
    return true;
}

FrameOpener::~FrameOpener() {
    noise::wipe(&current_.key);
    noise::wipe(&previous_.key);
    noise::wipe(&ahead_.key);
    noise::wipe(&next_.key);
    noise::wipe(&next_ahead_.key);
}

const FrameCounts& FrameOpener::counts() const {
    return counts_;
}

FrameVerdict FrameOpener::count(FrameVerdict verdict) {
    switch (verdict) {
        case FrameVerdict::kOpened:
            counts_.opened.fetch_add(1, std::memory_order_relaxed);
            break;
        case FrameVerdict::kMalformed:
            counts_.malformed.fetch_add(1, std::memory_order_relaxed);
            break;
        case FrameVerdict::kForged:
            counts_.forged.fetch_add(1, std::memory_order_relaxed);
            break;
        case FrameVerdict::kReplayed:
            counts_.replayed.fetch_add(1, std::memory_order_relaxed);
            break;
        case FrameVerdict::kStale:
            counts_.stale.fetch_add(1, std::memory_order_relaxed);
            break;
    }
    return verdict;
}

// The renewed session's epoch `number` (derived from its epoch 0 on demand, taken only
// once a frame authenticates under it), or null when it is further on than kEpochsAhead.
FrameOpener::Epoch* FrameOpener::next_session_epoch(uint16_t number) {
    if (number == 0) return &next_;
    if (number > kEpochsAhead) return nullptr;
    if (!next_ahead_.held || next_ahead_.number != number) {
        noise::FrameKey key = next_.key;
        for (uint16_t step = 0; step < number; ++step) noise::rekey(cipher_, &key);
        next_ahead_.key = key;
        noise::wipe(&key);
        next_ahead_.number = number;
        next_ahead_.session_bit = next_.session_bit;
        next_ahead_.window = ReplayWindow{};
        next_ahead_.held = true;
    }
    return &next_ahead_;
}

// The epoch whose key opens frames of `number` in the session `session_bit`, or null
// when none does (yet or any more).
FrameOpener::Epoch* FrameOpener::epoch_for(uint16_t session_bit, uint16_t number,
                                           int64_t now_seconds) {
    if (previous_.held && now_seconds >= previous_until_) {
        previous_.held = false;
        noise::wipe(&previous_.key);
    }
    if (!current_.held) return nullptr;
    if (previous_.held && session_bit == previous_.session_bit && number == previous_.number) {
        return &previous_;
    }
    if (session_bit != session_bit_) {
        return next_.held && session_bit == next_.session_bit ? next_session_epoch(number)
                                                               : nullptr;
    }
    if (number == current_.number) return &current_;
    if (number < current_.number || number - current_.number > kEpochsAhead) return nullptr;
    if (!ahead_.held || ahead_.number != number) {
        // Derived on demand but taken only once a frame authenticates under it, so a
        // forged epoch number cannot move the receiver on. Forward from the nearest key.
        const Epoch& from = ahead_.held && ahead_.number < number ? ahead_ : current_;
        noise::FrameKey key = from.key;
        for (uint16_t step = from.number; step < number; ++step) noise::rekey(cipher_, &key);
        ahead_.key = key;
        noise::wipe(&key);
        ahead_.number = number;
        ahead_.session_bit = session_bit_;
        ahead_.window = ReplayWindow{};
        ahead_.held = true;
    }
    return &ahead_;
}

// A frame of a later epoch authenticated: the sender has moved on. The current epoch
// stays for the overlap; epochs skipped between them had no frame that arrived.
void FrameOpener::move_ahead(int64_t now_seconds) {
    previous_ = current_;
    previous_until_ = now_seconds + kEpochOverlapSeconds;
    current_ = ahead_;
    noise::wipe(&ahead_.key);
    ahead_.held = false;
}

// A frame of the renewed session authenticated: the peer has switched. The old session's
// current epoch stays for the overlap (frames sealed just before the switch are still on
// their way); its later epochs are never derived again.
void FrameOpener::take_next_session(int64_t now_seconds) {
    Epoch& taken = next_ahead_.held && next_ahead_.number != 0 ? next_ahead_ : next_;
    previous_ = current_;
    previous_until_ = now_seconds + kEpochOverlapSeconds;
    current_ = taken;
    session_bit_ = taken.session_bit;
    noise::wipe(&ahead_.key);
    ahead_.held = false;
    noise::wipe(&next_.key);
    next_.held = false;
    noise::wipe(&next_ahead_.key);
    next_ahead_.held = false;
}

FrameVerdict FrameOpener::open(const uint8_t* datagram, size_t length, uint8_t* out, size_t room,
                               int* out_length, int64_t now_seconds) {
    if (out_length != nullptr) *out_length = 0;
    if (length < kSealedFrameOverhead || length - kSealedFrameOverhead > kLargestFrame ||
        read_be16_at(datagram) != kSealedFrameType) {
        return count(FrameVerdict::kMalformed);
    }
    size_t plain_length = length - kSealedFrameOverhead;
    uint16_t field = read_be16_at(datagram + 2);
    uint16_t session_bit = renewals_ ? static_cast<uint16_t>(field & kSessionBit) : 0;
    uint16_t number = renewals_ ? static_cast<uint16_t>(field & kRenewedLastEpoch) : field;
    uint64_t counter = read_be64_at(datagram + 4);
    // No sealer sends these; a room too small is ours, but the frame is lost all the same.
    // A padded plaintext is never empty and always whole blocks.
    if (counter >= kEpochMaxFrames || room < plain_length ||
        (renewals_ && (plain_length == 0 || plain_length % kFramePadding != 0))) {
        return count(FrameVerdict::kMalformed);
    }
    Epoch* epoch = epoch_for(session_bit, number, now_seconds);
    if (epoch == nullptr) {
        // Older than every key held: stale. Further ahead than kEpochsAhead, or of a
        // session we hold no keys for: no key we would derive could authenticate it.
        bool older = current_.held && session_bit == session_bit_ && number < current_.number;
        return count(older ? FrameVerdict::kStale : FrameVerdict::kForged);
    }
    if (epoch->window.too_old(counter)) return count(FrameVerdict::kStale);
    if (!epoch->window.may_accept(counter)) return count(FrameVerdict::kReplayed);
    if (!noise::decrypt(cipher_, epoch->key, counter, datagram, kSealedFrameHeader,
                        datagram + kSealedFrameHeader, length - kSealedFrameHeader, out)) {
        return count(FrameVerdict::kForged);
    }
    if (renewals_) {
        // The sealer's padding: a count of 1 to 16 that it holds itself.
        size_t padding = out[plain_length - 1];
        if (padding == 0 || padding > kFramePadding) return count(FrameVerdict::kMalformed);
        plain_length -= padding;
    }
    if (!epoch->window.accept(counter)) return count(FrameVerdict::kReplayed);
    if (epoch == &ahead_) move_ahead(now_seconds);
    if (epoch == &next_ || epoch == &next_ahead_) take_next_session(now_seconds);
    if (out_length != nullptr) *out_length = static_cast<int>(plain_length);
    return count(FrameVerdict::kOpened);
}

}  // namespace varaved
