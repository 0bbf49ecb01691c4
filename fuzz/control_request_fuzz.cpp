// Bytes from a client of the service's control socket: cut into bounded lines as the
// service reads them, each read as a request (and as a reply, as the window reads the
// service's lines).
#include <string>

#include "control/control_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace varaved::control;
    LineBuffer buffer;
    // In two reads, so that a line cut across reads is exercised too.
    size_t half = size / 2;
    bool bounded = buffer.append(reinterpret_cast<const char*>(data), half) &&
                   buffer.append(reinterpret_cast<const char*>(data) + half, size - half);
    std::string line;
    while (bounded && buffer.next_line(line)) {
        Request request;
        std::string error;
        if (parse_request(line, request, error)) request_line(request);
        Reply reply;
        parse_reply(line, reply);
    }
    Reply whole;
    parse_reply(std::string(reinterpret_cast<const char*>(data), size), whole);
    return 0;
}
