// Throughput of the per-packet work of the wire layer: the payload cipher, the data
// CRC and the id digest, each over a small packet, a full 1500-byte datagram and a
// 64 KiB buffer. The block-at-a-time reference forms run on 1500 bytes for comparison.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "engine/wire/wire.h"

namespace varaved {
namespace {

// Byte i is (i * 31 + 7) mod 256, so the buffer starts 7, 38, 69. The input is not all zeros and
// is the same on every run.
std::vector<uint8_t> filled(size_t n) {
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(i * 31 + 7);
    return out;
}

// The cipher under test is a template argument, so the same loop times both the fast and the
// reference encryptor. Each iteration encrypts the previous iteration's output in place, with one
// key throughout.
template <int32_t (*Encrypt)(uint8_t*, int32_t, const uint8_t*)>
void BM_Encrypt(benchmark::State& state) {
    auto buffer = filled(static_cast<size_t>(state.range(0)));
    const uint8_t* key = key_for_index(5);
    for (auto _ : state) {
        // DoNotOptimize keeps the returned value alive. ClobberMemory makes the in-place writes
        // count as observed, so the compiler cannot drop or hoist the call.
        benchmark::DoNotOptimize(Encrypt(buffer.data(), static_cast<int32_t>(buffer.size()), key));
        benchmark::ClobberMemory();
    }
    // Reports throughput as bytes per second. For example, 1000 iterations at the 1500-byte
    // argument count as 1,500,000 bytes.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <void (*Decrypt)(uint8_t*, int32_t, const uint8_t*)>
void BM_Decrypt(benchmark::State& state) {
    auto buffer = filled(static_cast<size_t>(state.range(0)));
    const uint8_t* key = key_for_index(5);
    for (auto _ : state) {
        // Decrypt returns nothing, so only ClobberMemory keeps the in-place work from being
        // removed.
        Decrypt(buffer.data(), static_cast<int32_t>(buffer.size()), key);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

template <uint16_t (*Crc)(const uint8_t*, uint32_t)>
void BM_Crc16(benchmark::State& state) {
    const auto buffer = filled(static_cast<size_t>(state.range(0)));
    for (auto _ : state) {
        // The buffer is const and only read, so DoNotOptimize on the 16-bit result is what keeps
        // each call.
        benchmark::DoNotOptimize(Crc(buffer.data(), static_cast<uint32_t>(buffer.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

void BM_Md5Hex(benchmark::State& state) {
    const auto buffer = filled(static_cast<size_t>(state.range(0)));
    // md5_hex writes its text into this buffer on every iteration. DoNotOptimize(out) makes those
    // writes observable.
    char out[kMd5TextSize];
    for (auto _ : state) {
        md5_hex(buffer.data(), buffer.size(), out);
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_Encrypt<cipher_encrypt>)->Name("cipher_encrypt")->Arg(64)->Arg(1500)->Arg(65536);
BENCHMARK(BM_Decrypt<cipher_decrypt>)->Name("cipher_decrypt")->Arg(64)->Arg(1500)->Arg(65536);
// The reference forms run only at 1500 bytes, to be compared with the same argument of the fast
// form.
BENCHMARK(BM_Encrypt<cipher_encrypt_reference>)->Name("cipher_encrypt_reference")->Arg(1500);
BENCHMARK(BM_Decrypt<cipher_decrypt_reference>)->Name("cipher_decrypt_reference")->Arg(1500);
BENCHMARK(BM_Crc16<crc16>)->Name("crc16")->Arg(64)->Arg(1500)->Arg(65536);
BENCHMARK(BM_Crc16<crc16_reference>)->Name("crc16_reference")->Arg(1500);
BENCHMARK(BM_Md5Hex)->Name("md5_hex")->Arg(64)->Arg(1500);

}  // namespace
}  // namespace varaved
