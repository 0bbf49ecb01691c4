// The settings store, the saved gateway list and its stored text, the autostart entry.
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "app/rendezvous_server.h"
#include "settings/autostart.h"
#include "settings/gateway_list.h"
#include "settings/settings_store.h"
#include "settings/stored_settings.h"
#include "app_test_env.h"

using namespace varaved;

namespace {

// Reads the whole file in binary mode so NUL and CR bytes come back unchanged; a missing file
// gives an empty string, because the failed stream supplies no characters.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The temporary stream truncates any existing file and is closed at the end of this statement, so
// the bytes are on disk before the caller reads the file or tests it.
void write_file(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The UUIDS value exactly as stored, NUL included.
std::string stored_uuids() {
    // Parses the hive file directly instead of going through GatewayList, so the checks see the
    // stored bytes exactly, terminating NUL included.
    SettingsHive hive = settings_parse(read_file(app_test::hive_path()));
    // operator[] makes an empty value map when the key path is absent, so a missing hive or key
    // ends in "(none)" rather than a failed lookup.
    auto& values = hive.keys[kSettingsKeyPath];
    auto found = values.find(kGatewaysValue);
    return found == values.end() ? "(none)" : found->second.data;
}

// A stored text: its terminating NUL is part of the value.
std::string with_nul(const char* text) {
    // std::string(text) stops at the first NUL, so the NUL is appended on its own; with_nul("") is
    // a single NUL byte.
    return std::string(text) + '\0';
}

// Writes raw bytes as a binary UUIDS value, bypassing GatewayList, so tests can hand it text that
// Add and Save would never produce; a failing QVERIFY here returns only from this helper, and the
// calling test goes on.
void store_uuids(const std::string& bytes) {
    SettingsKey key;
    QVERIFY(key.open(SettingsRoot::kLocalMachine, kSettingsKeyPath, SettingsKey::Access::kWrite));
    QVERIFY(key.write_binary(kGatewaysValue, bytes.data(), bytes.size()));
    QVERIFY(key.close());
}

// Delete leaves deleted entries in their slots, so count alone overstates the list; only entries
// whose deleted flag is 0 are counted here.
int live_count(const GatewayList& list) {
    int live = 0;
    for (int i = 0; i < list.count; ++i) live += list.entries[i].deleted == 0 ? 1 : 0;
    return live;
}

}  // namespace

// Each private slot is one test; a slot named X_data fills the table that slot X runs once per
// row.
class SettingsTest : public QObject {
    Q_OBJECT

  private slots:
    // Runs before every test, so no test sees the values another one stored.
    void init() { app_test::clear_settings(); }

    // Format then parse must give back every type and byte: separators =, ; and [] in names and
    // values, backslashes, tabs, non-ASCII names, an empty value, and NUL, 0xff and 0x7f bytes in
    // binary data.
    void hive_text_round_trips() {
        SettingsHive hive;
        auto& key = hive.keys["Software\\Zenotek\\VPNClient"];
        key["UUID"] = {SettingsType::kString, "GW1"};
        key["PASS"] = {SettingsType::kString, "a=b;[c]\\d\t"};
        key["名称"] = {SettingsType::kString, "网关 一"};
        key["=;[x]"] = {SettingsType::kString, ""};
        key["UUIDS"] = {SettingsType::kBinary, std::string("S|a|p|n\n\0", 9)};
        hive.keys["[other]"]["\x01"] = {SettingsType::kBinary, std::string("\0\xff\x7f", 3)};
        std::string text = settings_format(hive);
        SettingsHive again = settings_parse(text);
        // The loop below checks only the keys of the original, so comparing sizes first catches
        // any extra key the parse might invent.
        QCOMPARE(again.keys.size(), hive.keys.size());
        for (const auto& [path, values] : hive.keys) {
            QVERIFY(again.keys.count(path) == 1);
            for (const auto& [name, value] : values) {
                const SettingsValue& read = again.keys[path][name];
                QCOMPARE(read.type, value.type);
                QCOMPARE(read.data, value.data);
            }
        }
        // Pins the text form: binary data carries a bin: tag, printable bytes stay as they are,
        // and newline and NUL are written as \x escapes.
        QVERIFY(text.find("UUIDS=bin:S|a|p|n\\x0a\\x00") != std::string::npos);
    }

