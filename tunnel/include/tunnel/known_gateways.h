// What this client knows of its gateways: the file `known_gateways` in the settings
// folder, one line per gateway serial, "SERIAL KEY-BASE64" (the gateway's pinned key) or
// "SERIAL legacy" (the user allowed this gateway's unencrypted login). The first encrypted
// contact with a gateway pins the key it showed; a later contact that shows another key
// is refused until the user replaces the pin, unless it is the serial's announced next
// key: "SERIAL next KEY-BASE64", a line the gateway's channel vouched for while it was
// under the pinned key (older versions keep it as a foreign line), which the first
// contact under that key turns into the pin. A gateway without a line is reached
// encrypted only, like a pinned one. Lines that are not entries (comments
// starting with #, blank lines, anything another version wrote) are kept as they are
// whenever the file is rewritten.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace varaved {

struct KnownGateways {
    std::vector<std::string> lines;  // the file's lines, in order, without their ends
};

// The text of a known-gateways file split into its lines (any bytes are taken).
KnownGateways known_gateways_parse(std::string_view text);
// The file's text again: every line followed by a line end.
std::string known_gateways_format(const KnownGateways& known);

enum class GatewayTrust {
    kUnknown,        // no entry: encrypted only, the first key shown is pinned
    kPinned,         // encrypted only, with this key
    kLegacyAllowed,  // the user allowed the legacy login: sent at once, without a handshake
};

struct KnownGateway {
    GatewayTrust trust = GatewayTrust::kUnknown;
    std::string key_text;       // kPinned only
    std::string next_key_text;  // the key the gateway announced, or empty
};

// The entry of `serial`. Only lines that are whole entries count: two fields, a serial and
// a 44-character base64 key or the word "legacy"; the first such line of a serial wins.
KnownGateway known_gateways_lookup(const KnownGateways& known, std::string_view serial);
// The key text pinned for `serial`, or empty (also when the serial's entry is "legacy").
std::string known_gateways_find(const KnownGateways& known, std::string_view serial);
// Pins `key_text` for `serial`: the serial's entries are replaced by one (where its first
// entry stood), or a new entry is added at the end; its next key is forgotten. False when
// the serial or the key is not of an entry's form (nothing changed).
bool known_gateways_pin(KnownGateways& known, std::string_view serial, std::string_view key_text);
// Records the next key `serial`'s gateway announced ("SERIAL next KEY", replacing an
// earlier one). False when the serial or the key is not of an entry's form.
bool known_gateways_pin_next(KnownGateways& known, std::string_view serial,
                             std::string_view key_text);
// Allows the legacy login for `serial` ("SERIAL legacy"), replacing its entries as a pin
// does (a pinned key is forgotten). False when the serial is not of an entry's form.
bool known_gateways_allow_legacy(KnownGateways& known, std::string_view serial);

// Reads the file; a missing file is an empty store (true). False when it exists but
// cannot be read.
bool known_gateways_read(const std::string& path, KnownGateways* out);
// Replaces the file whole (mode 0600, its folder made when missing). False on failure.
bool known_gateways_write(const std::string& path, const KnownGateways& known);

// $VARAVED_SETTINGS_DIR, $XDG_CONFIG_HOME/varaved or ~/.config/varaved, then
// "/known_gateways"; empty when no folder can be named.
std::string known_gateways_default_path();

}  // namespace varaved
