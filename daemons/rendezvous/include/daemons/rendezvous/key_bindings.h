// Fixed ids bound to the key their gateway proved, kept in a file when one is named, so
// that a restart does not free them. The file has one "ID KEY" line per binding (the
// key as base64), and '#' comments; an operator frees an id by deleting its line or with
// `varaved-rendezvous --forget-binding ID`, then reloads the server (SIGHUP).
#pragma once

#include <string>
#include <unordered_map>

#include "secure/server_proof.h"

namespace varaved::rendezvous {

class KeyBindings {
  public:
    // `path` empty: the bindings live in memory only.
    explicit KeyBindings(std::string path = {}) : path_(std::move(path)) {}

    // Reads the file again, replacing what is held. A missing file holds nothing; a file
    // that cannot be read or has a broken line changes nothing and says why in `error`.
    bool load(std::string& error);

    const ProofPublicKey* find(const std::string& id) const;
    // Binds `id` to `key` and writes the file (a new file beside it, then renamed over
    // it). False, with `error` set, when the file could not be written; the binding
    // holds in memory all the same.
    bool bind(const std::string& id, const ProofPublicKey& key, std::string& error);
    size_t size() const { return keys_.size(); }
    const std::string& path() const { return path_; }

  private:
    bool save(std::string& error) const;

    std::string path_;
    std::unordered_map<std::string, ProofPublicKey> keys_;
};

// Removes the binding of `id` from the file at `path`; true when the file no longer
// binds it (also when it never did), false with `error` set when the file could not be
// read or written.
bool forget_binding_in_file(const std::string& path, const std::string& id, std::string& error);

}  // namespace varaved::rendezvous
