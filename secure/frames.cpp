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

void FrameSealer::init(const SessionKeys& keys, int64_t now_seconds) {
    ready_ = secure_init();
    derive_channel_key(keys.send, ChannelKey::kFrames, key_.key);
    cipher_ = keys.frame_cipher;
    noise::prepare(cipher_, &key_);
    epoch_ = 0;
    counter_ = 0;
    epoch_started_ = now_seconds;
    epoch_seconds_ = epoch_seconds_from_environment();
}

FrameSealer::~FrameSealer() {
    noise::wipe(&key_);
}

uint16_t FrameSealer::epoch() const {
    return epoch_;
}

bool FrameSealer::next_epoch(int64_t now_seconds) {
    if (epoch_ == kLastEpoch) {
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
    if (!ready_ || length > kLargestFrame || room < length + kSealedFrameOverhead) return -1;
    bool due = now_seconds - epoch_started_ >= epoch_seconds_ || counter_ >= kEpochMaxFrames;
    if (due && !next_epoch(now_seconds)) return -1;
    write_header(epoch_, counter_, out);
    noise::encrypt(cipher_, key_, counter_, out, kSealedFrameHeader, frame, length,
                   out + kSealedFrameHeader);
    ++counter_;
    return static_cast<int>(length + kSealedFrameOverhead);
}

// --- FrameOpener ---

void FrameOpener::init(const SessionKeys& keys, int64_t now_seconds) {
    (void)now_seconds;  // epoch 0 is held from the start; the clock matters from epoch 1
    current_ = Epoch{};
    previous_ = Epoch{};
    ahead_ = Epoch{};
    current_.held = secure_init();
    cipher_ = keys.frame_cipher;
    derive_channel_key(keys.receive, ChannelKey::kFrames, current_.key.key);
    noise::prepare(cipher_, &current_.key);
}

FrameOpener::~FrameOpener() {
    noise::wipe(&current_.key);
    noise::wipe(&previous_.key);
    noise::wipe(&ahead_.key);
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

// The epoch whose key opens frames of `number`, or null when none does (yet or any more).
FrameOpener::Epoch* FrameOpener::epoch_for(uint16_t number, int64_t now_seconds) {
    if (previous_.held && now_seconds >= previous_until_) {
        previous_.held = false;
        noise::wipe(&previous_.key);
    }
    if (!current_.held) return nullptr;
    if (number == current_.number) return &current_;
    if (previous_.held && number == previous_.number) return &previous_;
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

FrameVerdict FrameOpener::open(const uint8_t* datagram, size_t length, uint8_t* out, size_t room,
                               int* out_length, int64_t now_seconds) {
    if (out_length != nullptr) *out_length = 0;
    if (length < kSealedFrameOverhead || length - kSealedFrameOverhead > kLargestFrame ||
        read_be16_at(datagram) != kSealedFrameType) {
        return count(FrameVerdict::kMalformed);
    }
    size_t plain_length = length - kSealedFrameOverhead;
    uint16_t number = read_be16_at(datagram + 2);
    uint64_t counter = read_be64_at(datagram + 4);
    // No sealer sends these; a room too small is ours, but the frame is lost all the same.
    if (counter >= kEpochMaxFrames || room < plain_length) return count(FrameVerdict::kMalformed);
    Epoch* epoch = epoch_for(number, now_seconds);
    if (epoch == nullptr) {
        // Older than every key held: stale. Further ahead than kEpochsAhead: no key we
        // would derive could authenticate it, so it counts as forged.
        bool older = current_.held && number < current_.number;
        return count(older ? FrameVerdict::kStale : FrameVerdict::kForged);
    }
    if (epoch->window.too_old(counter)) return count(FrameVerdict::kStale);
    if (!epoch->window.may_accept(counter)) return count(FrameVerdict::kReplayed);
    if (!noise::decrypt(cipher_, epoch->key, counter, datagram, kSealedFrameHeader,
                        datagram + kSealedFrameHeader, length - kSealedFrameHeader, out)) {
        return count(FrameVerdict::kForged);
    }
    if (!epoch->window.accept(counter)) return count(FrameVerdict::kReplayed);
    if (epoch == &ahead_) move_ahead(now_seconds);
    if (out_length != nullptr) *out_length = static_cast<int>(plain_length);
    return count(FrameVerdict::kOpened);
}

}  // namespace varaved
