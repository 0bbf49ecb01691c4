// The encrypted channel between a VaraVED client and a VaraVED gateway: the handshake
// Noise_NX_25519_ChaChaPoly_SHA256 (the gateway sends its static key, the client checks
// it against the key it pinned), the stream channel for the login, the configuration
// and the route list, and sealed Ethernet frames with a replay window and key epochs.
// Every primitive is libsodium's; the handshake follows the Noise Protocol Framework
// (revision 34) to the letter, and nothing here is a construction of our own.
//
// Keys after the handshake. Split() gives each direction a 32-byte key; from each,
// libsodium's crypto_kdf_derive_from_key (BLAKE2b) derives
//   subkey 1, context "vvstream": the stream channel of that direction (a Noise
//             CipherState: ChaCha20-Poly1305 IETF, nonce 0, 1, 2, ... implicit);
//   subkey 2, context "vvframes": the frame key of epoch 0 of that direction.
// The frame key of epoch e+1 is Noise's Rekey() of the key of epoch e (ENCRYPT(k,
// 2^64-1, "", 32 zero bytes), first 32 bytes), so an old epoch's key cannot be derived
// from a newer one.
//
// Sealed frame (a datagram), big-endian:
//   0  type (u16, TUNNEL_SEALED_FRAME)   2  epoch (u16)   4  counter (u64)
//   12 ciphertext of the Ethernet frame  end-16  the AEAD's tag
// The 12 header bytes are the associated data.
//
// Renewed sessions (kRenewalFeature, when both sides offered it): a fresh handshake inside
// the live connection's stream channel gives new keys every few minutes; the epoch's top
// bit then tells the session (it alternates with each renewal, epochs count 0..0x7FFF
// below it), so that a receiver holds the old and the new session while the switch is
// under way. Their frames are padded: the plaintext is the frame, zeros, and a last byte
// that counts the padding with itself (1..16), a multiple of 16 bytes in all. The AEAD is the one the handshake chose
// (FrameCipher): ChaCha20-Poly1305 with the nonce 4 zero bytes and the counter
// little-endian (Noise's ChaChaPoly), or AES-256-GCM with the counter big-endian (Noise's
// AESGCM); Rekey() is that cipher's.
//
// Errors: checks and parsers return bool (false: refused, and nothing of the input may be
// trusted or kept); seal and open return a length, or -1 (FrameVerdict says why a frame
// did not open); file operations add a std::string* error for the person who must fix
// the file. Nothing here logs a key or a password.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace varaved {

inline constexpr char kNoiseProtocolName[] = "Noise_NX_25519_ChaChaPoly_SHA256";
// Mixed into the handshake hash by both sides before the first message.
inline constexpr char kNoisePrologue[] = "VaraVED tunnel 1";

enum SecureLayout : size_t {
    kKeySize = 32,
    kTagSize = 16,
    kHelloSize = 32 + 1,                                  // -> e, the frame ciphers offered
    kHelloReplySize = 32 + 32 + kTagSize + 1 + kTagSize,  // <- e, ee, s, es, the one chosen
    kSealedFrameHeader = 12,
    kSealedFrameOverhead = kSealedFrameHeader + kTagSize,
    kReplayWindowBits = 2048,
};

// The type field of a sealed frame (the tunnel's TUNNEL_SEALED_FRAME).
inline constexpr uint16_t kSealedFrameType = 0x1023;

// Seconds a sending epoch lasts before the sender moves to the next one, and the
// counter at which it moves on regardless.
inline constexpr int64_t kEpochSeconds = 120;
inline constexpr uint64_t kEpochMaxFrames = uint64_t{1} << 48;
// Seconds a receiver keeps the previous epoch's key after the next one was first seen.
inline constexpr int64_t kEpochOverlapSeconds = 10;
// How many epochs past its current one a receiver derives keys for. A sender moves on
// only while it seals, so on a quiet tunnel an epoch may hold a single frame; when that
// one is lost the next frame comes from two epochs on, and the receiver must follow.
// Bounded, because a frame naming a far epoch costs one Rekey() per epoch to refuse.
inline constexpr uint16_t kEpochsAhead = 16;

