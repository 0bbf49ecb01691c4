// Arbitrary bytes as a recovery record (the file host_recover reads at start-up). What
// parses must be valid entries only, and must read back to the same record: the text
// written from it parses to the same text again.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/host_record.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > varaved::kRecordFileMax) return 0;
    varaved::HostRecord record;
    if (!varaved::host_record_parse(reinterpret_cast<const char*>(data), size, record)) return 0;
    if (record.route_count > varaved::kRecordRoutesMax || record.dns_count > varaved::kRecordDnsMax ||
        record.route6_count > varaved::kRecordRoutes6Max || record.owner_pid < 0) {
        __builtin_trap();
    }
    for (int i = 0; i < record.route_count; ++i) {
        if (!varaved::recorded_route_valid(record.routes[i])) __builtin_trap();
    }
    for (int i = 0; i < record.route6_count; ++i) {
        if (!varaved::recorded_route6_valid(record.routes6[i])) __builtin_trap();
    }
    for (int i = 0; i < record.dns_count; ++i) {
        if (!varaved::recorded_dns_valid(record.dns[i])) __builtin_trap();
    }
    const std::string text = varaved::host_record_format(record);
    varaved::HostRecord again;
    if (!varaved::host_record_parse(text.data(), text.size(), again)) __builtin_trap();
    if (varaved::host_record_format(again) != text) __builtin_trap();
    if (again.route_count != record.route_count || again.dns_count != record.dns_count ||
        again.route6_count != record.route6_count || again.owner_pid != record.owner_pid) {
        __builtin_trap();
    }
    return 0;
}
