// What the rendezvous registry's command thread spends per endpoint before Redis sees
// it: a record's JSON, and a batch of claims gathered into script calls.
#include <benchmark/benchmark.h>

#include "daemons/rendezvous/redis/command_batch.h"
#include "daemons/rendezvous/redis/redis_records.h"

namespace {

using namespace varaved::rendezvous;
using namespace varaved::rendezvous::redis;

SharedEndpoint endpoint(int i) {
    return {"GW-" + std::to_string(100000 + i), "rdv-a", "203.0.113.7", 40000, 4, true, ""};
}

void BM_EncodeRecord(benchmark::State& state) {
    SharedEndpoint record = endpoint(1);
    for (auto _ : state) benchmark::DoNotOptimize(encode_record(record));
}
BENCHMARK(BM_EncodeRecord)->Name("registry_encode_record");

void BM_DecodeRecord(benchmark::State& state) {
    std::string value = *encode_record(endpoint(1));
    for (auto _ : state) benchmark::DoNotOptimize(decode_record("GW-100001", value));
}
BENCHMARK(BM_DecodeRecord)->Name("registry_decode_record");

// One batch of claims as the command thread builds it: keys, values, the calls.
void BM_ClaimBatch(benchmark::State& state) {
    const std::vector<std::string> shas(kScriptCount, std::string(40, 'f'));
    std::array<std::vector<std::string>, kScriptCount> shared;
    for (size_t i = 0; i < kScriptCount; ++i) shared[i].assign(kScriptShapes[i].shared_args, "x");
    const int claims = static_cast<int>(state.range(0));
    for (auto _ : state) {
        CommandBatch batch(shas, shared, 128);
        for (int i = 0; i < claims; ++i) {
            SharedEndpoint claim = endpoint(i);
            const std::string& id = claim.id;
            batch.add_script(
                Script::kClaim, id,
                {record_key("varaved", id), binding_key("varaved", id), hold_key("varaved", id)},
                {*encode_record(claim), claim.host, claim.key});
        }
        benchmark::DoNotOptimize(batch.take_commands());
    }
    state.SetItemsProcessed(state.iterations() * claims);
}
BENCHMARK(BM_ClaimBatch)->Name("registry_claim_batch")->Arg(64);

}  // namespace