// The AEAD of sealed frames, chosen in the handshake: the client's hello offers a set
// (one bit each, ChaCha20-Poly1305 always), the gateway's reply names one of them.
// AES-256-GCM is offered and chosen only where the processor has AES instructions
// (libsodium has it only there); it uses Noise's AESGCM nonce, 4 zero bytes and the
// counter big-endian. The handshake and the stream channel are ChaCha20-Poly1305 always.
enum class FrameCipher : uint8_t { kChaCha20Poly1305 = 1, kAes256Gcm = 2 };
// A bit beside the frame ciphers in the hello's offer and the reply's choice: this side
// renews sessions inside the live connection and pads its sealed frames. The gateway sets
// it in its reply only when the hello offered it (a client that does not know it is never
// sent it); a gateway that does not know it ignores it and answers without it.
inline constexpr uint8_t kRenewalFeature = 0x80;
// Another bit of the same kind: the client pins a next key the gateway announces inside
// the channel (TUNNEL_NEXT_KEY), so the gateway may rotate its key without refusals.
inline constexpr uint8_t kKeyAnnouncementFeature = 0x40;
// The epoch's session bit under renewals, and the epochs below it.
inline constexpr uint16_t kSessionBit = 0x8000;
inline constexpr uint16_t kRenewedLastEpoch = 0x7FFF;
// Sealed frames of renewed sessions are padded to a multiple of this.
inline constexpr size_t kFramePadding = 16;
// The set this host can offer (bits of FrameCipher values).
uint8_t frame_ciphers_available();
const char* frame_cipher_name(FrameCipher cipher);

namespace secure_detail {
// Noise's SymmetricState with the CipherState inside it (ck, h, k, n), used by the two
// handshake classes only.
struct NoiseSymmetric {
    uint8_t chaining_key[kKeySize] = {};
    uint8_t hash[kKeySize] = {};
    uint8_t cipher_key[kKeySize] = {};
    bool has_key = false;
    uint64_t nonce = 0;
};
enum class HandshakeStep : uint8_t { kStart, kHalfway, kDone, kFailed };

// A frame key and, for AES-256-GCM, its expanded form (libsodium's
// crypto_aead_aes256gcm_state: 512 bytes, 16-aligned), made once per key rather than once
// per frame.
struct FrameKey {
    uint8_t key[kKeySize] = {};
    alignas(16) unsigned char expanded[512] = {};
};
}  // namespace secure_detail

// sodium_init(); false when libsodium cannot start. Safe to call more than once.
bool secure_init();

struct KeyPair {
    uint8_t public_key[kKeySize] = {};
    uint8_t secret_key[kKeySize] = {};
    ~KeyPair();  // wipes the secret
};

bool key_pair_generate(KeyPair* out);
// The gateway's long-term key: read from `path`, or made and written there (mode 0600,
// created exclusively) when the file does not exist. False, with `error` set, when the
// file exists but cannot be read or is not a key file, or cannot be created.
bool key_pair_load_or_create(const std::string& path, KeyPair* out, std::string* error);

// A public key as text (standard base64, 44 characters) and back.
std::string key_to_text(const uint8_t key[kKeySize]);
bool key_from_text(std::string_view text, uint8_t key[kKeySize]);
// The fingerprint users compare, as SSH shows one: "SHA256:" and the key's whole SHA-256
// in base64 without padding (50 characters).
std::string key_fingerprint(const uint8_t key[kKeySize]);
// A short form read out aloud beside it: the first 8 bytes of the key's SHA-256, hex, in
// pairs separated by colons ("3f:a2:...").
std::string key_fingerprint_short(const uint8_t key[kKeySize]);

// Stored passwords (a gateway's accounts): argon2id through libsodium's crypto_pwhash_str.
// The hash text ("$argon2id$...") carries its salt and limits. Empty when memory ran out.
std::string password_hash_make(std::string_view password);
// True for an argon2id hash text that libsodium can check against.
bool password_hash_valid(const std::string& hash);
bool password_hash_matches(const std::string& hash, std::string_view password);

// The two keys one side holds after the handshake.
struct SessionKeys {
    uint8_t send[kKeySize] = {};
    uint8_t receive[kKeySize] = {};
    FrameCipher frame_cipher = FrameCipher::kChaCha20Poly1305;  // what the handshake chose
    bool renewals = false;  // both sides offered kRenewalFeature
    bool key_announcements = false;  // both sides offered kKeyAnnouncementFeature
    ~SessionKeys();
};

