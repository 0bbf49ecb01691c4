// The pinned gateway keys: look-ups, pins and replacements, and a rewrite that keeps
// every line it does not own.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "tunnel/known_gateways.h"

namespace varaved {
namespace {

// Two distinct 44-character keys used throughout; kKeyA is also spelled out inside the case texts,
// so a case expects it only where the text matches it character for character.
constexpr char kKeyA[] = "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=";
constexpr char kKeyB[] = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=";

TEST(KnownGateways, OnlyWholeEntriesAreFound) {
    // Each text is parsed on its own and GW-0001 looked up, an empty found meaning no entry. A
    // trailing carriage return, a comment sign, another serial, a 43-character key, an extra
    // field, two spaces or a character outside the key alphabet each make the line foreign, while
    // a missing final newline does not; with two GW-0001 entries the first one decides, so kKeyB
    // is found.
    struct Case {
        const char* text;
        const char* found;  // for GW-0001
    } cases[] = {
        {"GW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n", kKeyA},
        {"GW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\r\n", ""},
        {"GW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=", kKeyA},
        {"# GW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n", ""},
        {"GW-0002 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n", ""},
        {"GW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJ=\n", "" /* 43 characters */},
        {"GW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA= extra\n", ""},
        {"GW-0001  q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n", ""},
        {"GW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWe!A=\n", ""},
        {"GW-0001 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
         "GW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n",
         kKeyB},
        {"", ""},
    };
    for (const Case& c : cases) {
        KnownGateways known = known_gateways_parse(c.text);
        // Streaming the text names the failing case in the test output.
        EXPECT_EQ(known_gateways_find(known, "GW-0001"), c.found) << c.text;
    }
}

TEST(KnownGateways, APinReplacesTheSerialsEntriesAndKeepsEveryOtherLine) {
    // The pin must rewrite the first GW-0001 entry in place and drop the later duplicate, keep the
    // comment, the blank line, the foreign line and GW-0002 untouched, and append GW-0003, which
    // has no entry yet, at the end.
    KnownGateways known = known_gateways_parse(
        "# keys of the gateways\n"
        "GW-0001 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
        "\n"
        "future-format GW-0001 something\n"
        "GW-0002 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
        "GW-0001 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n");
    ASSERT_TRUE(known_gateways_pin(known, "GW-0001", kKeyA));
    ASSERT_TRUE(known_gateways_pin(known, "GW-0003", kKeyB));
    EXPECT_EQ(known_gateways_format(known),
              "# keys of the gateways\n"
              "GW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n"
              "\n"
              "future-format GW-0001 something\n"
              "GW-0002 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
              "GW-0003 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n");
    // Snapshot for the last check, which shows that the refused pins below change nothing.
    std::string before = known_gateways_format(known);
    // A line that is not an entry stays one through a rewrite (the fuzz target's find).
    KnownGateways carriage = known_gateways_parse(
        "GW-0001 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\r\n");
    // The line ends in \r\r, so it is foreign and the pin appends a new GW-0001 entry; since the
    // first entry decides, finding kKeyA after a reparse holds only if the rewrite did not turn
    // the foreign line into an earlier GW-0001 entry.
    ASSERT_TRUE(known_gateways_pin(carriage, "GW-0001", kKeyA));
    EXPECT_EQ(known_gateways_find(known_gateways_parse(known_gateways_format(carriage)), "GW-0001"),
              kKeyA);
    EXPECT_FALSE(known_gateways_pin(known, "GW 0001", kKeyA)) << "not a serial";
    EXPECT_FALSE(known_gateways_pin(known, "GW-0001", "short=")) << "not a key";
    EXPECT_EQ(known_gateways_format(known), before);
}

// "SERIAL legacy" is the user's choice for one gateway: it and a pin replace each other,
// and the first entry of a serial decides.
TEST(KnownGateways, ALegacyEntryAndAPinReplaceEachOther) {
    struct Case {
        const char* text;
        GatewayTrust trust;  // of GW-0001
        const char* key;
    } cases[] = {
        {"GW-0001 legacy\n", GatewayTrust::kLegacyAllowed, ""},
        {"GW-0001 legacy\nGW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n",
         GatewayTrust::kLegacyAllowed, ""},
        {"GW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\nGW-0001 legacy\n",
         GatewayTrust::kPinned, kKeyA},
        {"GW-0001 Legacy\n", GatewayTrust::kUnknown, ""},
        {"GW-0001 legacy \n", GatewayTrust::kUnknown, ""},
        {"GW-0002 legacy\n", GatewayTrust::kUnknown, ""},
        {"", GatewayTrust::kUnknown, ""},
    };
    for (const Case& c : cases) {
        KnownGateway found = known_gateways_lookup(known_gateways_parse(c.text), "GW-0001");
        EXPECT_EQ(found.trust, c.trust) << c.text;
        EXPECT_EQ(found.key_text, c.key) << c.text;
        // find returns a key only for a pinned entry, so it agrees with lookup's key_text in every
        // case and gives an empty text for legacy and unknown gateways.
        EXPECT_EQ(known_gateways_find(known_gateways_parse(c.text), "GW-0001"), c.key) << c.text;
    }

    KnownGateways known = known_gateways_parse(
        "# kept\nGW-0001 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\nGW-0002 legacy\n");
    // allow_legacy rewrites the pinned GW-0001 line in place, and the pin after it likewise
    // rewrites GW-0002's legacy line; the comment line stays first both times.
    ASSERT_TRUE(known_gateways_allow_legacy(known, "GW-0001"));
    EXPECT_EQ(known_gateways_format(known), "# kept\nGW-0001 legacy\nGW-0002 legacy\n");
    ASSERT_TRUE(known_gateways_pin(known, "GW-0002", kKeyA));
    EXPECT_EQ(known_gateways_format(known),
              "# kept\nGW-0001 legacy\nGW-0002 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n");
    EXPECT_FALSE(known_gateways_allow_legacy(known, "GW 0001")) << "not a serial";
    // An empty serial is refused like a malformed one.
    EXPECT_FALSE(known_gateways_allow_legacy(known, "")) << "not a serial";
}

// A gateway's announced next key is a line of its own ("SERIAL next KEY"), which an
// older reader takes for a foreign line and keeps: its entry stays what it was. A new
// announcement replaces the serial's earlier one; a pin forgets it.
TEST(KnownGateways, AnAnnouncedNextKeyIsALineOlderReadersKeep) {
    KnownGateways known = known_gateways_parse(
        "GW-0001 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
        "GW-0002 next AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n");
    // Calling pin_next twice with the same key leaves a single next line, appended after the
    // existing lines; the malformed serial and key below are refused without adding any.
    ASSERT_TRUE(known_gateways_pin_next(known, "GW-0001", kKeyA));
    ASSERT_TRUE(known_gateways_pin_next(known, "GW-0001", kKeyA));
    EXPECT_FALSE(known_gateways_pin_next(known, "GW 1", kKeyA));
    EXPECT_FALSE(known_gateways_pin_next(known, "GW-0001", "not a key"));
    std::string text = known_gateways_format(known);
    EXPECT_EQ(text,
              "GW-0001 AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
              "GW-0002 next AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n"
              "GW-0001 next q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n");
    // Reading the written text back shows the announcement beside the pin, which keeps its old
    // key.
    KnownGateway found = known_gateways_lookup(known_gateways_parse(text), "GW-0001");
    EXPECT_EQ(found.trust, GatewayTrust::kPinned);
    EXPECT_EQ(found.key_text, kKeyB) << "the pin is unchanged";
    EXPECT_EQ(found.next_key_text, kKeyA);
    // The entry's form is what older versions read too: the next line is no entry.
    EXPECT_EQ(known_gateways_find(known_gateways_parse(
                                      "GW-0001 next q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA="),
                                  "GW-0001"),
              "");
    // The pin rewrites GW-0001's entry and removes its next line, while GW-0002's next line stays
    // where it was.
    ASSERT_TRUE(known_gateways_pin(known, "GW-0001", kKeyA));
    EXPECT_EQ(known_gateways_format(known),
              "GW-0001 q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n"
              "GW-0002 next AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=\n")
        << "the pin took the next key's place; another serial's line stays";
}

TEST(KnownGateways, TheFileIsWrittenPrivatelyAndReadBack) {
    char pattern[] = "/tmp/varaved-known-gateways.XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    std::string folder = pattern;
    // The sub folder does not exist yet: reading must treat the missing file as empty, and writing
    // must create the folder, which the cleanup then removes.
    std::string path = folder + "/sub/known_gateways";
    KnownGateways known;
    ASSERT_TRUE(known_gateways_read(path, &known)) << "a missing file is an empty store";
    EXPECT_TRUE(known.lines.empty());
    // A foreign line added by hand must survive the write and the read back.
    known.lines.push_back("# kept");
    ASSERT_TRUE(known_gateways_pin(known, "GW-0001", kKeyA));
    ASSERT_TRUE(known_gateways_write(path, known));
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    // Masking with 0777 keeps only the permission bits, so the file must be readable and writable
    // by its owner alone.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    KnownGateways again;
    ASSERT_TRUE(known_gateways_read(path, &again));
    EXPECT_EQ(again.lines, known.lines);
    std::remove(path.c_str());
    rmdir((folder + "/sub").c_str());
    rmdir(folder.c_str());
}

TEST(KnownGateways, TheDefaultFileIsInTheSettingsFolder) {
    // Environment variables are process-wide, so each one set here is removed or restored before
    // the test ends.
    setenv("VARAVED_SETTINGS_DIR", "/tmp/settings-here", 1);
    EXPECT_EQ(known_gateways_default_path(), "/tmp/settings-here/known_gateways");
    unsetenv("VARAVED_SETTINGS_DIR");
    const char* saved = std::getenv("XDG_CONFIG_HOME");
    // The value is copied before setenv, since the pointer getenv returned may not stay valid once
    // the variable changes.
    std::string kept = saved != nullptr ? saved : "";
    setenv("XDG_CONFIG_HOME", "/tmp/xdg", 1);
    EXPECT_EQ(known_gateways_default_path(), "/tmp/xdg/varaved/known_gateways");
    if (saved != nullptr) {
        setenv("XDG_CONFIG_HOME", kept.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
}

}  // namespace
}  // namespace varaved
