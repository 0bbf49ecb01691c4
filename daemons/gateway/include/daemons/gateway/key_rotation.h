// A gateway key rotation, kept in files beside the key file K so that it survives
// restarts:
//   K.next        the next key (a key file like K)
//   K.next-at     when the gateway switches to it: wall seconds, one line
//   K.rendezvous  the key the serial is bound to at the rendezvous server. The first
//                 switch keeps the key it replaces here, and the gateway goes on proving
//                 that key there: the binding stays, only the channels' key changes.
//   K.previous    the key a later switch replaced
#pragma once

#include <cstdint>
#include <string>

#include "secure/secure.h"

namespace varaved::gateway {

struct PendingRotation {
    KeyPair next;
    int64_t switch_at = 0;  // wall seconds
};

// Makes K.next and K.next-at (`now` + `grace_seconds`). Empty on success, else why not
// (a rotation under way is never replaced).
std::string rotation_begin(const std::string& key_path, int64_t now, int64_t grace_seconds,
                           PendingRotation* out);
// The rotation under way. False with `error` empty when there is none; false with it set
// when its files are broken.
bool rotation_read(const std::string& key_path, PendingRotation* out, std::string* error);
// After the switch: K moves to K.rendezvous (the first time) or K.previous, K.next to K,
// and K.next-at goes. Empty on success, else what failed.
std::string rotation_finish(const std::string& key_path);
// The key to prove at the rendezvous server: K.rendezvous when a switch kept one, else
// `current`. False (with `error`) when K.rendezvous exists but does not read.
bool rendezvous_identity(const std::string& key_path, const KeyPair& current, KeyPair* out,
                         std::string* error);

}  // namespace varaved::gateway