// The client's side of the handshake.
class HandshakeInitiator {
  public:
    HandshakeInitiator();
    ~HandshakeInitiator();
    // The frame ciphers the hello offers, with kRenewalFeature and kKeyAnnouncementFeature
    // when this side has them (default: frame_ciphers_available() and both).
    void offer(uint8_t ciphers);
    // Writes the first message (-> e) into `out`; its length, or -1 when `room` is short.
    int write_hello(uint8_t* out, size_t room);
    // Reads the gateway's answer (<- e, ee, s, es); false when it does not authenticate
    // or has the wrong length. On success `remote_static` holds the gateway's key.
    bool read_reply(const uint8_t* in, size_t length);
    const uint8_t* remote_static() const;
    // The keys of the finished handshake (send: client to gateway).
    bool split(SessionKeys* out) const;

  private:
    secure_detail::NoiseSymmetric symmetric_;
    KeyPair ephemeral_;
    uint8_t remote_static_[kKeySize] = {};
    uint8_t offered_ = 0;  // 0: frame_ciphers_available() and renewals, at the hello
    FrameCipher chosen_ = FrameCipher::kChaCha20Poly1305;
    bool renewals_ = false;
    bool key_announcements_ = false;
    secure_detail::HandshakeStep step_ = secure_detail::HandshakeStep::kStart;
};

// The gateway's side.
class HandshakeResponder {
  public:
    explicit HandshakeResponder(const KeyPair& static_key);
    ~HandshakeResponder();
    // The frame ciphers this side may choose, with kRenewalFeature and
    // kKeyAnnouncementFeature when it has them (default: frame_ciphers_available() and both).
    void accept(uint8_t ciphers);
    bool read_hello(const uint8_t* in, size_t length);
    int write_reply(uint8_t* out, size_t room);
    bool split(SessionKeys* out) const;  // send: gateway to client

  private:
    secure_detail::NoiseSymmetric symmetric_;
    KeyPair static_key_;
    KeyPair ephemeral_;
    uint8_t remote_ephemeral_[kKeySize] = {};
    uint8_t acceptable_ = 0;  // 0: frame_ciphers_available() and renewals, at the reply
    uint8_t offered_ = 0;     // what the hello offered
    FrameCipher chosen_ = FrameCipher::kChaCha20Poly1305;
    bool renewals_ = false;
    bool key_announcements_ = false;
    secure_detail::HandshakeStep step_ = secure_detail::HandshakeStep::kStart;
};

// One direction of the stream channel (in-order, reliable: implicit nonces).
class StreamSealer {
  public:
    void init(const SessionKeys& keys);  // uses keys.send
    // Ciphertext and tag of `length` bytes into `out`; its length or -1.
    int seal(const uint8_t* plain, size_t length, uint8_t* out, size_t room);
    ~StreamSealer();

  private:
    uint8_t key_[kKeySize] = {};
    uint64_t nonce_ = 0;
    bool ready_ = false;
};
class StreamOpener {
  public:
    void init(const SessionKeys& keys);  // uses keys.receive
    // The plain length, or -1 when the message is forged, out of order or too short;
    // after a failure the channel is dead (every later open fails).
    int open(const uint8_t* in, size_t length, uint8_t* out, size_t room);
    ~StreamOpener();

  private:
    uint8_t key_[kKeySize] = {};
    uint64_t nonce_ = 0;
    bool ready_ = false;  // false before init and after a failure
};

// The sending side of frames. One thread seals at a time.
class FrameSealer {
  public:
    // Reads VARAVED_REKEY_SECONDS here, once: a shorter sending epoch (5 to 120 s) for
    // watching rekeying in the laboratory. `session_bit` (0 or kSessionBit) marks the
    // session's frames when keys.renewals.
    void init(const SessionKeys& keys, int64_t now_seconds, uint16_t session_bit = 0);
    // The datagram a frame of `length` bytes becomes (padding included).
    size_t sealed_size(size_t length) const;
    // Seals `frame` into `out` (room for sealed_size(length)); the datagram's length or
    // -1. Moves to the next epoch when the current one is kEpochSeconds old or has
    // sealed kEpochMaxFrames frames; -1 once epochs are used up (renew the session).
    int seal(const uint8_t* frame, size_t length, uint8_t* out, size_t room, int64_t now_seconds);
    // The epoch as the frames carry it (the session bit included).
    uint16_t epoch() const;
    uint16_t session_bit() const { return session_bit_; }
    // False once epochs are used up: nothing is sealed any more.
    bool ready() const { return ready_; }
    ~FrameSealer();

