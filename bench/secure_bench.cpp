// The encrypted data path's per-frame cost: FrameSealer::seal and FrameOpener::open on
// 1400-byte frames (the tunnel's default MTU), in MB/s of frame bytes per core. For
// comparison the bare AEADs on the same size. Frames are sealed with AES-256-GCM where both
// ends have AES instructions and with ChaCha20-Poly1305 otherwise; both are measured, each
// as sessions without renewals seal them and padded to 16 bytes as renewed sessions do.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdint>
#include <vector>

#include "secure/secure.h"

namespace varaved {
namespace {

constexpr size_t kFrameSize = 1400;
// Frames sealed ahead for the opener: each counter opens once, so the opener starts
// afresh after every batch (its init is a single key derivation). Small enough to stay
// in the cache as the sealer's one buffer does, so both measure the cipher, not memory.
constexpr size_t kBatch = 256;

// The benchmark's second argument: 1 for a session with renewals (padded frames).
SessionKeys fixed_keys(FrameCipher cipher, bool renewals) {
    SessionKeys keys;
    keys.frame_cipher = cipher;
    keys.renewals = renewals;
    for (size_t i = 0; i < kKeySize; ++i) {
        keys.send[i] = static_cast<uint8_t>(i + 1);
        keys.receive[i] = static_cast<uint8_t>(i + 1);  // the opener reads what the sealer wrote
    }
    return keys;
}

void report_rate(benchmark::State& state, size_t bytes_per_iteration) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes_per_iteration));
    state.counters["MB/s"] = benchmark::Counter(static_cast<double>(bytes_per_iteration) / 1e6,
                                                benchmark::Counter::kIsIterationInvariantRate);
}

// The frame cipher of a run: the benchmark's argument.
FrameCipher cipher_of(const benchmark::State& state) {
    return static_cast<FrameCipher>(state.range(0));
}

bool cipher_missing(benchmark::State& state) {
    if ((frame_ciphers_available() & state.range(0)) != 0) return false;
    state.SkipWithError("AES-256-GCM is not available on this processor");
    return true;
}

void BM_FrameSeal(benchmark::State& state) {
    secure_init();
    if (cipher_missing(state)) return;
    FrameSealer sealer;
    sealer.init(fixed_keys(cipher_of(state), state.range(1) != 0), 0);
    std::vector<uint8_t> frame(kFrameSize, 0x5c), out(sealer.sealed_size(kFrameSize));
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            sealer.seal(frame.data(), frame.size(), out.data(), out.size(), 0));
        benchmark::ClobberMemory();
    }
    report_rate(state, kFrameSize);
}

void BM_FrameOpen(benchmark::State& state) {
    secure_init();
    if (cipher_missing(state)) return;
    SessionKeys keys = fixed_keys(cipher_of(state), state.range(1) != 0);
    FrameSealer sealer;
    sealer.init(keys, 0);
    std::vector<std::vector<uint8_t>> datagrams(
        kBatch, std::vector<uint8_t>(sealer.sealed_size(kFrameSize)));
    std::vector<uint8_t> frame(kFrameSize, 0x5c), out(sealer.sealed_size(kFrameSize));
    for (auto& datagram : datagrams) {
        sealer.seal(frame.data(), frame.size(), datagram.data(), datagram.size(), 0);
    }
    FrameOpener opener;
    size_t next = 0;
    opener.init(keys, 0);
    for (auto _ : state) {
        if (next == kBatch) {
            opener.init(keys, 0);
            next = 0;
        }
        int length = 0;
        const auto& datagram = datagrams[next++];
        FrameVerdict verdict =
            opener.open(datagram.data(), datagram.size(), out.data(), out.size(), &length, 0);
        if (verdict != FrameVerdict::kOpened) state.SkipWithError("a frame did not open");
        benchmark::DoNotOptimize(length);
    }
    report_rate(state, kFrameSize);
}

void BM_ChaCha20Poly1305(benchmark::State& state) {
    secure_init();
    std::vector<uint8_t> key(crypto_aead_chacha20poly1305_ietf_KEYBYTES, 7), nonce(12, 0);
    std::vector<uint8_t> frame(kFrameSize, 0x5c), out(kFrameSize + kTagSize), ad(12, 1);
    for (auto _ : state) {
        crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), nullptr, frame.data(), frame.size(),
                                                  ad.data(), ad.size(), nullptr, nonce.data(),
                                                  key.data());
        benchmark::ClobberMemory();
    }
    report_rate(state, kFrameSize);
}

void BM_Aes256Gcm(benchmark::State& state) {
    secure_init();
    if (crypto_aead_aes256gcm_is_available() == 0) {
        state.SkipWithError("AES-256-GCM is not available on this processor");
        return;
    }
    crypto_aead_aes256gcm_state context;
    std::vector<uint8_t> key(crypto_aead_aes256gcm_KEYBYTES, 7),
        nonce(crypto_aead_aes256gcm_NPUBBYTES, 0);
    crypto_aead_aes256gcm_beforenm(&context, key.data());
    std::vector<uint8_t> frame(kFrameSize, 0x5c), out(kFrameSize + kTagSize), ad(12, 1);
    for (auto _ : state) {
        crypto_aead_aes256gcm_encrypt_afternm(out.data(), nullptr, frame.data(), frame.size(),
                                              ad.data(), ad.size(), nullptr, nonce.data(),
                                              &context);
        benchmark::ClobberMemory();
    }
    report_rate(state, kFrameSize);
}

constexpr int kChaCha = static_cast<int>(FrameCipher::kChaCha20Poly1305);
constexpr int kAes = static_cast<int>(FrameCipher::kAes256Gcm);
BENCHMARK(BM_FrameSeal)->Name("secure_frame_seal_1400_chacha20poly1305")->Args({kChaCha, 0});
BENCHMARK(BM_FrameSeal)->Name("secure_frame_seal_1400_chacha20poly1305_padded")->Args({kChaCha, 1});
BENCHMARK(BM_FrameOpen)->Name("secure_frame_open_1400_chacha20poly1305")->Args({kChaCha, 0});
BENCHMARK(BM_FrameOpen)->Name("secure_frame_open_1400_chacha20poly1305_padded")->Args({kChaCha, 1});
BENCHMARK(BM_FrameSeal)->Name("secure_frame_seal_1400_aes256gcm")->Args({kAes, 0});
BENCHMARK(BM_FrameSeal)->Name("secure_frame_seal_1400_aes256gcm_padded")->Args({kAes, 1});
BENCHMARK(BM_FrameOpen)->Name("secure_frame_open_1400_aes256gcm")->Args({kAes, 0});
BENCHMARK(BM_FrameOpen)->Name("secure_frame_open_1400_aes256gcm_padded")->Args({kAes, 1});
BENCHMARK(BM_ChaCha20Poly1305)->Name("chacha20poly1305_ietf_1400");
BENCHMARK(BM_Aes256Gcm)->Name("aes256gcm_1400");

}  // namespace
}  // namespace varaved
