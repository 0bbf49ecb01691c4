// The secure channel: keys and the key file, the Noise_NX handshake, the stream channel,
// sealed frames with their verdicts, epochs and the replay window.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "secure/secure.h"
#include "secure/server_proof.h"

namespace varaved {

// Tests the secure channel library from end to end: the text forms and fingerprints of keys, the
// key file on disk, the two-message handshake between a client initiator and a gateway responder,
// the ordered stream channel, sealed datagram frames with their verdicts, epochs, replay window
// and session renewals, and the gateway's proof to the rendezvous server. Most tests first run the
// handshake helper, which goes through hello, reply and split so that both sides hold SessionKeys.
// The client's keys then init a sealer and the gateway's keys init an opener. Time is always
// passed in as explicit seconds, so the tests themselves drive epoch changes.
// FrameSealerTestAccess writes a sealer's private counter and epoch directly, so the frame-limit
// and last-epoch tests need not seal that many frames first.
struct FrameSealerTestAccess {
    static void set_counter(FrameSealer* sealer, uint64_t counter) { sealer->counter_ = counter; }
    static void set_epoch(FrameSealer* sealer, uint16_t epoch) { sealer->epoch_ = epoch; }
};

namespace {

// Turns each pair of hex digits into one byte, so "8520" gives {0x85, 0x20}. The loop needs both
// characters of a pair, so an odd last digit is dropped.
std::vector<uint8_t> from_hex(const char* text) {
    std::vector<uint8_t> out;
    for (size_t i = 0; text[i] != '\0' && text[i + 1] != '\0'; i += 2) {
        char pair[3] = {text[i], text[i + 1], 0};
        out.push_back(static_cast<uint8_t>(std::strtoul(pair, nullptr, 16)));
    }
    return out;
}

// Reads the whole file as raw bytes. A file that cannot be opened yields an empty string rather
// than an error.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Private, as a key file must be.
void write_file(const std::string& path, const std::string& text) {
    // The temporary stream is flushed and closed at the end of this statement, before chmod runs.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    // Every file written here starts at 0600. Tests that need another mode change it afterwards.
    chmod(path.c_str(), 0600);
}

// A folder of its own per test, removed with everything in it.
class TempFolder {
  public:
    // mkdtemp replaces the XXXXXX in place and creates the folder, so the pattern must be a
    // writable array and not a pointer to a literal.
    TempFolder() {
        char pattern[] = "/tmp/secure-test-XXXXXX";
        path_ = mkdtemp(pattern);
    }
    // Removes the folder with everything a test left in it, including key files and links.
    ~TempFolder() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    // With an empty name this gives the folder's own path with a trailing slash, which the
    // uncreatable-file test relies on.
    std::string file(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// RFC 7748, 6.1: Alice's secret and public key.
const char kAliceSecret[] = "7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb";
// Loading kAliceSecret as a key file must derive exactly this public key.
const char kAlicePublic[] = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// --- Keys ---

TEST(SecureKeys, TextsAndFingerprintsOfKnownKeys) {
    // secure_init must succeed before any key function is used; ASSERT ends the test at once if it
    // does not.
    ASSERT_TRUE(secure_init());
    const uint8_t zeros[kKeySize] = {};
    // SHA-256 of 32 zero bytes begins 66687aadf862bd77.
    EXPECT_EQ(key_to_text(zeros), std::string(43, 'A') + "=");
    EXPECT_EQ(key_fingerprint_short(zeros), "66:68:7a:ad:f8:62:bd:77");
    // As ssh-keygen -l prints the SHA-256 fingerprint: base64 without padding.
    EXPECT_EQ(key_fingerprint(zeros), "SHA256:Zmh6rfhivXdsj8GLjp+OIAiXFIVu4jOzkCpZHQ1fKSU");
    // A known public key makes a round trip: to text, then back to the same kKeySize bytes.
    std::vector<uint8_t> alice = from_hex(kAlicePublic);
    std::string text = key_to_text(alice.data());
    EXPECT_EQ(text, "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=");
    uint8_t back[kKeySize];
    ASSERT_TRUE(key_from_text(text, back));
    EXPECT_EQ(std::memcmp(back, alice.data(), kKeySize), 0);
}

// Only one exact text shape is accepted: full length, one padding character, the standard
// alphabet, unused low bits clear, and nothing around it. The entries break these rules one at a
// time.
TEST(SecureKeys, KeyTextsOtherThanOneCanonicalBase64KeyAreRefused) {
    const char* refused[] = {
        "",
        "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo",    // no padding
        "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo==",  // 45 characters
        "hSDwCYkwp1R0i33ctD73Wg2_Og0mOBr066SpjqqbTmo=",   // URL-safe alphabet
        "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmp=",   // unused low bits set
        " SDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTmo=",   // a space
        "hSDwCYkwp1R0i33ctD73Wg2/Og0mOBr066SpjqqbTm==",   // 31 bytes
    };
    for (const char* text : refused) {
        uint8_t key[kKeySize] = {};
        // The text is quoted in the failure message so that an empty entry or one starting with a
        // space stays visible.
        EXPECT_FALSE(key_from_text(text, key)) << '"' << text << '"';
    }
}

// Two fresh pairs must differ in both halves, so a generator that repeats its output fails here.
TEST(SecureKeys, GeneratedPairsDiffer) {
    KeyPair first, second;
    ASSERT_TRUE(key_pair_generate(&first));
    ASSERT_TRUE(key_pair_generate(&second));
    EXPECT_NE(std::memcmp(first.public_key, second.public_key, kKeySize), 0);
    EXPECT_NE(std::memcmp(first.secret_key, second.secret_key, kKeySize), 0);
}

// --- Key file ---

TEST(SecureKeyFile, MadeOnceWithMode0600ThenReadBack) {
    // Each test has its own folder, so the key path never exists beforehand and the first load
    // must create it.
    TempFolder folder;
    std::string path = folder.file("gateway.key");
    KeyPair made, read;
    std::string error;
    // The path does not exist yet, so this call takes the create branch.
    ASSERT_TRUE(key_pair_load_or_create(path, &made, &error)) << error;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits for the comparison.
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    // Only the secret's text plus one newline is stored. The public half is derived again on each
    // load.
    EXPECT_EQ(read_file(path), key_to_text(made.secret_key) + "\n");
    // The second call on the same path reads the file instead of creating it, and must give back
    // the same pair.
    ASSERT_TRUE(key_pair_load_or_create(path, &read, &error)) << error;
    EXPECT_EQ(std::memcmp(made.public_key, read.public_key, kKeySize), 0);
    EXPECT_EQ(std::memcmp(made.secret_key, read.secret_key, kKeySize), 0);
}

TEST(SecureKeyFile, AKnownSecretGivesItsPublicKey) {
    TempFolder folder;
    std::string path = folder.file("gateway.key");
    std::vector<uint8_t> secret = from_hex(kAliceSecret);
    write_file(path, key_to_text(secret.data()));  // without the newline: taken too
    KeyPair key;
    std::string error;
    ASSERT_TRUE(key_pair_load_or_create(path, &key, &error)) << error;
    // The public half is computed from the stored secret, so it matches the published value for
    // that secret.
    EXPECT_EQ(std::memcmp(key.public_key, from_hex(kAlicePublic).data(), kKeySize), 0);
}

TEST(SecureKeyFile, AFileThatIsNotAKeyIsRefusedAndLeftAlone) {
    std::string line = key_to_text(from_hex(kAliceSecret).data());
    // Besides the empty file and a lone newline, each entry differs from "one key line, one
    // optional newline" by one thing: a cut line, a blank line, a second line, a comment line, a
    // trailing space, a CRLF ending, or a long run of one letter.
    const std::string contents[] = {
        "",
        "\n",
        line.substr(0, 43) + "\n",
        line + "\n\n",
        line + "\n" + line + "\n",
        "# a comment\n" + line + "\n",
        line + " \n",
        line + "\r\n",
        std::string(4096, 'A'),
    };
    for (const std::string& content : contents) {
        // A fresh folder per entry, so each case starts from the file it wrote itself.
        TempFolder folder;
        std::string path = folder.file("gateway.key");
        write_file(path, content);
        KeyPair key;
        std::string error;
        EXPECT_FALSE(key_pair_load_or_create(path, &key, &error)) << '"' << content << '"';
        // The error must name the file's path, so the operator knows which file to look at.
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_EQ(read_file(path), content) << "a malformed key file is never replaced";
    }
}

// A key file group or others may open is refused with the way to fix it, and left as it
// is: its secret may have been read, so the operator decides.
TEST(SecureKeyFile, AKeyFileOpenToOthersIsRefused) {
    std::string line = key_to_text(from_hex(kAliceSecret).data()) + "\n";
    // Only modes where no group or other bit is set are taken. 0400 shows that a read-only owner
    // is fine, while any single read or write bit for group or others refuses the file.
    const struct {
        mode_t mode;
        bool taken;
    } cases[] = {{0600, true}, {0400, true},  {0640, false},
                 {0604, false}, {0620, false}, {0602, false}, {0644, false}};
    for (const auto& c : cases) {
        TempFolder folder;
        std::string path = folder.file("gateway.key");
        write_file(path, line);
        // write_file always leaves 0600, so the case's mode is set after it.
        ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
        KeyPair key;
        std::string error;
        // std::oct prints the failing mode as it is usually written, for example 640 rather than
        // 416.
        EXPECT_EQ(key_pair_load_or_create(path, &key, &error), c.taken) << std::oct << c.mode;
        if (!c.taken) {
            // The refusal must carry the exact command that fixes the mode.
            EXPECT_NE(error.find("chmod 600 " + path), std::string::npos) << error;
            EXPECT_EQ(read_file(path), line) << "left as it is";
        }
    }
}

// Gateways started at once on a new key file all read the one key that was made, never
// a half-written file.
TEST(SecureKeyFile, CreatorsAtOnceReadOneWholeKey) {
    // Six threads race to create the same missing file. There are 40 rounds, each in a fresh
    // folder, to give different interleavings a chance to show.
    constexpr int kCreators = 6;
    for (int round = 0; round < 40; ++round) {
        TempFolder folder;
        std::string path = folder.file("gateway.key");
        KeyPair keys[kCreators];
        bool loaded[kCreators] = {};
        std::string errors[kCreators];
        std::vector<std::thread> creators;
        for (int i = 0; i < kCreators; ++i) {
            // i is captured by value, so each thread writes only its own slot of the shared arrays
            // and no element is written by two threads.
            creators.emplace_back(
                [&, i] { loaded[i] = key_pair_load_or_create(path, &keys[i], &errors[i]); });
        }
        // All threads are joined before their results are read, so the writes are visible to this
        // thread.
        for (auto& creator : creators) creator.join();
        for (int i = 0; i < kCreators; ++i) {
            ASSERT_TRUE(loaded[i]) << "round " << round << ": " << errors[i];
            // Every thread, whether it created the key or read it, must end with thread 0's public
            // key.
            EXPECT_EQ(std::memcmp(keys[i].public_key, keys[0].public_key, kKeySize), 0);
        }
        // The file holds exactly one whole key line, the one every thread loaded.
        EXPECT_EQ(read_file(path), key_to_text(keys[0].secret_key) + "\n");
    }
}

TEST(SecureKeyFile, ADanglingLinkIsNotFollowedWhenTheKeyIsMade) {
    // Made exclusively: a link planted at the key's path cannot steer the secret elsewhere.
    TempFolder folder;
    std::string path = folder.file("gateway.key"), target = folder.file("elsewhere");
    // The link points at a file that does not exist, so the key path looks absent. The load must
    // neither succeed nor create the link's target.
    ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
    KeyPair key;
    std::string error;
    EXPECT_FALSE(key_pair_load_or_create(path, &key, &error));
    EXPECT_FALSE(error.empty());
    // access returns nonzero when the target does not exist.
    EXPECT_NE(access(target.c_str(), F_OK), 0) << "no key written through the link";
}

TEST(SecureKeyFile, UnreadableOrUncreatableIsAnError) {
    TempFolder folder;
    KeyPair key;
    std::string error;
    EXPECT_FALSE(key_pair_load_or_create(folder.file(""), &key, &error));  // the folder itself
    EXPECT_FALSE(error.empty());
    error.clear();
    // The parent folder is missing, so the key can be neither read nor created, and the error must
    // say so.
    EXPECT_FALSE(key_pair_load_or_create(folder.file("missing/gateway.key"), &key, &error));
    EXPECT_FALSE(error.empty());
}

// --- Handshake ---

struct Session {
    // A fresh gateway key is made for each handshake. client and gateway hold each side's keys
    // from split.
    KeyPair gateway_key;
    SessionKeys client, gateway;
};

// A whole handshake; false when any step fails.
// A whole handshake; false when any step fails. Without `renewals` the client does not
// offer them: the frames keep the format of peers that do not renew.
bool handshake(Session* session, bool renewals = false) {
    // The steps run in protocol order: client hello, gateway reads it, gateway reply, client reads
    // it, client checks the static key, then both split. && stops at the first failing step, so no
    // later step runs after it.
    if (!key_pair_generate(&session->gateway_key)) return false;
    HandshakeInitiator client;
    HandshakeResponder gateway(session->gateway_key);
    // The client offers every frame cipher this build has. accept is never called on the gateway,
    // so it answers with its own defaults.
    client.offer(static_cast<uint8_t>(frame_ciphers_available() | (renewals ? kRenewalFeature : 0)));
    uint8_t hello[kHelloSize], reply[kHelloReplySize];
    // Each write returns the bytes it wrote, which must be exactly the message size. int{} makes
    // the comparison an int comparison.
    return client.write_hello(hello, sizeof hello) == int{kHelloSize} &&
           gateway.read_hello(hello, sizeof hello) &&
           gateway.write_reply(reply, sizeof reply) == int{kHelloReplySize} &&
           client.read_reply(reply, sizeof reply) &&
           std::memcmp(client.remote_static(), session->gateway_key.public_key, kKeySize) == 0 &&
           client.split(&session->client) && gateway.split(&session->gateway);
}

// A whole handshake with what the client offers and the gateway accepts; false when
// any step fails.
bool agree(const KeyPair& gateway_key, uint8_t offered, uint8_t acceptable,
           SessionKeys* client_keys, SessionKeys* gateway_keys) {
    // Unlike handshake, the gateway's acceptable set is given through accept, and the gateway's
    // static key is not checked.
    HandshakeInitiator client;
    HandshakeResponder gateway(gateway_key);
    client.offer(offered);
    gateway.accept(acceptable);
    uint8_t hello[kHelloSize], reply[kHelloReplySize];
    return client.write_hello(hello, sizeof hello) == int{kHelloSize} &&
           gateway.read_hello(hello, sizeof hello) &&
           gateway.write_reply(reply, sizeof reply) == int{kHelloReplySize} &&
           client.read_reply(reply, sizeof reply) && client.split(client_keys) &&
           gateway.split(gateway_keys);
}

TEST(SecureHandshake, BothSidesEndWithMatchingKeys) {
    Session session;
    ASSERT_TRUE(handshake(&session));
    EXPECT_EQ(std::memcmp(session.client.send, session.gateway.receive, kKeySize), 0);
    EXPECT_EQ(std::memcmp(session.client.receive, session.gateway.send, kKeySize), 0);
    EXPECT_NE(std::memcmp(session.client.send, session.client.receive, kKeySize), 0);
    Session other;
    // A second handshake with new ephemeral keys must give different session keys.
    ASSERT_TRUE(handshake(&other));
    EXPECT_NE(std::memcmp(session.client.send, other.client.send, kKeySize), 0);
}

// The hello offers the client's frame ciphers, the reply names the gateway's choice;
// both sides end with it in their keys, and frames sealed under it open on the other side
// across an epoch change.
TEST(SecureHandshake, TheFrameCipherIsTheOneBothOffer) {
    // The FrameCipher values are used as bits of the offer and acceptance masks.
    constexpr uint8_t kChaCha = static_cast<uint8_t>(FrameCipher::kChaCha20Poly1305);
    constexpr uint8_t kAes = static_cast<uint8_t>(FrameCipher::kAes256Gcm);
    // AES cases are skipped when frame_ciphers_available does not report AES on this machine.
    const bool aes_here = (frame_ciphers_available() & kAes) != 0;
    struct Case {
        uint8_t offered, acceptable;
        FrameCipher chosen;
    } cases[] = {
        {kChaCha, kChaCha | kAes, FrameCipher::kChaCha20Poly1305},
        {kChaCha | kAes, kChaCha, FrameCipher::kChaCha20Poly1305},
        {kAes, kChaCha, FrameCipher::kChaCha20Poly1305},  // ChaCha20-Poly1305 is always in
        {kChaCha | kAes, kChaCha | kAes, FrameCipher::kAes256Gcm},
    };
    // AES is chosen only when both sides include it; otherwise ChaCha20-Poly1305 is chosen, even
    // when the client offered only AES.
    for (const Case& c : cases) {
        if (c.chosen == FrameCipher::kAes256Gcm && !aes_here) continue;  // no AES instructions
        KeyPair gateway_key;
        ASSERT_TRUE(key_pair_generate(&gateway_key));
        SessionKeys client_keys, gateway_keys;
        ASSERT_TRUE(agree(gateway_key, c.offered, c.acceptable, &client_keys, &gateway_keys));
        EXPECT_EQ(client_keys.frame_cipher, c.chosen) << int(c.offered) << "/" << int(c.acceptable);
        EXPECT_EQ(gateway_keys.frame_cipher, c.chosen);

        // No case offers renewals, so frames here are unpadded and exactly frame size plus
        // kSealedFrameOverhead.
        FrameSealer sealer;
        FrameOpener opener;
        sealer.init(client_keys, 0);
        opener.init(gateway_keys, 0);
        const uint8_t frame[60] = {1, 2, 3, 4, 5};
        // Sealing at kEpochSeconds after init moves both sides into epoch 1, so the chosen cipher
        // is also checked under a derived epoch key.
        for (int64_t now : {int64_t{0}, kEpochSeconds}) {  // epoch 0, then epoch 1
            uint8_t datagram[sizeof frame + kSealedFrameOverhead], opened[sizeof frame];
            int length = sealer.seal(frame, sizeof frame, datagram, sizeof datagram, now);
            int opened_length = 0;
            ASSERT_EQ(opener.open(datagram, static_cast<size_t>(length), opened, sizeof opened,
                                  &opened_length, now),
                      FrameVerdict::kOpened);
            EXPECT_EQ(std::memcmp(opened, frame, sizeof frame), 0);
        }
        EXPECT_EQ(sealer.epoch(), 1);
    }
}

// Renewals (and padded frames) and key announcements only where both sides offer them:
// a client or a gateway that does not know a bit never gets it and never sends it.
TEST(SecureHandshake, FeaturesOnlyWhereBothOfferThem) {
    // Only ChaCha20-Poly1305 is offered, so the cipher stays fixed while the feature bits vary.
    const uint8_t chacha = static_cast<uint8_t>(FrameCipher::kChaCha20Poly1305);
    const struct {
        uint8_t feature;
        bool client_offers, gateway_accepts, agreed;
    } cases[] = {
        {kRenewalFeature, true, true, true},
        {kRenewalFeature, true, false, false},
        {kRenewalFeature, false, true, false},
        {kRenewalFeature, false, false, false},
        {kKeyAnnouncementFeature, true, true, true},
        {kKeyAnnouncementFeature, true, false, false},
        {kKeyAnnouncementFeature, false, true, false},
        {kKeyAnnouncementFeature, false, false, false},
    };
    for (const auto& c : cases) {
        KeyPair gateway_key;
        ASSERT_TRUE(key_pair_generate(&gateway_key));
        SessionKeys client_keys, gateway_keys;
        ASSERT_TRUE(agree(gateway_key,
                          static_cast<uint8_t>(chacha | (c.client_offers ? c.feature : 0)),
                          static_cast<uint8_t>(chacha | (c.gateway_accepts ? c.feature : 0)),
                          &client_keys, &gateway_keys));
        // Only the feature under test may be on, and only when both sides set it. The other
        // feature must stay off in every case.
        bool renewals = c.feature == kRenewalFeature && c.agreed;
        bool announcements = c.feature == kKeyAnnouncementFeature && c.agreed;
        std::string what = std::to_string(c.feature) + " " + std::to_string(c.client_offers) +
                           std::to_string(c.gateway_accepts);
        EXPECT_EQ(client_keys.renewals, renewals) << what;
        EXPECT_EQ(gateway_keys.renewals, renewals) << what;
        EXPECT_EQ(client_keys.key_announcements, announcements) << what;
        EXPECT_EQ(gateway_keys.key_announcements, announcements) << what;
        EXPECT_EQ(client_keys.frame_cipher, FrameCipher::kChaCha20Poly1305);
    }
}

TEST(SecureHandshake, AReplyChangedOrCutOrForAnotherClientIsRefused) {
    KeyPair gateway_key;
    ASSERT_TRUE(key_pair_generate(&gateway_key));
    struct Case {
        const char* what;
        size_t flip_byte;  // SIZE_MAX: none
        size_t length;
        bool other_client;
    } cases[] = {
        {"ephemeral key changed", 5, kHelloReplySize, false},
        {"static key changed", 40, kHelloReplySize, false},
        {"static key's tag changed", 70, kHelloReplySize, false},
        {"payload tag changed", 90, kHelloReplySize, false},
        {"cut by one byte", SIZE_MAX, kHelloReplySize - 1, false},
        {"one byte longer", SIZE_MAX, kHelloReplySize + 1, false},
        {"the answer to another client's hello", SIZE_MAX, kHelloReplySize, true},
    };
    for (const Case& c : cases) {
        HandshakeInitiator client, other;
        HandshakeResponder gateway(gateway_key);
        // The reply buffer has one spare zero byte, so the "one byte longer" case can pass
        // kHelloReplySize + 1 without reading past it.
        uint8_t hello[kHelloSize], reply[kHelloReplySize + 1] = {};
        ASSERT_EQ(client.write_hello(hello, sizeof hello), int{kHelloSize});
        // The second client's hello overwrites the first, so the gateway answers the other
        // client's ephemeral key, which the first client must refuse.
        if (c.other_client) {
            ASSERT_EQ(other.write_hello(hello, sizeof hello), int{kHelloSize});
        }
        ASSERT_TRUE(gateway.read_hello(hello, sizeof hello));
        ASSERT_EQ(gateway.write_reply(reply, sizeof reply), int{kHelloReplySize});
        if (c.flip_byte != SIZE_MAX) reply[c.flip_byte] ^= 0x01;
        EXPECT_FALSE(client.read_reply(reply, c.length)) << c.what;
        SessionKeys keys;
        // After a refused reply, split must refuse too, so a caller that ignores read_reply's
        // result gets no keys.
        EXPECT_FALSE(client.split(&keys)) << c.what;
    }
}

TEST(SecureHandshake, MessagesOutOfTurnOrOfTheWrongLengthAreRefused) {
    KeyPair gateway_key;
    ASSERT_TRUE(key_pair_generate(&gateway_key));
    // hello has one spare byte so that kHelloSize + 1 can be passed as a length.
    uint8_t hello[kHelloSize + 1] = {}, reply[kHelloReplySize] = {};
    SessionKeys keys;
    {
        HandshakeResponder gateway(gateway_key);
        // A responder that has read no hello neither replies nor splits.
        EXPECT_EQ(gateway.write_reply(reply, sizeof reply), -1) << "a reply before any hello";
        EXPECT_FALSE(gateway.split(&keys));
    }
    // Each wrong length is refused, and the responder then still has nothing to reply to.
    for (size_t length : {size_t{0}, size_t{kHelloSize - 1}, size_t{kHelloSize + 1}}) {
        HandshakeResponder gateway(gateway_key);
        EXPECT_FALSE(gateway.read_hello(hello, length)) << length;
        EXPECT_EQ(gateway.write_reply(reply, sizeof reply), -1) << length;
    }
    HandshakeInitiator client;
    // With room one byte short, write_hello returns -1.
    EXPECT_EQ(client.write_hello(hello, kHelloSize - 1), -1) << "room short";
    EXPECT_FALSE(client.read_reply(reply, sizeof reply)) << "a reply before the hello";
    HandshakeResponder gateway(gateway_key);
    HandshakeInitiator fresh;
    ASSERT_EQ(fresh.write_hello(hello, kHelloSize), int{kHelloSize});
    ASSERT_TRUE(gateway.read_hello(hello, kHelloSize));
    // A reply with too little room is refused, yet the next call with enough room succeeds, so the
    // short call leaves the responder's state as it was.
    EXPECT_EQ(gateway.write_reply(reply, kHelloReplySize - 1), -1) << "room short";
    ASSERT_EQ(gateway.write_reply(reply, sizeof reply), int{kHelloReplySize});
    ASSERT_TRUE(fresh.read_reply(reply, sizeof reply));
    // A second read of the same reply fails and marks the initiator failed, so split refuses even
    // though the first read succeeded.
    EXPECT_FALSE(fresh.read_reply(reply, sizeof reply)) << "the reply a second time";
    EXPECT_FALSE(fresh.split(&keys)) << "a handshake that went wrong stays failed";
}

// --- Stream channel ---

TEST(SecureStream, MessagesOpenInOrderAndAnyFaultEndsTheChannel) {
    Session session;
    ASSERT_TRUE(handshake(&session));
    StreamSealer sealer;
    sealer.init(session.client);
    std::vector<std::vector<uint8_t>> sealed;
    // Length 0 is included: even an empty message carries a kTagSize tag.
    for (size_t length : {0, 1, 100, 1400}) {
        std::vector<uint8_t> plain(length, static_cast<uint8_t>(length));
        std::vector<uint8_t> out(length + kTagSize);
        EXPECT_EQ(sealer.seal(plain.data(), length, out.data(), out.size() - 1), -1)
            << "room short";
        // A sealed message is exactly its plaintext length plus kTagSize.
        ASSERT_EQ(sealer.seal(plain.data(), length, out.data(), out.size()),
                  int(length + kTagSize));
        // The messages are sealed in this order, and the cases show that the opener takes them
        // only in that same order.
        sealed.push_back(out);
    }
    struct Case {
        const char* what;
        std::vector<size_t> order;  // indexes into `sealed`, opened in turn
        int flip;                   // index (into order) whose first byte is flipped, or -1
        size_t cut;                 // bytes cut off the last one
        // For example, "second skipped" opens message 0, then fails on 2 and on everything after
        // it, giving 1. "cut tag" opens the first and fails on the cut last one, also giving 1.
        size_t opened;              // how many open before the channel dies
    } cases[] = {
        {"in order", {0, 1, 2, 3}, -1, 0, 4}, {"second skipped", {0, 2, 1, 3}, -1, 0, 1},
        {"first twice", {0, 0, 1}, -1, 0, 1}, {"flipped bit", {0, 1, 2, 3}, 1, 0, 1},
        {"cut tag", {0, 1}, -1, 1, 1},        {"the gateway's own direction", {}, -1, 0, 0},
    };
    for (const Case& c : cases) {
        // A new opener for each case, so every case starts at the first message.
        StreamOpener opener;
        opener.init(session.gateway);
        size_t opened = 0;
        bool dead = false;
        for (size_t i = 0; i < c.order.size(); ++i) {
            // A copy, so flipping or cutting never alters the shared sealed messages.
            std::vector<uint8_t> message = sealed[c.order[i]];
            if (int(i) == c.flip) message[0] ^= 1;
            if (i + 1 == c.order.size()) message.resize(message.size() - c.cut);
            // The output has one byte more than the message, so room is never the reason an open
            // fails.
            std::vector<uint8_t> out(message.size() + 1);
            int n = opener.open(message.data(), message.size(), out.data(), out.size());
            // Once an open fails, every later open must fail too, even for a message that would
            // have been next in order.
            if (n < 0) dead = true;
            if (dead) {
                EXPECT_EQ(n, -1) << c.what << " at " << i;
                continue;
            }
            // The opened length is the message length less the tag.
            EXPECT_EQ(size_t(n), message.size() - kTagSize) << c.what;
            ++opened;
        }
        EXPECT_EQ(opened, c.opened) << c.what;
        if (c.order.empty()) {
            // The client's opener keys the other direction: the client's own message is refused.
            StreamOpener own;
            own.init(session.client);
            std::vector<uint8_t> out(sealed[0].size());
            EXPECT_EQ(own.open(sealed[0].data(), sealed[0].size(), out.data(), out.size()), -1);
        }
    }
}

// --- Sealed frames ---

std::vector<uint8_t> test_frame(size_t length, uint8_t seed) {
    // Byte i is i*7 + seed cut to 8 bits, so seed 3 gives 3, 10, 17, and so on; different seeds
    // give different frames of the same length.
    std::vector<uint8_t> frame(length);
    for (size_t i = 0; i < length; ++i) frame[i] = static_cast<uint8_t>(i * 7 + seed);
    return frame;
}

// The output is sized for an unpadded frame. A refused seal gives an empty vector, which tests
// check with empty().
std::vector<uint8_t> seal(FrameSealer* sealer, const std::vector<uint8_t>& frame, int64_t now) {
    std::vector<uint8_t> out(frame.size() + kSealedFrameOverhead);
    int n = sealer->seal(frame.data(), frame.size(), out.data(), out.size(), now);
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

// The output is as large as the datagram, which always has room for the plaintext. n starts at -1,
// so a refused frame gives an empty result.
FrameVerdict open(FrameOpener* opener, const std::vector<uint8_t>& datagram, int64_t now,
                  std::vector<uint8_t>* frame = nullptr) {
    std::vector<uint8_t> out(datagram.size());
    int n = -1;
    FrameVerdict verdict =
        opener->open(datagram.data(), datagram.size(), out.data(), out.size(), &n, now);
    if (frame != nullptr) frame->assign(out.begin(), out.begin() + (n < 0 ? 0 : n));
    return verdict;
}

// The epoch is header bytes 2 and 3, big-endian: bytes 0x00, 0x01 give epoch 1.
uint16_t header_epoch(const std::vector<uint8_t>& datagram) {
    return static_cast<uint16_t>(datagram[2] << 8 | datagram[3]);
}

// The counter is header bytes 4 through 11, big-endian. The body starts at byte 12, as the test
// below compares from there.
uint64_t header_counter(const std::vector<uint8_t>& datagram) {
    uint64_t counter = 0;
    for (int i = 4; i < 12; ++i) counter = counter << 8 | datagram[size_t(i)];
    return counter;
}

// Each test gets a fresh handshake, a sealer on the client's keys and an opener on the gateway's,
// both started at kStart. Epoch boundaries therefore fall at kStart + n * kEpochSeconds.
class SecureFrames : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(handshake(&session_));
        sealer_.init(session_.client, kStart);
        opener_.init(session_.gateway, kStart);
    }
    static constexpr int64_t kStart = 1000;
    Session session_;
    FrameSealer sealer_;
    FrameOpener opener_;
};

TEST_F(SecureFrames, FramesOpenToThemselvesUnderTheirHeader) {
    uint64_t counter = 0;
    // The frames are unpadded, so each datagram is exactly length + kSealedFrameOverhead, up to
    // 1464 bytes of frame.
    for (size_t length : {0, 1, 60, 1400, 1464}) {
        std::vector<uint8_t> frame = test_frame(length, 3);
        std::vector<uint8_t> datagram = seal(&sealer_, frame, kStart);
        ASSERT_EQ(datagram.size(), length + kSealedFrameOverhead);
        // The first two header bytes are fixed for sealed frames. Changing byte 1, as a later test
        // does, makes the frame malformed.
        EXPECT_EQ(datagram[0], 0x10);
        EXPECT_EQ(datagram[1], 0x23);
        EXPECT_EQ(header_epoch(datagram), 0);
        // The counter starts at 0 and rises by one with each sealed frame.
        EXPECT_EQ(header_counter(datagram), counter++);
        // The comparison reads 16 bytes of the frame, so it needs a frame at least that long.
        if (length >= 16) {
            EXPECT_NE(std::memcmp(datagram.data() + 12, frame.data(), 16), 0) << "enciphered";
        }
        std::vector<uint8_t> opened;
        EXPECT_EQ(open(&opener_, datagram, kStart, &opened), FrameVerdict::kOpened) << length;
        EXPECT_EQ(opened, frame);
    }
    EXPECT_EQ(opener_.counts().opened, 5u);
    std::vector<uint8_t> out(10);
    // With room one byte short of 10 + kSealedFrameOverhead, seal returns -1.
    EXPECT_EQ(sealer_.seal(out.data(), 10, out.data(), 10 + kSealedFrameOverhead - 1, kStart), -1)
        << "room short";
}

TEST_F(SecureFrames, BadFramesGetTheirVerdictAndAreCounted) {
    Session stranger;
    ASSERT_TRUE(handshake(&stranger));
    FrameSealer stranger_sealer;
    stranger_sealer.init(stranger.client, kStart);
    // Sealed with the gateway's keys, so its frames go in the wrong direction for opener_.
    FrameSealer reverse;  // the gateway's own direction
    reverse.init(session_.gateway, kStart);
    // Counters the receiver has not seen yet, so that the tag is what refuses them (a
    // counter already seen is refused as replayed before any deciphering).
    for (int i = 0; i < 20; ++i) {
        seal(&stranger_sealer, test_frame(10, 1), kStart);
        seal(&reverse, test_frame(10, 1), kStart);
    }

    // After this, counter 0 is in the window. The leading 1 in expected counts this opened frame.
    std::vector<uint8_t> first = seal(&sealer_, test_frame(100, 1), kStart);
    ASSERT_EQ(open(&opener_, first, kStart), FrameVerdict::kOpened);
    struct Case {
        const char* what;
        std::vector<uint8_t> datagram;
        FrameVerdict verdict;
    };
    // Each call seals a new frame with its own counter, then flips the top bit of the byte at the
    // given offset.
    auto changed = [&](size_t at) {
        std::vector<uint8_t> datagram = seal(&sealer_, test_frame(100, 2), kStart);
        datagram[at] ^= 0x80;
        return datagram;
    };
    // Only the last tag byte is cut; the frame is still long enough to parse, so its tag is what
    // fails.
    std::vector<uint8_t> cut = seal(&sealer_, test_frame(100, 3), kStart);
    cut.resize(cut.size() - 1);
    std::vector<uint8_t> wrong_type = seal(&sealer_, test_frame(100, 4), kStart);
    wrong_type[1] = 0x12;  // TUNNEL_FRAME
    std::vector<uint8_t> huge_counter = seal(&sealer_, test_frame(10, 5), kStart);
    // Byte 5 is the counter's second byte, so setting it to 1 adds 1 << 48 to the counter.
    huge_counter[5] = 1;  // counter 2^48 and more: no sealer sends it
    std::vector<uint8_t> far_epoch = seal(&sealer_, test_frame(10, 6), kStart);
    // Byte 3 is the epoch's low byte; epoch 0's high byte is already zero.
    far_epoch[3] = kEpochsAhead + 1;  // further ahead than the receiver derives keys
    Case cases[] = {
        {"replayed", first, FrameVerdict::kReplayed},
        {"shorter than a header and tag", std::vector<uint8_t>(first.begin(), first.begin() + 27),
         FrameVerdict::kMalformed},
        {"empty", {}, FrameVerdict::kMalformed},
        {"wrong type", wrong_type, FrameVerdict::kMalformed},
        {"counter beyond the epoch's limit", huge_counter, FrameVerdict::kMalformed},
        {"epoch bit flipped in the header", changed(3), FrameVerdict::kForged},
        {"counter bit flipped in the header", changed(11), FrameVerdict::kForged},
        {"body bit flipped", changed(50), FrameVerdict::kForged},
        {"tag bit flipped", changed(100 + kSealedFrameOverhead - 1), FrameVerdict::kForged},
        {"cut by one byte", cut, FrameVerdict::kForged},
        {"another session's key", seal(&stranger_sealer, test_frame(100, 1), kStart),
         FrameVerdict::kForged},
        {"the other direction's key", seal(&reverse, test_frame(100, 1), kStart),
         FrameVerdict::kForged},
        {"too many epochs ahead", far_epoch, FrameVerdict::kForged},
    };
    // The counts are indexed by FrameVerdict's integer value.
    uint64_t expected[5] = {1, 0, 0, 0, 0};  // by FrameVerdict
    for (const Case& c : cases) {
        std::vector<uint8_t> opened;
        EXPECT_EQ(open(&opener_, c.datagram, kStart, &opened), c.verdict) << c.what;
        // A refused frame must never yield any bytes.
        EXPECT_TRUE(opened.empty()) << c.what;
        ++expected[int(c.verdict)];
    }
    const FrameCounts& counts = opener_.counts();
    EXPECT_EQ(counts.opened, expected[int(FrameVerdict::kOpened)]);
    EXPECT_EQ(counts.malformed, expected[int(FrameVerdict::kMalformed)]);
    EXPECT_EQ(counts.forged, expected[int(FrameVerdict::kForged)]);
    EXPECT_EQ(counts.replayed, expected[int(FrameVerdict::kReplayed)]);
    // No case falls below the window, so none is stale.
    EXPECT_EQ(counts.stale, 0u);
    // None of them disturbed the channel: the next real frame opens.
    EXPECT_EQ(open(&opener_, seal(&sealer_, test_frame(64, 9), kStart), kStart),
              FrameVerdict::kOpened);
}

TEST_F(SecureFrames, FramesBelowTheWindowAreStaleAndReorderedOnesWithinItOpen) {
    std::vector<std::vector<uint8_t>> datagrams;
    // Counters 0 to 2099, all in epoch 0 at kStart.
    for (int i = 0; i < 2100; ++i) datagrams.push_back(seal(&sealer_, test_frame(20, 1), kStart));
    // Highest 2099 first: 2099 - 1984 = 115 is the lowest counter the window still tells
    // apart, and everything down to it opens in reverse order.
    for (size_t i = datagrams.size(); i-- > 115;) {
        ASSERT_EQ(open(&opener_, datagrams[i], kStart), FrameVerdict::kOpened) << i;
    }
    // Counters 114 and 0 are both below the lowest the window holds, so both are stale, not
    // replayed.
    EXPECT_EQ(open(&opener_, datagrams[114], kStart), FrameVerdict::kStale);
    EXPECT_EQ(open(&opener_, datagrams[0], kStart), FrameVerdict::kStale);
    // Counter 115 is still inside the window and was opened above, so it counts as replayed.
    EXPECT_EQ(open(&opener_, datagrams[115], kStart), FrameVerdict::kReplayed);
    EXPECT_EQ(opener_.counts().stale, 2u);
    EXPECT_EQ(opener_.counts().replayed, 1u);
}

TEST_F(SecureFrames, EpochsMoveOnAfterTheirTimeAndTheReceiverFollows) {
    // One second before the boundary, so still epoch 0.
    std::vector<uint8_t> late_of_epoch0 =
        seal(&sealer_, test_frame(50, 1), kStart + kEpochSeconds - 1);
    EXPECT_EQ(header_epoch(late_of_epoch0), 0);
    std::vector<uint8_t> first_of_epoch1 =
        seal(&sealer_, test_frame(50, 2), kStart + kEpochSeconds);
    EXPECT_EQ(header_epoch(first_of_epoch1), 1);
    EXPECT_EQ(header_counter(first_of_epoch1), 0u);
    EXPECT_EQ(sealer_.epoch(), 1);
    int64_t t = kStart + kEpochSeconds + 1;
    // Opening an epoch 1 frame moves the receiver to epoch 1 at time t.
    ASSERT_EQ(open(&opener_, first_of_epoch1, t), FrameVerdict::kOpened);
    // Epoch 0 still opens for the overlap, then its key is gone.
    EXPECT_EQ(open(&opener_, late_of_epoch0, t + kEpochOverlapSeconds - 1), FrameVerdict::kOpened);
    std::vector<uint8_t> replayed_late = late_of_epoch0;
    // The same bytes again within the overlap: epoch 0's window is kept, so this is a replay.
    EXPECT_EQ(open(&opener_, replayed_late, t + kEpochOverlapSeconds - 1), FrameVerdict::kReplayed);
    // The overlap is counted from t, when the receiver moved, not from the epoch's boundary: at t
    // + kEpochOverlapSeconds - 1 the frame opens, and at t + kEpochOverlapSeconds it is stale.
    EXPECT_EQ(open(&opener_, late_of_epoch0, t + kEpochOverlapSeconds), FrameVerdict::kStale);
    // The next epochs follow one after the other.
    for (int64_t epoch = 2; epoch <= 4; ++epoch) {
        int64_t now = kStart + epoch * kEpochSeconds;
        std::vector<uint8_t> datagram = seal(&sealer_, test_frame(50, 3), now);
        EXPECT_EQ(header_epoch(datagram), epoch);
        EXPECT_EQ(open(&opener_, datagram, now), FrameVerdict::kOpened) << epoch;
    }
}

TEST_F(SecureFrames, TheReceiverFollowsOverEpochsWhoseFramesWereAllLost) {
    // A quiet sender: one frame per epoch, and the frames of epochs 1 and 2 are lost.
    std::vector<std::vector<uint8_t>> by_epoch;
    // One frame at the start of each epoch, from 0 to kEpochsAhead + 4.
    for (int64_t epoch = 0; epoch <= kEpochsAhead + 4; ++epoch) {
        by_epoch.push_back(seal(&sealer_, test_frame(40, 1), kStart + epoch * kEpochSeconds));
        ASSERT_EQ(header_epoch(by_epoch.back()), epoch);
    }
    // The start of epoch 3. The receiver goes straight from epoch 0 to epoch 3.
    int64_t now = kStart + 3 * kEpochSeconds;
    EXPECT_EQ(open(&opener_, by_epoch[0], now), FrameVerdict::kOpened);
    EXPECT_EQ(open(&opener_, by_epoch[3], now), FrameVerdict::kOpened);
    EXPECT_EQ(open(&opener_, by_epoch[1], now), FrameVerdict::kStale) << "skipped over: key gone";
    EXPECT_EQ(open(&opener_, by_epoch[0], now), FrameVerdict::kReplayed)
        << "epoch 0 kept for the overlap";
    // From epoch 3, kEpochsAhead on is the furthest a frame may come from.
    EXPECT_EQ(open(&opener_, by_epoch[3 + kEpochsAhead + 1], now), FrameVerdict::kForged);
    // Once epoch 3 + kEpochsAhead has opened, the receiver stands there, so the frame refused on
    // the line above is now within reach and opens. Reach is counted from the receiver's current
    // epoch.
    EXPECT_EQ(open(&opener_, by_epoch[3 + kEpochsAhead], now), FrameVerdict::kOpened);
    EXPECT_EQ(open(&opener_, by_epoch[3 + kEpochsAhead + 1], now), FrameVerdict::kOpened);
}

TEST_F(SecureFrames, CountsAreReadWhileAnotherThreadOpens) {
    // The gateway prints the totals from its signal handling thread while the data
    // path opens frames.
    constexpr uint64_t kFrames = 500;
    std::vector<std::vector<uint8_t>> datagrams;
    for (uint64_t i = 0; i < kFrames; ++i)
        datagrams.push_back(seal(&sealer_, test_frame(64, 1), kStart));
    std::thread data_path([&] {
        for (const auto& datagram : datagrams) {
            open(&opener_, datagram, kStart);
            // Every frame is opened twice, so replayed must end at exactly kFrames.
            open(&opener_, datagram, kStart);  // and each once more: replayed
        }
    });
    uint64_t seen = 0;
    // The loop spins until opened reaches kFrames, reading the atomic totals while the other
    // thread is still opening.
    while (seen < kFrames) {
        uint64_t opened = opener_.counts().opened.load();
        EXPECT_GE(opened, seen) << "totals only grow";
        seen = opened;
    }
    data_path.join();
    EXPECT_EQ(opener_.counts().replayed.load(), kFrames);
}

TEST_F(SecureFrames, AForgedFrameOfTheNextEpochDoesNotMoveTheReceiver) {
    std::vector<uint8_t> current = seal(&sealer_, test_frame(50, 1), kStart);
    // Sealed at the next boundary, so it carries epoch 1; flipping byte 20 breaks its tag.
    std::vector<uint8_t> next = seal(&sealer_, test_frame(50, 1), kStart + kEpochSeconds);
    next[20] ^= 1;
    // Even 500 seconds after kStart, a frame of epoch 1 whose tag fails must not move the
    // receiver.
    EXPECT_EQ(open(&opener_, next, kStart + 500), FrameVerdict::kForged);
    EXPECT_EQ(open(&opener_, current, kStart + 500), FrameVerdict::kOpened)
        << "epoch 0 is still current however late";
}

TEST_F(SecureFrames, EpochsMoveOnAtTheFrameLimit) {
    // The next seal is epoch 0's last allowed frame, and the one after must roll to epoch 1 with
    // no time passing.
    FrameSealerTestAccess::set_counter(&sealer_, kEpochMaxFrames - 1);
    std::vector<uint8_t> last = seal(&sealer_, test_frame(30, 1), kStart);
    EXPECT_EQ(header_epoch(last), 0);
    EXPECT_EQ(header_counter(last), kEpochMaxFrames - 1);
    std::vector<uint8_t> next = seal(&sealer_, test_frame(30, 2), kStart);
    EXPECT_EQ(header_epoch(next), 1);
    EXPECT_EQ(header_counter(next), 0u);
    // The opener takes both frames at the same time, following the sender's epoch change.
    EXPECT_EQ(open(&opener_, last, kStart), FrameVerdict::kOpened);
    EXPECT_EQ(open(&opener_, next, kStart), FrameVerdict::kOpened);
}

TEST_F(SecureFrames, TheLastEpochEndsTheSession) {
    // The sealer is put in the last epoch its 16-bit field can hold.
    FrameSealerTestAccess::set_epoch(&sealer_, 0xFFFF);
    EXPECT_FALSE(seal(&sealer_, test_frame(30, 1), kStart).empty());
    // At the next boundary there is no epoch left, so seal is refused, and it stays refused.
    EXPECT_TRUE(seal(&sealer_, test_frame(30, 1), kStart + kEpochSeconds).empty());
    EXPECT_TRUE(seal(&sealer_, test_frame(30, 1), kStart + kEpochSeconds).empty()) << "for good";
}

TEST(SecureRekeySeconds, TheEnvironmentShortensTheEpochWithinItsBounds) {
    Session session;
    ASSERT_TRUE(handshake(&session));
    struct Case {
        const char* value;  // null: unset
        int64_t seconds;
    } cases[] = {{nullptr, 120}, {"7", 7},     {"5", 5},     {"1", 5},    {"0", 5}, {"-3", 5},
                 {"120", 120},   {"999", 120}, {"abc", 120}, {"7s", 120}, {"", 120}};
    for (const Case& c : cases) {
        if (c.value == nullptr)
            unsetenv("VARAVED_REKEY_SECONDS");
        else
            setenv("VARAVED_REKEY_SECONDS", c.value, 1);
        FrameSealer sealer;
        sealer.init(session.client, 0);
        unsetenv("VARAVED_REKEY_SECONDS");  // read once, at init
        // The sealer starts at time 0, so one second before the epoch length it is still epoch 0,
        // and at the epoch length it is epoch 1.
        EXPECT_EQ(header_epoch(seal(&sealer, test_frame(10, 1), c.seconds - 1)), 0) << c.value;
        EXPECT_EQ(header_epoch(seal(&sealer, test_frame(10, 1), c.seconds)), 1) << c.value;
    }
}

// --- Replay window ---

TEST(SecureReplayWindow, EdgesOfTheWindow) {
    // The window tells apart the highest counter seen and the 1984 below it
    // (2048 bits less the block being cleared ahead).
    constexpr uint64_t W = kReplayWindowBits - 64;
    // kNew is accepted, kSeen is already inside the window, kOld is below it.
    enum Expect { kNew, kSeen, kOld };
    struct Step {
        uint64_t counter;
        Expect expect;
    } steps[] = {
        {0, kNew},
        {1, kNew},
        {1, kSeen},
        {9, kNew},
        {8, kNew},
        {7, kNew},
        {7, kSeen},
        {0, kSeen},
        {W + 9, kNew},  // highest W + 9: 9 is the lowest still held
        {9, kSeen},
        {8, kOld},
        {10, kNew},
        {W + 8, kNew},
        {W + 9, kSeen},
        {W + 10, kNew},  // the lowest moves to 10
        {9, kOld},
        {10, kSeen},
        {11, kNew},
        {63, kNew},
        {64, kNew},
        {127, kNew},
        {128, kNew},     // block edges
        {10 * W, kNew},  // far ahead: everything before is cleared or too old
        {10 * W - 1, kNew},
        {9 * W, kNew},
        {9 * W - 1, kOld},
        {10 * W, kSeen},
        {10 * W + 64 * 32, kNew},  // exactly the whole ring ahead
        {10 * W + 64 * 32 - 64, kNew},
        {10 * W + 64 * 32 - 64, kSeen},
        {kEpochMaxFrames - 1, kNew},
        {kEpochMaxFrames - 1 - W, kNew},
        {kEpochMaxFrames - 2 - W, kOld},
        {kEpochMaxFrames - 1, kSeen},
        {UINT64_MAX, kOld},  // never taken: the window's top would wrap
    };
    // One window serves all the steps, so each verdict depends on every step before it.
    ReplayWindow window;
    int i = 0;
    for (const Step& step : steps) {
        ++i;
        // too_old and may_accept are asked before accept. may must equal accepted, which shows
        // that may_accept records nothing.
        bool old = window.too_old(step.counter);
        bool may = window.may_accept(step.counter);
        bool accepted = window.accept(step.counter);
        EXPECT_EQ(accepted, step.expect == kNew) << "step " << i << ", counter " << step.counter;
        EXPECT_EQ(may, accepted) << "step " << i;
        // UINT64_MAX is refused for another reason, so its too_old answer is not checked.
        if (step.counter != UINT64_MAX) {
            EXPECT_EQ(old, step.expect == kOld) << "step " << i;
        }
    }
}

TEST(SecureReplayWindow, EveryCounterOnceWhateverTheOrder) {
    // Counters 0..4095 in a shuffled order that never runs more than 1000 behind.
    ReplayWindow window;
    std::vector<uint64_t> order;
    // Blocks are pushed from high to low: 999 down to 0, then 1999 down to 1000, and last 4095
    // down to 3000. Each block runs at most 1095 below its highest, within the 1984 the window
    // holds.
    for (uint64_t base = 0; base < 4096; base += 1000) {
        // i starts one above the block's top, and the post-decrement in the condition yields top
        // down to base inclusive.
        for (uint64_t i = std::min<uint64_t>(base + 999, 4095) + 1; i-- > base;) order.push_back(i);
    }
    for (uint64_t counter : order) EXPECT_TRUE(window.accept(counter)) << counter;
    // 4095 - 1984 = 2111. Counters from there up are all inside the window and all seen, so each
    // is refused.
    for (uint64_t counter = 4095 - 1984; counter < 4096; ++counter) {
        EXPECT_FALSE(window.accept(counter)) << counter;
    }
}

// --- Renewed sessions ---

std::vector<uint8_t> seal_any(FrameSealer* sealer, const std::vector<uint8_t>& frame, int64_t now) {
    // Sized with sealed_size, so padded frames of renewing sessions fit.
    std::vector<uint8_t> out(sealer->sealed_size(frame.size()));
    int n = sealer->seal(frame.data(), frame.size(), out.data(), out.size(), now);
    out.resize(n < 0 ? 0 : size_t(n));
    return out;
}

// Frames of a session with renewals are padded to whole blocks of 16 and open to exactly
// themselves.
TEST(SecureRenewal, FramesArePaddedToSixteenAndOpenWhole) {
    Session session;
    ASSERT_TRUE(handshake(&session, true));
    ASSERT_TRUE(session.client.renewals);
    FrameSealer sealer;
    FrameOpener opener;
    sealer.init(session.client, 0);
    opener.init(session.gateway, 0);
    // The smallest multiple of 16 above the length, even when the length is already a multiple: 0
    // and 15 give 16, 16 gives 32, 60 gives 64, and 1455 gives 1456.
    for (size_t length : {0, 1, 14, 15, 16, 60, 1400, 1455}) {
        std::vector<uint8_t> frame = test_frame(length, 7);
        std::vector<uint8_t> datagram = seal_any(&sealer, frame, 0);
        ASSERT_EQ(datagram.size(), sealer.sealed_size(length));
        size_t plain = datagram.size() - kSealedFrameOverhead;
        EXPECT_EQ(plain % 16, 0u) << length;
        EXPECT_GT(plain, length) << length;
        EXPECT_LE(plain, length + 16) << length;
        std::vector<uint8_t> opened;
        EXPECT_EQ(open(&opener, datagram, 0, &opened), FrameVerdict::kOpened) << length;
        EXPECT_EQ(opened, frame) << length;
    }
    EXPECT_LE(sealer.sealed_size(1455), 1492u) << "the largest frame still fits a datagram";
}

// A renewal in the middle of traffic: the receiver holds the new session's keys before
// the sender switches, takes the new session with its first frame, still opens the old
// session's frames that were on their way, and lets the old keys go after the overlap.
TEST(SecureRenewal, TheSwitchLosesNoFrameAndTheOldKeysGo) {
    Session first, second;
    ASSERT_TRUE(handshake(&first, true));
    ASSERT_TRUE(handshake(&second, true));
    FrameSealer sealer;
    FrameOpener opener;
    sealer.init(first.client, 0);
    opener.init(first.gateway, 0);
    std::vector<uint8_t> frame = test_frame(100, 1);
    // Two old-session frames are held back as still in flight.
    std::vector<uint8_t> old_in_flight = seal_any(&sealer, frame, 50);
    std::vector<uint8_t> old_late = seal_any(&sealer, frame, 51);

    std::vector<uint8_t> too_early;
    {
        FrameSealer early;
        // The second session's client starts sending under kSessionBit before the gateway has been
        // given its keys.
        early.init(second.client, 60, kSessionBit);
        too_early = seal_any(&early, frame, 60);
    }
    // The opener has no keys for that session yet, so it calls the frame forged.
    EXPECT_EQ(open(&opener, too_early, 60), FrameVerdict::kForged) << "no keys for it yet";

    // renew hands the opener the new session's keys under the given bit, but the current session
    // does not change yet.
    ASSERT_TRUE(opener.renew(second.gateway, kSessionBit));
    EXPECT_EQ(opener.session_bit(), 0) << "the old session stays current until a new frame";
    EXPECT_EQ(open(&opener, old_in_flight, 61), FrameVerdict::kOpened);
    // Reinitialising the sealer is the switch. Its epoch carries the session bit on top of epoch
    // 0.
    sealer.init(second.client, 61, kSessionBit);
    EXPECT_EQ(sealer.epoch(), kSessionBit);
    std::vector<uint8_t> opened;
    // The first frame of the new session moves the opener over to it.
    EXPECT_EQ(open(&opener, seal_any(&sealer, frame, 62), 62, &opened), FrameVerdict::kOpened);
    EXPECT_EQ(opened, frame);
    EXPECT_EQ(opener.session_bit(), kSessionBit);
    EXPECT_EQ(open(&opener, old_late, 63), FrameVerdict::kOpened) << "within the overlap";
    EXPECT_EQ(open(&opener, old_late, 63), FrameVerdict::kReplayed);
    EXPECT_EQ(open(&opener, seal_any(&sealer, frame, 64), 64), FrameVerdict::kOpened);
    std::vector<uint8_t> replay_of_old = old_in_flight;
    // After the overlap the old session's keys are gone, so the verdict is forged, where a frame
    // of an aged-out epoch within one session was stale.
    EXPECT_EQ(open(&opener, replay_of_old, 62 + kEpochOverlapSeconds + 1), FrameVerdict::kForged)
        << "the old session's keys are gone after the overlap";

    // The next renewal goes back to session bit 0, epochs from 0 again.
    Session third;
    ASSERT_TRUE(handshake(&third, true));
    // The third session goes back to bit 0, and its first frame makes bit 0 current again.
    ASSERT_TRUE(opener.renew(third.gateway, 0));
    sealer.init(third.client, 200, 0);
    EXPECT_EQ(open(&opener, seal_any(&sealer, frame, 200), 200), FrameVerdict::kOpened);
    EXPECT_EQ(opener.session_bit(), 0);
}

// Without renewals the epoch counts to 0xFFFF as ever; under them it stops below the
// session bit, and the top bit is never a plain epoch.
TEST(SecureRenewal, EpochsStayBelowTheSessionBit) {
    Session plain, renewed;
    ASSERT_TRUE(handshake(&plain, false));
    ASSERT_TRUE(handshake(&renewed, true));
    FrameSealer a, b;
    // a runs without renewals from epoch 0, and b runs with them from kSessionBit.
    a.init(plain.client, 0);
    b.init(renewed.client, 0, kSessionBit);
    std::vector<uint8_t> frame = test_frame(20, 1);
    int64_t now = 0;
    // 0x7FFF epoch boundaries, one seal per boundary for each sealer.
    for (int i = 0; i < 0x7FFF; ++i) {
        now += kEpochSeconds;
        seal_any(&a, frame, now);
        seal_any(&b, frame, now);
    }
    EXPECT_EQ(a.epoch(), 0x7FFF);
    EXPECT_EQ(b.epoch(), 0xFFFF) << "session bit and the last epoch below it";
    now += kEpochSeconds;
    // a moves on into 0x8000 as an ordinary epoch, while b has no epoch left below the session bit
    // and refuses.
    EXPECT_FALSE(seal_any(&a, frame, now).empty());
    EXPECT_EQ(a.epoch(), 0x8000);
    EXPECT_TRUE(seal_any(&b, frame, now).empty()) << "used up: the session must be renewed";
    // After that refusal b reports it is no longer ready, so it needs a new session.
    EXPECT_FALSE(b.ready());
}

}  // namespace
}  // namespace varaved

namespace varaved {
namespace {

// What a gateway proves to the rendezvous server, and what the server accepts.
class ServerProofTest : public ::testing::Test {
protected:
    void SetUp() override {
        // secure_init must succeed before any key is made.
        ASSERT_TRUE(secure_init());
        ASSERT_TRUE(key_pair_generate(&gateway));
        ASSERT_TRUE(key_pair_generate(&other));
    }
    KeyPair gateway;
    KeyPair other;
    ChallengeMaker maker;
    // A fixed time, so that challenge windows are the same on every run.
    static constexpr int64_t kNow = 1800000000;
    // The gateway's address as the server sees it; challenges and answers are bound to it.
    const std::string seen = "198.51.100.10:4000";
};

TEST_F(ServerProofTest, TheSigningKeyIsTheGatewaysAlone) {
    // Built twice from one KeyPair, the proof key comes out the same, so it is derived from the
    // gateway's key and not random.
    ServerProofKey first(gateway);
    ServerProofKey again(gateway);
    ServerProofKey stranger(other);
    EXPECT_EQ(first.public_key(), again.public_key()) << "the same key after a restart";
    EXPECT_NE(first.public_key(), stranger.public_key());
    uint8_t noise_public[kKeySize];
    std::memcpy(noise_public, gateway.public_key, kKeySize);
    // The proof key differs from the handshake's static public key.
    EXPECT_NE(std::memcmp(first.public_key().data(), noise_public, kKeySize), 0)
        << "a key of its own, not the handshake's";
}

TEST_F(ServerProofTest, OnlyTheExactAnswerHolds) {
    ServerProofKey key(gateway);
    std::string challenge = maker.challenge("GW-1", seen, kNow);
    std::string answer = key.answer("GW-1", challenge, seen);
    // The answer is the proof key's text, a bar, then the signature. It is split at the first bar.
    size_t bar = answer.find('|');
    ASSERT_NE(bar, std::string::npos) << answer;
    std::string key_text = answer.substr(0, bar);
    std::string signature = answer.substr(bar + 1);
    // A valid proof yields the proven public key, which must be the answering key's.
    auto proven = check_server_proof("GW-1", challenge, seen, key_text, signature);
    ASSERT_TRUE(proven);
    EXPECT_EQ(*proven, key.public_key());

    std::string flipped = signature;
    // Changes one character of the signature to a different letter.
    flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
    std::string other_key = proof_key_to_text(ServerProofKey(other).public_key());
    const struct {
        const char* what;
        std::string id, challenge, seen, key, signature;
    } wrong[] = {
        {"another id", "GW-2", challenge, seen, key_text, signature},
        {"another challenge", "GW-1", maker.challenge("GW-1", seen, kNow + 60), seen, key_text,
         signature},
        {"another address", "GW-1", challenge, "198.51.100.10:4001", key_text, signature},
        {"another key", "GW-1", challenge, seen, other_key, signature},
        {"a changed signature", "GW-1", challenge, seen, key_text, flipped},
        {"a cut signature", "GW-1", challenge, seen, key_text, signature.substr(1)},
        {"no key", "GW-1", challenge, seen, "", signature},
        {"a key that is not base64", "GW-1", challenge, seen, std::string(44, '*'), signature},
    };
    for (const auto& w : wrong) {
        EXPECT_FALSE(check_server_proof(w.id, w.challenge, w.seen, w.key, w.signature)) << w.what;
    }
    // A text that the maker did not issue as a challenge gets an empty answer.
    EXPECT_EQ(key.answer("GW-1", "not a challenge", seen), "");
}

TEST_F(ServerProofTest, ChallengesAreTiedToIdAddressAndTime) {
    std::string challenge = maker.challenge("GW-1", seen, kNow);
    EXPECT_EQ(challenge.size(), 44u);
    // A challenge holds in its own window and in the next one, and no longer: it is refused two
    // windows later.
    EXPECT_TRUE(maker.issued(challenge, "GW-1", seen, kNow));
    EXPECT_TRUE(maker.issued(challenge, "GW-1", seen, kNow + ChallengeMaker::kWindowSeconds))
        << "good through the next window";
    EXPECT_FALSE(maker.issued(challenge, "GW-1", seen, kNow + 2 * ChallengeMaker::kWindowSeconds));
    // It is also refused for a different id or address.
    EXPECT_FALSE(maker.issued(challenge, "GW-2", seen, kNow));
    EXPECT_FALSE(maker.issued(challenge, "GW-1", "203.0.113.9:4000", kNow));
    ChallengeMaker restarted;
    // A new ChallengeMaker does not recognise the first one's challenge.
    EXPECT_FALSE(restarted.issued(challenge, "GW-1", seen, kNow)) << "each server its own secret";
    // The same id and time with a different address give a different challenge.
    EXPECT_NE(maker.challenge("GW-1", seen, kNow),
              maker.challenge("GW-1", "198.51.100.1:4000", kNow));
}

}  // namespace
}  // namespace varaved