    // Lines the parser cannot read are dropped one by one: the value before any key, the comment,
    // USER with its unknown escape, PASS with the dword tag and the line without "=". CRLF endings
    // are accepted, and the doubled backslashes in the header read as single ones.
    void hand_edited_hive_keeps_what_it_can_read() {
        SettingsHive hive = settings_parse(
            "orphan=sz:before any key\n"
            "[Software\\\\Zenotek\\\\VPNClient]\r\n"
            "; a comment\n"
            "UUID=sz:GW1\r\n"
            "USER=sz:bad\\q escape\n"
            "PASS=dword:1\n"
            "no equals sign\n"
            "SAVE=sz:1\n"
            "[broken\n"
            "AUTO=sz:1\n");
        // AUTO follows the unclosed "[broken" header and is not kept under the earlier key, so
        // only one key with UUID and SAVE is left.
        QCOMPARE(hive.keys.size(), size_t{1});
        auto& values = hive.keys["Software\\Zenotek\\VPNClient"];
        QCOMPARE(values.size(), size_t{2});
        QCOMPARE(values["UUID"].data, std::string("GW1"));
        QCOMPARE(values["SAVE"].data, std::string("1"));
    }

    // The hive holds passwords, so its mode must be 0600; the folder listing includes hidden files
    // so that no leftover temporary file from the write can go unseen.
    void hive_file_is_private_and_replaced_whole() {
        QVERIFY(settings_create_key(SettingsRoot::kLocalMachine, kSettingsKeyPath));
        SettingsKey key;
        QVERIFY(
            key.open(SettingsRoot::kLocalMachine, kSettingsKeyPath, SettingsKey::Access::kWrite));
        key.write_string("PASS", "secret");
        QVERIFY(key.close());
        struct stat info {};
        QCOMPARE(::stat(app_test::hive_path().c_str(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
        QCOMPARE(::stat((app_test::scratch() + "/settings").c_str(), &info), 0);
        // Only the hive itself: no temporary file is left behind.
        QDir folder(QString::fromStdString(app_test::scratch() + "/settings"));
        QCOMPARE(folder.entryList(QDir::Files | QDir::Hidden), QStringList{"machine.settings"});
    }

    // A 10-byte area gets 9 characters of the 50 stored, leaving room for the terminating NUL; a
    // value that is not there reads as -1.
    void reads_are_cut_to_the_area() {
        SettingsKey key;
        QVERIFY(
            key.open(SettingsRoot::kLocalMachine, kSettingsKeyPath, SettingsKey::Access::kWrite));
        key.write_string("LONG", std::string(50, 'x').c_str());
        QVERIFY(key.close());
        QVERIFY(
            key.open(SettingsRoot::kLocalMachine, kSettingsKeyPath, SettingsKey::Access::kRead));
        char area[10];
        // Zeroing first means std::string(area) stops inside the area even if the read did not
        // terminate it.
        std::memset(area, 0, sizeof area);
        QCOMPARE(key.read("LONG", area, sizeof area), 9);
        QCOMPARE(std::string(area), std::string(9, 'x'));
        QCOMPARE(key.read("MISSING", area, sizeof area), -1);
    }

    // Making a folder under a regular file fails whatever the permissions, so the test holds when
    // run as root too; the variable is restored before the QVERIFYs, because a failed check
    // returns at once and would leave later tests pointing at the blocker.
    void unusable_folder_stores_nothing_silently() {
        // A folder below a plain file cannot be made, for root too.
        std::string blocker = app_test::scratch() + "/blocker";
        write_file(blocker, "x");
        qputenv(kSettingsDirVariable, QByteArray::fromStdString(blocker + "/settings"));
        GatewayList list;
        bool added = list.Add("S1", "a", "p", "n");
        bool saved = list.Save();
        StoredSettings loaded = load_stored_settings();
        qputenv(kSettingsDirVariable, QByteArray::fromStdString(app_test::scratch() + "/settings"));
        QVERIFY(added);  // kept in memory for this run
        QVERIFY(!saved);
        QVERIFY(!loaded.key_opened);
    }

    // The serial of 150 characters is stored as 99, the non-ASCII account keeps its bytes, the
    // password is stored empty because remember_password is false, and the flags are stored as the
    // texts "0" and "1".
    void stored_settings_keep_names_and_cuts() {
        std::string long_serial(150, 'S');
        SettingsToSave save;
        save.serial = long_serial.c_str();
        save.account = "用户";
        save.password = "pw";
        save.remember_password = false;
        save.auto_connect = true;
        save.default_route = false;
        QVERIFY(save_stored_settings(save));
        SettingsHive hive = settings_parse(read_file(app_test::hive_path()));
        auto& values = hive.keys[kSettingsKeyPath];
        QCOMPARE(values["UUID"].data, std::string(99, 'S'));
        QCOMPARE(values["USER"].data, std::string("用户"));
        QCOMPARE(values["PASS"].data, std::string());
        QCOMPARE(values["SAVE"].data, std::string("0"));
        QCOMPARE(values["AUTO"].data, std::string("1"));
        QCOMPARE(values["DEFRT"].data, std::string("0"));
        QVERIFY(values["UUID"].type == SettingsType::kString);
    }

    // A stored "2" loads as 1 and "0" as 0; AUTO is never written, so it loads as -1.
    void check_box_values_read_as_integers() {
        SettingsKey key;
        QVERIFY(
            key.open(SettingsRoot::kLocalMachine, kSettingsKeyPath, SettingsKey::Access::kWrite));
        key.write_string("SAVE", "2");
        key.write_string("DEFRT", "0");
        QVERIFY(key.close());
        StoredSettings loaded = load_stored_settings();
        QVERIFY(loaded.key_opened);
        QCOMPARE(loaded.remember_password, 1);
        QCOMPARE(loaded.default_route, 0);
        QCOMPARE(loaded.auto_connect, -1);  // missing: the box keeps its state
    }

    // gateway_read_line splits a line at bars and returns how many fields it filled; commas are
    // plain characters, a blank ends the field it is in, and over-long fields are cut to 31, 31
    // and 99 bytes.
    void read_line_data() {
        QTest::addColumn<QByteArray>("line");
        QTest::addColumn<int>("fields");
        QTest::addColumn<QByteArray>("serial");
        QTest::addColumn<QByteArray>("account");
        QTest::addColumn<QByteArray>("password");
        QTest::addColumn<QByteArray>("name");
        QTest::newRow("whole line") << QByteArray("GW1|demo|pw|home") << 4 << QByteArray("GW1")
                                    << QByteArray("demo") << QByteArray("pw") << QByteArray("home");
        QTest::newRow("Chinese name")
            << QByteArray("GW1|demo|pw|公司网关") << 4 << QByteArray("GW1") << QByteArray("demo")
            << QByteArray("pw") << QByteArray("公司网关");
        QTest::newRow("commas belong to the fields")
            << QByteArray("a,b|c,|,d|n") << 4 << QByteArray("a,b") << QByteArray("c,")
            << QByteArray(",d") << QByteArray("n");
        QTest::newRow("no name") << QByteArray("GW1|demo|pw") << 3 << QByteArray("GW1")
                                 << QByteArray("demo") << QByteArray("pw") << QByteArray();
        // Whatever a field holds up to its bar comes back, so no saved gateway is lost.
        QTest::newRow("password with symbols")
            << QByteArray("GW1|demo|p$w!|home") << 4 << QByteArray("GW1") << QByteArray("demo")
            << QByteArray("p$w!") << QByteArray("home");
        QTest::newRow("serial and account with minus signs")
            << QByteArray("GW-1|de-mo|pw|home") << 4 << QByteArray("GW-1") << QByteArray("de-mo")
            << QByteArray("pw") << QByteArray("home");
        // The blank inside the account stops the reading there: the account keeps "de", and
        // neither password nor name is filled, so the count is 2.
        QTest::newRow("a blank ends a field")
            << QByteArray("GW1|de mo|pw|home") << 2 << QByteArray("GW1") << QByteArray("de")
            << QByteArray() << QByteArray();
        QTest::newRow("name up to its first space")
            << QByteArray("GW1|demo|pw|my home") << 4 << QByteArray("GW1") << QByteArray("demo")
            << QByteArray("pw") << QByteArray("my");
        // Blanks before the name are skipped, and the trailing CR is not part of it.
        QTest::newRow("blanks before the name")
            << QByteArray("GW1|demo|pw|  home\r") << 4 << QByteArray("GW1") << QByteArray("demo")
            << QByteArray("pw") << QByteArray("home");
        // An empty field stops the reading after the serial, so the count is 1 even though later
        // fields hold text.
        QTest::newRow("empty field") << QByteArray("GW1||pw|home") << 1 << QByteArray("GW1")
                                     << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("empty line")
            << QByteArray("") << 0 << QByteArray() << QByteArray() << QByteArray() << QByteArray();
        QTest::newRow("over-long fields are cut")
            << QByteArray(40, 's') + "|" + QByteArray(300, 'a') + "|p|" + QByteArray(500, 'n') << 4
            << QByteArray(31, 's') << QByteArray(31, 'a') << QByteArray("p") << QByteArray(99, 'n');
        // Each 名 takes three bytes: 1 + 32 × 3 = 97 bytes fits the 99-byte limit, a 33rd would
        // make 100, so the name is cut before it rather than through it.
        QTest::newRow("a cut name keeps whole characters")
            << QByteArray("s|a|p|") + QByteArray("x") + QByteArray("名").repeated(40) << 4
            << QByteArray("s") << QByteArray("a") << QByteArray("p")
            << QByteArray("x") + QByteArray("名").repeated(32);
    }

    void read_line() {
        QFETCH(QByteArray, line);
        // The entry is zeroed so fields that are never reached read as empty strings, as the short
        // rows expect.
        GatewayEntry entry{};
        QTEST(gateway_read_line(line.constData(), entry), "fields");
        QTEST(QByteArray(entry.serial), "serial");
        QTEST(QByteArray(entry.account), "account");
        QTEST(QByteArray(entry.password), "password");
        QTEST(QByteArray(entry.name), "name");
    }

    // Add stores the list at once: the UUIDS value holds one newline-terminated line per gateway
    // and a final NUL, and Load returns the number of entries it read.
    void gateways_round_trip_through_uuids() {
        GatewayList list;
        QVERIFY(list.Add("GW1", "demo", "pw1", "家里"));
        QVERIFY(list.Add("GW2", "bob", "pw2", "office"));
        QCOMPARE(stored_uuids(), with_nul("GW1|demo|pw1|家里\nGW2|bob|pw2|office\n"));
        GatewayList loaded;
        QCOMPARE(loaded.Load(), 2);
        QCOMPARE(QByteArray(loaded.entries[0].name), QByteArray("家里"));
        QCOMPARE(QByteArray(loaded.entries[1].serial), QByteArray("GW2"));
        QCOMPARE(QByteArray(loaded.entries[1].password), QByteArray("pw2"));
        QCOMPARE(loaded.entries[1].deleted, 0);
    }

    // Only live entries take part in the name check. After the delete, count is 2 with entry 0
    // flagged, while the stored text holds only the live one, so Load gives 1. A 120-byte name is
    // cut to 99 bytes, and a 124-byte one with the same start cuts to the same 99, so it counts as
    // a duplicate.
    void names_are_unique_among_live_entries() {
        GatewayList list;
        QVERIFY(list.Add("GW1", "a", "p", "home"));
        QVERIFY(!list.Add("GW2", "b", "p", "home"));
        list.Delete("GW1", "a");
        // The deleted entry no longer counts, and keeps its slot until the next start.
        QVERIFY(list.Add("GW2", "b", "p", "home"));
        QCOMPARE(list.count, 2);
        QCOMPARE(list.entries[0].deleted, 1);
        GatewayList loaded;
        QCOMPARE(loaded.Load(), 1);
        QCOMPARE(QByteArray(loaded.entries[0].serial), QByteArray("GW2"));
        // A name cut to its field compares as stored.
        std::string long_name(120, 'n');
        QVERIFY(list.Add("GW3", "c", "p", long_name.c_str()));
        QVERIFY(!list.Add("GW4", "d", "p", (long_name + "tail").c_str()));
        QCOMPARE(std::strlen(list.entries[2].name), size_t{99});
    }

    // Delete matches serial and account whatever the password, so "one" and "three" both go;
    // unlinking the hive and finding it still absent shows that a delete with no match writes
    // nothing.
    void delete_goes_by_serial_and_account() {
        GatewayList list;
        QVERIFY(list.Add("GW1", "a", "p", "one"));
        QVERIFY(list.Add("GW1", "b", "p", "two"));
        QVERIFY(list.Add("GW1", "a", "q", "three"));
        list.Delete("GW1", "a");
        QCOMPARE(live_count(list), 1);
        QCOMPARE(stored_uuids(), with_nul("GW1|b|p|two\n"));
        // No match: nothing is written.
        QVERIFY(::unlink(app_test::hive_path().c_str()) == 0);
        list.Delete("GW9", "a");
        QVERIFY(::access(app_test::hive_path().c_str(), F_OK) != 0);
        // Deleting the last one stores a single NUL, which loads as an empty list.
        list.Delete("GW1", "b");
        QCOMPARE(stored_uuids(), with_nul(""));
        GatewayList loaded;
        QCOMPARE(loaded.Load(), 0);
    }

    // A full list refuses before writing, and HasName stays false because the refused name never
    // entered the list.
    void full_list_refuses_without_writing_past_it() {
        GatewayList list;
        for (int i = 0; i < kMaxGateways; ++i) {
            QVERIFY(list.Add(("S" + std::to_string(i)).c_str(), "a", "p",
                             ("n" + std::to_string(i)).c_str()));
        }
        QVERIFY(!list.CanHold("S", "a", "p", "new"));
        QVERIFY(!list.Add("S", "a", "p", "new"));
        QVERIFY(!list.HasName("new"));  // so the dialog says "full", not "exists"
        QCOMPARE(list.count, kMaxGateways);
        // With a deleted entry among them, its slot is taken back for the new one.
        list.Delete("S7", "a");
        QVERIFY(list.Add("S", "a", "p", "new"));
        QCOMPARE(list.count, kMaxGateways);
        QCOMPARE(live_count(list), kMaxGateways);
        QCOMPARE(QByteArray(list.entries[7].name), QByteArray("n8"));
        QCOMPARE(QByteArray(list.entries[kMaxGateways - 1].name), QByteArray("new"));
        GatewayList loaded;
        QCOMPARE(loaded.Load(), kMaxGateways);
    }

    // Serials are 28 f plus a three-digit number, 31 bytes; with a 31-byte account, a 31-byte
    // password, a name cut to 99 bytes, three bars and a newline, each line is 93 + 99 + 4 = 196
    // bytes. Names start with distinct numbers, so none is refused as a duplicate.
    void stored_text_never_outgrows_its_size() {
        // Entries with every field at its limit make 196-byte lines: 200 of them would
        // need 39,200 bytes, far beyond the stored text's 20,480.
        GatewayList list;
        std::string field(31, 'f');
        int added = 0;
        for (int i = 0; i < kMaxGateways; ++i) {
            std::string name = std::to_string(i) + std::string(99, 'n');
            if (!list.Add((field.substr(3) + std::to_string(100 + i)).c_str(), field.c_str(),
                          field.c_str(), name.c_str()))
                break;
            ++added;
        }
        // One byte is kept for the terminating NUL: 20,479 / 196 = 104 whole lines (20,384 bytes),
        // and a 105th would need 20,580, so Add refuses it.
        QCOMPARE(added, static_cast<int>((kGatewayTextSize - 1) / 196));
        std::string stored = stored_uuids();
        QVERIFY(stored.size() <= kGatewayTextSize);
        QCOMPARE(stored.back(), '\0');
        GatewayList loaded;
        QCOMPARE(loaded.Load(), added);
        // The last accepted entry reloads with its full name, so the stored text ends on a whole
        // line.
        QCOMPARE(QByteArray(loaded.entries[added - 1].name),
                 QByteArray(list.entries[added - 1].name));
    }

    // Load stops at kMaxGateways even with 300 lines and no NUL, and keeps the first lines in
    // order: entry 199 is n199.
    void hand_edited_uuids_stays_inside_the_list() {
        std::string text;
        for (int i = 0; i < 300; ++i)
            text += "S" + std::to_string(i) + "|a|p|n" + std::to_string(i) + "\n";
        store_uuids(text);  // more lines than slots, and no terminating NUL
        GatewayList loaded;
        QCOMPARE(loaded.Load(), kMaxGateways);
        QCOMPARE(QByteArray(loaded.entries[199].name), QByteArray("n199"));

        // A text longer than the area is read up to the area's size.
        std::string huge = "S1|a|p|first\n" + std::string(30000, 'x') + "\nS2|a|p|late\n";
        store_uuids(huge);
        // S2 lies past the size of the area and is never reached; the long run of x adds no entry
        // either, so only "first" loads.
        QCOMPARE(loaded.Load(), 1);
        QCOMPARE(QByteArray(loaded.entries[0].name), QByteArray("first"));
    }

    // The Exec line must stand on a line of its own, with the exact text autostart_exec_for gives
    // for this program's path; disabling removes the file, and disabling again still returns true.
    void autostart_entry_written_detected_removed() {
        QVERIFY(!autostart_is_set());
        QVERIFY(autostart_set(true));
        std::string entry = read_file(autostart_file());
        QVERIFY(entry.find("\nExec=" + autostart_exec_for(program_path()) + "\n") !=
                std::string::npos);
        QVERIFY(autostart_is_set());
        QVERIFY(autostart_set(false));
        QVERIFY(::access(autostart_file().c_str(), F_OK) != 0);
        QVERIFY(!autostart_is_set());
        QVERIFY(autostart_set(false));  // removing a missing entry is fine
    }

    // Detection takes only the exact Exec text as this program: other letter case, added quotes,
    // an argument or another path all read as not set.
    void autostart_compares_byte_for_byte_data() {
        QTest::addColumn<QByteArray>("exec");
        QTest::addColumn<bool>("set");
        QByteArray self = QByteArray::fromStdString(program_path());
        QTest::newRow("own path") << self << true;
        QTest::newRow("other letter case") << self.toUpper() << false;
        QTest::newRow("quoted") << "\"" + self + "\"" << false;
        QTest::newRow("with an argument") << self + " --x" << false;
        QTest::newRow("other program") << QByteArray("/usr/bin/true") << false;
    }

    void autostart_compares_byte_for_byte() {
        QFETCH(QByteArray, exec);
        // Enabling first makes sure the entry's folder exists; the file is then replaced by a bare
        // entry whose Exec is the row's text.
        QVERIFY(autostart_set(true));
        write_file(autostart_file(),
                   "[Desktop Entry]\nType=Application\nExec=" + exec.toStdString() + "\n");
        QTEST(autostart_is_set(), "set");
    }

    // A plain path is left as it is; a blank or a $ makes the whole value quoted, with the $
    // escaped by a backslash, while % is doubled and needs no quotes.
    void exec_values_quote_reserved_characters() {
        QCOMPARE(autostart_exec_for("/usr/bin/varaved-client"),
                 std::string("/usr/bin/varaved-client"));
        QCOMPARE(autostart_exec_for("/opt/my apps/v$1"), std::string("\"/opt/my apps/v\\$1\""));
        QCOMPARE(autostart_exec_for("/opt/100%/v"), std::string("/opt/100%%/v"));
    }

    // A missing port becomes 8888, and a bare address with several colons is taken whole as an
    // IPv6 host; a port needs brackets around IPv6. Ports 0 and 65536, an empty host and an open
    // bracket are refused. Several servers, split by commas or blanks, are joined with commas and
    // must share one port: in "a.example:9000, b.example" the second one gets 8888, so the text is
    // refused.
    void rendezvous_server_texts_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("name") << "rdv.example" << true << "rdv.example" << 8888;
        QTest::newRow("name and port") << "198.51.100.1:9000" << true << "198.51.100.1" << 9000;
        QTest::newRow("bare IPv6") << "2001:db8::1" << true << "2001:db8::1" << 8888;
        QTest::newRow("bracketed IPv6 and port")
            << "[2001:db8::1]:7000" << true << "2001:db8::1" << 7000;
        QTest::newRow("port zero") << "rdv:0" << false << "" << 0;
        QTest::newRow("port too large") << "rdv:65536" << false << "" << 0;
        QTest::newRow("no host") << ":8888" << false << "" << 0;
        QTest::newRow("unclosed bracket") << "[::1" << false << "" << 0;
        QTest::newRow("several, commas") << "a.example, b.example" << true << "a.example,b.example" << 8888;
        QTest::newRow("several, blanks and a port")
            << "a.example:9000 198.51.100.2:9000" << true << "a.example,198.51.100.2" << 9000;
        QTest::newRow("several on two ports") << "a.example:9000, b.example" << false << "" << 0;
        QTest::newRow("empty") << " , " << false << "" << 0;
    }

    void rendezvous_server_texts() {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        RendezvousServer server;
        QCOMPARE(parse_rendezvous_server(text.toStdString(), server), ok);
        // On a refused text the server is left with the built-in host, so a caller can still use
        // it after a false return.
        if (!ok) {
            QCOMPARE(server.host, std::string(kDefaultRendezvousHost));
            return;
        }
        QTEST(QString::fromStdString(server.host), "host");
        QTEST(static_cast<int>(server.port), "port");
    }

    // The window's server: --server, then $VARAVED_RENDEZVOUS, then the settings' SERVER,
    // then the built-in one; a text that is no server is passed over.
    void rendezvous_server_choice_data() {
        QTest::addColumn<QString>("option");
        QTest::addColumn<QString>("environment");  // "-": unset
        QTest::addColumn<QString>("stored");
        QTest::addColumn<QString>("host");
        QTest::newRow("option first") << "opt:1" << "env" << "stored" << "opt";
        QTest::newRow("environment next") << "" << "env" << "stored" << "env";
        QTest::newRow("settings next") << "" << "-" << "stored" << "stored";
        // ":0" is no server and the variable is unset, so the stored text is chosen.
        QTest::newRow("bad option passed over") << ":0" << "-" << "stored" << "stored";
        QTest::newRow("built-in last") << "" << "-" << "" << kDefaultRendezvousHost;
    }

    void rendezvous_server_choice() {
        QFETCH(QString, option);
        QFETCH(QString, environment);
        QFETCH(QString, stored);
        // The variable is unset again right after the choice, before QTEST can return early, so no
        // later row or test inherits it.
        if (environment == "-") {
            qunsetenv(kRendezvousVariable);
        } else {
            qputenv(kRendezvousVariable, environment.toUtf8());
        }
        RendezvousServer server = choose_rendezvous_server(option.toStdString(), stored.toStdString());
        qunsetenv(kRendezvousVariable);
        QTEST(QString::fromStdString(server.host), "host");
    }

    // load_stored_settings returns the SERVER text as written; checking it as a server is left to
    // the choice above.
    void stored_server_is_read() {
        SettingsKey key;
        QVERIFY(
            key.open(SettingsRoot::kLocalMachine, kSettingsKeyPath, SettingsKey::Access::kWrite));
        key.write_string("SERVER", "198.51.100.1:9000");
        QVERIFY(key.close());
        QCOMPARE(std::string(load_stored_settings().server), std::string("198.51.100.1:9000"));
    }
};

// No QApplication is created, since these tests use no widgets; the moc include below is needed
// because the Q_OBJECT class is declared in this source file.
QTEST_APPLESS_MAIN(SettingsTest)
#include "app_settings_test.moc"