  private:
    friend struct FrameSealerTestAccess;  // the tests move the counter near its limit
    bool next_epoch(int64_t now_seconds);

    FrameCipher cipher_ = FrameCipher::kChaCha20Poly1305;
    secure_detail::FrameKey key_;
    uint16_t epoch_ = 0;
    uint16_t last_epoch_ = 0xFFFF;
    uint16_t session_bit_ = 0;
    bool padded_ = false;
    uint64_t counter_ = 0;  // the next frame's
    int64_t epoch_started_ = 0;
    int64_t epoch_seconds_ = kEpochSeconds;
    bool ready_ = false;  // false before init and once epochs are used up
};

// RFC 6479 sliding window over 64-bit counters.
class ReplayWindow {
  public:
    // True when `counter` is new (and marks it seen); false when seen or too old.
    // Call only after the frame authenticated.
    bool accept(uint64_t counter);
    // True when `counter` could still be accepted (cheap check before deciphering).
    bool may_accept(uint64_t counter) const;
    // True when `counter` lies below the window (so older than anything it can still tell).
    bool too_old(uint64_t counter) const;

  private:
    static constexpr size_t kBlockBits = 64;
    static constexpr size_t kBlocks = kReplayWindowBits / kBlockBits;
    // Counters this far below the highest one seen are still told apart; one block of
    // the ring is always the one being cleared for counters ahead (RFC 6479).
    static constexpr uint64_t kWindowSize = kReplayWindowBits - kBlockBits;

    uint64_t blocks_[kBlocks] = {};
    uint64_t next_ = 0;  // the highest counter accepted plus one; 0 = none yet
};

enum class FrameVerdict { kOpened, kMalformed, kForged, kReplayed, kStale };

struct FrameCounts {
    std::atomic<uint64_t> opened{0}, malformed{0}, forged{0}, replayed{0}, stale{0};
};

// The receiving side of frames: the current epoch, the previous one for a short
// overlap, and a later one (up to kEpochsAhead on) derived on demand and taken only
// once a frame under it authenticates. One thread opens at a time; counts() may be
// read from any thread.
//
// Verdicts: kMalformed, not a sealed frame (short, wrong type, a counter no sender
// uses); kForged, it does not authenticate or names an epoch too far ahead; kReplayed,
// its counter was seen; kStale, its counter is below the replay window or its epoch's
// key is gone.
class FrameOpener {
  public:
    void init(const SessionKeys& keys, int64_t now_seconds);
    // The keys of the renewed session, whose frames carry `session_bit`: held beside the
    // current session's until a frame authenticates under them, which makes them current
    // (the old session's last epoch stays for the overlap). False when the keys do not
    // follow the current session's (another cipher, no renewals).
    bool renew(const SessionKeys& keys, uint16_t session_bit);
    // The session bit of the current session's frames.
    uint16_t session_bit() const { return session_bit_; }
    // Opens `datagram` into `out` (room for length - kSealedFrameOverhead; not overlapping
    // the datagram); `out_length` is the frame's length when kOpened, else 0.
    FrameVerdict open(const uint8_t* datagram, size_t length, uint8_t* out, size_t room,
                      int* out_length, int64_t now_seconds);
    const FrameCounts& counts() const;
    ~FrameOpener();

  private:
    struct Epoch {
        secure_detail::FrameKey key;
        uint16_t number = 0;       // below the session bit under renewals
        uint16_t session_bit = 0;  // the session it belongs to
        bool held = false;
        ReplayWindow window;
    };
    Epoch* epoch_for(uint16_t session_bit, uint16_t number, int64_t now_seconds);
    Epoch* next_session_epoch(uint16_t number);
    void move_ahead(int64_t now_seconds);
    void take_next_session(int64_t now_seconds);
    FrameVerdict count(FrameVerdict verdict);

    FrameCipher cipher_ = FrameCipher::kChaCha20Poly1305;
    bool renewals_ = false;  // the epoch's top bit tells the session; frames are padded
    uint16_t session_bit_ = 0;
    Epoch current_;
    Epoch previous_;  // held until previous_until_
    int64_t previous_until_ = 0;
    Epoch ahead_;  // a later epoch's key, Rekey() of current_'s as often as it is later
    Epoch next_;   // the renewed session's epoch 0, until its first frame authenticates
    Epoch next_ahead_;  // a later epoch of the renewed session, derived from next_
    FrameCounts counts_;
};

}  // namespace varaved
