// The GUI's settings and the address book's CSV import and export: exact
// lines and commands for good requests, other lines and modes kept,
// secrets never read back, hostile values refused with nothing written.
#include <sys/stat.h>

#include "gui_csv.h"
#include "gui_files.h"
#include "gui_test_support.h"

namespace gw::apigate::test {
namespace {

using gw::test::read_file;

// The mask drops the file type and keeps the permission bits. A file that cannot be examined gives
// 0, which no test expects, so a missing file fails the comparison.
mode_t mode_of(const std::string& path) {
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class GuiSettings : public GuiFixture {
protected:
    void SetUp() override {
        GuiFixture::SetUp();
        // status_x begins like status and must survive every change, which shows that keys are
        // matched whole.
        dir.write("var/config/http_server_conf", "status=disable\nprotocol=1\nstatus_x=keep\n");
        // The comment line and the 0640 mode set below are there to be kept when the file is
        // rewritten.
        dir.write("var/config/http_server_conf_1",
                  "# ours\nhostname=old.example\nport=8080\npassword=s3cr3t-pass\nmax_msgs=5\n");
        ::chmod(dir.file("var/config/http_server_conf_1").c_str(), 0640);
        dir.write("var/config/mdm0_initstrings", "initstring1=AT+CREG=1\nsim_number=+4915199999\nstatus=enable\n");
        // last-done is no setting of the GUI and has to come through a rewrite untouched.
        dir.write("var/config/api.conf", "pdu-status=enable\nsevenbit-charset=3gpp\nlast-done=17\n");
        dir.write("var/config/general_conf", "log_level=3\n");
    }
    // One snapshot of the six files, each under its path, so a single comparison shows any change
    // and where it is. The PIN file is not written by SetUp; it is listed so that a PIN stored by
    // a refused request would show.
    std::string all_files() {
        std::string s;
        for (const char* f : {"var/config/http_server_conf", "var/config/http_server_conf_1", "var/config/mdm0_initstrings",
                              "var/config/api.conf", "var/config/general_conf", "var/config/mdm0_sim_pin"})
            s += std::string(f) + ":" + read_file(dir.file(f)) + "\n";
        return s;
    }
};

TEST_F(GuiSettings, ReadsEverySectionAndNeverASecret) {
    dir.write("var/config/mdm0_sim_pin", "pin=4321\n");
    const auto r = call("GET", "settings");
    ASSERT_EQ(r.status, 200);
    // The body is compared whole, so a new field must be added here too. status=disable reads as
    // "polling" and protocol=1 as "http". Keys without a line in the file still appear with a
    // value: page and username as "", tls_verify as true, interval as null. Of the password and
    // the PIN the reply tells just that they are set.
    EXPECT_EQ(r.body,
              R"({"delivery":{"mode":"polling","protocol":"http","hostname":"old.example","port":8080,"page":"",)"
              R"("username":"","password_set":true,"tls":false,"tls_verify":true,"authentication":false,)"
              R"("send_enc":false,"send_msgindex":false,"max_msgs":5,"interval":null},)"
              R"("modem":{"device":"/dev/ttyS0","profile":"appliance","sim_number":"+4915199999","pin_set":true},)"
              R"("sending":{"pace":"stated","pdu":true,"pdu_combine":false,"charset":"3gpp"},"log_level":3})");
    // The exact comparison already covers this, but these two checks keep guarding the secrets
    // when the expected body is edited.
    EXPECT_EQ(r.body.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(r.body.find("4321"), std::string::npos);
}

TEST_F(GuiSettings, DeliveryChangesGoThroughTheCommandsAndTheTargetFile) {
    const auto r = call("PUT", "settings/delivery",
                        R"({"mode":"push","protocol":"tcp","hostname":"sms.example.com","port":443,"page":"in/post.php",)"
                        R"("username":"gw","password":"n3w-secret","tls":true,"tls_verify":false,"interval":120})");
    ASSERT_EQ(r.status, 200) << r.body;
    // Mode and interval do not go into a file here but out as commands, the timer before the
    // status, so the interval is in place when push is switched on. The trailing blank is part of
    // each command.
    EXPECT_EQ(settings_commands, (std::vector<std::string>{"set-sms-http set-sms-timer 120 ",
                                                           "set-sms-http set-sms-status enable "}));
    // Keys that have a line are replaced where they stand, and the others are appended. max_msgs
    // was not in the request and keeps its 5. The JSON name page is stored as default-page.
    EXPECT_EQ(read_file(dir.file("var/config/http_server_conf_1")),
              "# ours\nhostname=sms.example.com\nport=443\npassword=n3w-secret\nmax_msgs=5\ndefault-page=in/post.php\n"
              "username=gw\ntls=enable\ntls-verify=disable\n");
    EXPECT_EQ(mode_of(dir.file("var/config/http_server_conf_1")), 0640u);
    // "tcp" is stored as protocol=0. status still says disable because the mode went out as a
    // command, which the test records without touching this file.
    EXPECT_EQ(read_file(dir.file("var/config/http_server_conf")), "status=disable\nprotocol=0\nstatus_x=keep\n");
    EXPECT_EQ(r.body.find("n3w-secret"), std::string::npos);
    // The reply to a change is the settings read back, with the new values in it.
    EXPECT_NE(r.body.find(R"("hostname":"sms.example.com","port":443)"), std::string::npos);
    // No stray temporary files beside the settings.
    for (const auto& e : std::filesystem::directory_iterator(dir.file("var/config")))
        EXPECT_EQ(e.path().filename().string().rfind(".apigate-", 0), std::string::npos) << e.path();
}

TEST_F(GuiSettings, HostileValuesChangeNothing) {
    const std::string before = all_files();
    // The \n and \r\n sit in raw strings, so they reach the server as JSON escapes and become real
    // line ends there. In a file of key=value lines, the first hostname would otherwise add a
    // status line of its own. The case with ok.example and port 70000 has one good field and one
    // bad, so a request must be checked in full before anything is written.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"delivery", R"({"hostname":"evil.example\nstatus=enable"})"}, {"delivery", R"({"hostname":"a b"})"},
        {"delivery", R"({"hostname":"-x.example"})"},                   {"delivery", R"({"hostname":"a_b.example"})"},
        {"delivery", R"({"port":0})"},                                  {"delivery", R"({"port":65536})"},
        {"delivery", R"({"port":"80"})"},                               {"delivery", R"({"page":"a b"})"},
        {"delivery", R"({"page":"/x"})"},                               {"delivery", R"({"page":"x\r\n"})"},
        {"delivery", R"({"password":"a^|^b"})"},                        {"delivery", R"({"username":"a\u0001"})"},
        {"delivery", std::string(R"({"password":")") + std::string(100, 'p') + "\"}"},
        {"delivery", R"({"mode":"on"})"},                               {"delivery", R"({"interval":-1})"},
        {"delivery", R"({"hostname":"ok.example","port":70000})"},      {"delivery", R"({"tls":"yes"})"},
        {"delivery", R"({"unknown":1})"},                               {"modem", R"({"device":"/etc/passwd"})"},
        {"modem", R"({"device":"/dev/../etc/shadow"})"},                {"modem", R"({"pin":"12a4"})"},
        {"modem", R"({"pin":"123"})"},                                  {"modem", R"({"sim_number":"+49 151"})"},
        {"modem", R"({"profile":"other"})"},                            {"sending", R"({"pace":"fast"})"},
        {"sending", R"({"pdu":1})"},                                    {"log", R"({"log_level":9})"},
        {"log", R"({"log_level":"3"})"},                                {"delivery", "not json"},
    };
    for (const auto& [section, body] : cases) {
        SCOPED_TRACE(section + " " + body);
        EXPECT_EQ(call("PUT", "settings/" + section, body).status, 400);
    }
    // An unknown section is 404, where a bad value in a known one is 400.
    EXPECT_EQ(call("PUT", "settings/other", "{}").status, 404);
    // Compared once after all cases, so a single write by any of them fails here.
    EXPECT_EQ(all_files(), before);
    EXPECT_TRUE(settings_commands.empty());
}

TEST_F(GuiSettings, ModemSendingAndLogSections) {
    ASSERT_EQ(call("PUT", "settings/modem", R"({"device":"/dev/ttyUSB2","profile":"standard","pin":"1234"})").status, 200);
    // Neither key had a line before, so both are appended. The PIN goes to a file of its own and
    // never shows up here.
    EXPECT_EQ(read_file(dir.file("var/config/mdm0_initstrings")),
              "initstring1=AT+CREG=1\nsim_number=+4915199999\nstatus=enable\ndevice=/dev/ttyUSB2\nmodem-profile=standard\n");
    EXPECT_EQ(read_file(dir.file("var/config/mdm0_sim_pin")), "pin=1234\n");
    EXPECT_EQ(mode_of(dir.file("var/config/mdm0_sim_pin")), 0600u);
    // A PIN file that was readable by others becomes private on the next write.
    ::chmod(dir.file("var/config/mdm0_sim_pin").c_str(), 0644);
    const auto again = call("PUT", "settings/modem", R"({"pin":"98765"})");
    EXPECT_EQ(mode_of(dir.file("var/config/mdm0_sim_pin")), 0600u);
    EXPECT_EQ(again.body.find("98765"), std::string::npos);
    EXPECT_NE(again.body.find(R"("pin_set":true)"), std::string::npos);
    // null removes the PIN by deleting its file, not by emptying it.
    ASSERT_EQ(call("PUT", "settings/modem", R"({"pin":null})").status, 200);
    EXPECT_FALSE(std::filesystem::exists(dir.file("var/config/mdm0_sim_pin")));

    ASSERT_EQ(call("PUT", "settings/sending", R"({"pace":"answers","pdu":false,"pdu_combine":true,"charset":"plain"})").status,
              200);
    // "plain" is stored as pccp437, and the booleans as enable or disable. Lines already there
    // keep their place, with last-done between them, and new keys follow at the end.
    EXPECT_EQ(read_file(dir.file("var/config/api.conf")),
              "pdu-status=disable\nsevenbit-charset=pccp437\nlast-done=17\nsend-pace=answers\npdu-combinesend=enable\n");
    ASSERT_EQ(call("PUT", "settings/log", R"({"log_level":5})").status, 200);
    EXPECT_EQ(read_file(dir.file("var/config/general_conf")), "log_level=5\n");
}

// The fields are checked in one order, so a request with several bad ones
// is always refused for the same one.
TEST_F(GuiSettings, RefusalsNameTheFirstBadFieldInTheirOrder) {
    const std::string before = all_files();
    struct Case {
        std::string section, body, message;
    };
    // Where a case holds two bad known fields, the JSON lists the one checked later first, so the
    // order of the request cannot explain the result. For example, port 0, protocol "udp" and mode
    // "on" arrive in that order, and the message names mode. An unknown field is refused ahead of
    // a bad known one. Changing the order of the checks in the server breaks this table.
    for (const Case& c : {
             Case{"delivery", R"({"unknown":1,"mode":"on"})", "unknown field unknown"},
             Case{"delivery", R"({"port":0,"protocol":"udp","mode":"on"})", R"(\"mode\" must be \"polling\" or \"push\")"},
             Case{"delivery", R"({"hostname":"a b","protocol":"udp"})", R"(\"protocol\" must be \"http\" or \"tcp\")"},
             Case{"delivery", R"({"port":0,"hostname":"a b"})",
                  R"(\"hostname\" must be a host name (letters, digits, '-', '.') or an IP address)"},
             Case{"delivery", R"({"page":"/x","port":1.5,"hostname":""})",
                  R"(\"port\" must be a whole number from 1 to 65535)"},
             Case{"delivery", R"({"username":7,"page":"a b"})", R"(\"page\" must not hold blanks)"},
             Case{"delivery", R"({"password":"a","username":7})", R"(\"username\" must be a string)"},
             Case{"delivery", R"({"tls":1,"password":"a^|^b"})", R"(\"password\" must not hold \"^|^\")"},
             Case{"delivery", R"({"tls_verify":1,"tls":"yes"})", R"(\"tls\" must be true or false)"},
             Case{"delivery", R"({"authentication":0,"tls_verify":1})", R"(\"tls_verify\" must be true or false)"},
             Case{"delivery", R"({"send_enc":0,"authentication":0})", R"(\"authentication\" must be true or false)"},
             Case{"delivery", R"({"send_msgindex":0,"send_enc":0})", R"(\"send_enc\" must be true or false)"},
             Case{"delivery", R"({"max_msgs":-1,"send_msgindex":0})", R"(\"send_msgindex\" must be true or false)"},
             Case{"delivery", R"({"interval":-1,"max_msgs":1001})", R"(\"max_msgs\" must be a whole number from 0 to 1000)"},
             Case{"delivery", R"({"interval":86401})", R"(\"interval\" must be a whole number from 0 to 86400)"},
             Case{"modem", R"({"pin":"1","profile":"x","device":"/etc"})", R"(\"device\" must be a device path under /dev/)"},
             Case{"modem", R"({"pin":"1","sim_number":"x","profile":"x"})",
                  R"(\"profile\" must be \"standard\" or \"appliance\")"},
             Case{"modem", R"({"pin":"1","sim_number":"x"})",
                  R"(\"sim_number\" must be an optional \"+\" and 1 to 20 digits)"},
             Case{"modem", R"({"pin":1234})", R"(\"pin\" must be a string)"},
             Case{"modem", R"({"pin":"123456789"})", R"(\"pin\" must be 4 to 8 digits, or null to remove it)"},
         }) {
        SCOPED_TRACE(c.section + " " + c.body);
        const auto r = call("PUT", "settings/" + c.section, c.body);
        EXPECT_EQ(r.status, 400);
        // The search runs on the raw JSON, which is why the expected messages hold \" and not a
        // bare quote. The closing quote makes sure the message ends there.
        EXPECT_NE(r.body.find("\"message\":\"" + c.message + "\""), std::string::npos) << r.body;
    }
    EXPECT_EQ(all_files(), before);
    EXPECT_TRUE(settings_commands.empty());
}

TEST_F(GuiSettings, EveryTargetKeyWritesItsWordAndEmptyValuesPass) {
    // An empty hostname and a max_msgs of 0 are valid values, not missing ones, and have to be
    // written.
    ASSERT_EQ(call("PUT", "settings/delivery",
                   R"({"protocol":"http","hostname":"","tls":false,"authentication":true,"send_enc":false,)"
                   R"("send_msgindex":true,"max_msgs":0,"tls_verify":true})")
                  .status,
              200);
    // The words differ by key: tls and tls-verify take enable or disable, while authentication,
    // send-enc and send_msgindex take 1 or 0. New lines follow the server's order and not the
    // request's: tls_verify comes last in the JSON, yet its line stands right after tls. The
    // password was not sent and stays as it was.
    EXPECT_EQ(read_file(dir.file("var/config/http_server_conf_1")),
              "# ours\nhostname=\nport=8080\npassword=s3cr3t-pass\nmax_msgs=0\ntls=disable\ntls-verify=enable\n"
              "authentication=1\nsend-enc=0\nsend_msgindex=1\n");
    EXPECT_EQ(read_file(dir.file("var/config/http_server_conf")), "status=disable\nprotocol=1\nstatus_x=keep\n");
    // Without mode or interval in the request, no command may go out.
    EXPECT_TRUE(settings_commands.empty());
    ASSERT_EQ(call("PUT", "settings/delivery", R"({"mode":"polling","interval":0})").status, 200);
    // An interval of 0 is sent like any other and not taken for a missing one.
    EXPECT_EQ(settings_commands, (std::vector<std::string>{"set-sms-http set-sms-timer 0 ",
                                                           "set-sms-http set-sms-status disable "}));
    ASSERT_EQ(call("PUT", "settings/modem", R"({"sim_number":"","profile":"appliance"})").status, 200);
    // An empty number clears the value but keeps the line in its place.
    EXPECT_EQ(read_file(dir.file("var/config/mdm0_initstrings")),
              "initstring1=AT+CREG=1\nsim_number=\nstatus=enable\nmodem-profile=appliance\n");
    // Removing a PIN that is not there is no error.
    EXPECT_EQ(call("PUT", "settings/modem", R"({"pin":null})").status, 200);
}

TEST(GuiSettingsText, KeysReplaceTheirLinesAndOnlyThem) {
    struct Case {
        std::string old_text;
        std::vector<std::pair<std::string, std::string>> changes;
        std::string expected;
    };
    // A key that occurs twice is replaced in both lines, while ab and tls-verify are left alone by
    // a and tls. A last line without a newline gets one before the next key is appended, so "x=1"
    // becomes "x=1\ny=2\n". In "a\n=a\na==\n" the first line has no '=' and the second has an
    // empty key, so both stay; the third is key a with the value "=" and changes.
    for (const Case& c : {Case{"", {{"a", "1"}}, "a=1\n"},
                          Case{"status=enable\ntimeout=30\n", {{"status", "disable"}}, "status=disable\ntimeout=30\n"},
                          Case{"a=1\nab=2\na=3\n", {{"a", "x"}}, "a=x\nab=2\na=x\n"},
                          Case{"x=1", {{"y", "2"}}, "x=1\ny=2\n"},
                          Case{"a\n=a\na==\n", {{"a", "b"}}, "a\n=a\na=b\n"},
                          Case{"tls-verify=disable\n", {{"tls", "enable"}}, "tls-verify=disable\ntls=enable\n"}}) {
        SCOPED_TRACE(c.old_text);
        EXPECT_EQ(settings_text_with(c.old_text, c.changes), c.expected);
    }
}

class GuiCsv : public GuiFixture {};

TEST_F(GuiCsv, ImportWritesTheImportersLayoutAndCountsWhatWasAdded) {
    // This contact is already in the book, so the same name and number in the import must come out
    // as rejected.
    book.add("Old Friend", "+4915100009");
    // The columns come as number, description, name, and the map tells which is which. The header
    // row is skipped. The blank line is neither imported nor rejected, which leaves three rows:
    // John Smith and Ann are added, Old Friend is not.
    const auto r = call("POST", "contacts/import",
                        R"({"csv":"Number,Desc,Name\r\n+4915100001,\"Sales, North\",John Smith\r\n)"
                        R"(+4915100009,again,Old Friend\r\n\r\n555,,Ann\n","columns":{"name":2,"number":0,"description":1},)"
                        R"("header":true})");
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, R"({"imported":2,"rejected":1})");
    EXPECT_EQ(format_file, "1\n0\n2\n3\n");
    // The columns are put in the order name, number, description whatever their order in the
    // upload. "Sales, North" is quoted again because of its comma. The row for Old Friend is
    // written too; it is the count that tells it was not added.
    EXPECT_EQ(import_file, "John Smith,+4915100001,\"Sales, North\"\nOld Friend,+4915100009,again\nAnn,555,\n");
    EXPECT_EQ(gw::test::contacts(book.book),
              (std::vector<std::string>{"Ann/555", "John Smith/+4915100001", "Old Friend/+4915100009"}));
    // In the book itself the description has lost its CSV quotes and kept the comma.
    EXPECT_EQ(msghub::addressbook_find_record(book.book, *msghub::addressbook_find_key(book.book, "John Smith"),
                                              "+4915100001")->description,
              "Sales, North");
    // The book is saved after the import, as the last thing sent to the hub.
    EXPECT_EQ(hub.payloads().back(), "save-address-book ^|^");
}

TEST_F(GuiCsv, HostileRowsRefuseTheWholeFile) {
    // Several files put a good row ahead of the bad one, so refusing the bad row alone would still
    // import Ann. "\n\n" holds no row at all, and that is an error as well.
    const std::vector<std::string> csvs = {
        "Ann,555\nBob^|^,556\n", "Ann,555\nBob,55a\n", "Ann,\n", ",555\n", " Ann,555\n", "Ann,555,\"open\n",
        "A\"nn,555\n", "Ann,555,x]|[y\n", "Ann,555,\"two\nlines\"\n", std::string("Ann,555,\x01\n"),
        std::string(50, 'n') + ",555\n", "Ann,+\n", "\n\n"};
    for (const auto& csv : csvs) {
        SCOPED_TRACE(csv);
        std::string body = R"({"csv":")";
        for (char c : csv) {
            // Escapes the text for JSON by hand. The list holds no control character besides the
            // newline and \x01, so one fixed escape is enough; a new case with another one needs
            // its own branch. The cast keeps bytes from 0x80 up from counting as negative where
            // char is signed.
            if (c == '\n') body += "\\n";
            else if (c == '"') body += "\\\"";
            else if (static_cast<unsigned char>(c) < 0x20) body += "\\u0001";
            else body += c;
        }
        body += R"(","columns":{"name":0,"number":1,"description":2}})";
        const std::size_t before = sent();
        EXPECT_EQ(call("POST", "contacts/import", body).status, 400);
        // The count of messages to the hub must not move, so a refusal comes before the hub hears
        // of the import.
        EXPECT_EQ(sent(), before);
    }
    // name and number are required, two fields may not share a column, an index may not be
    // negative, and unknown names are refused.
    for (const char* columns : {R"({"name":0,"number":0})", R"({"name":0})", R"({"name":-1,"number":1})",
                                R"({"name":0,"number":1,"description":1})", R"({"name":0,"number":1,"x":2})"})
        EXPECT_EQ(call("POST", "contacts/import", std::string(R"({"csv":"Ann,555\n","columns":)") + columns + "}").status,
                  400)
            << columns;
    // Holds for all the requests above: the import file was never created and no contact was
    // added.
    EXPECT_FALSE(std::filesystem::exists(root + "/var/run/AddressBook.csv"));
    EXPECT_TRUE(book.book.records.empty());
}

TEST_F(GuiCsv, ExportIsTheBooksFileAsCsv) {
    book.add("John Smith", "+4915100001", "Sales");
    const auto r = call("GET", "contacts.csv");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(hub.payloads().back(), "CSVEXPORT");
    // The name is split at its blank into first and last name, and lines end in CR LF.
    EXPECT_EQ(r.body, "Firstname,Lastname,Description,Phone-Number\r\nJohn,Smith,Sales,+4915100001\r\n");
    EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Content-Type", "text/csv; charset=utf-8"},
                             {"Content-Disposition", "attachment; filename=\"contacts.csv\""}}));
}

TEST(GuiCsvRows, QuotesAndLineEnds) {
    std::vector<std::vector<std::string>> rows;
    // A comma inside quotes belongs to the field, and a doubled quote stands for one. A line with
    // just "" is a row with one empty field, not a blank line. The last row counts even without a
    // line end.
    ASSERT_TRUE(parse_csv_rows("a,\"b,c\",\"d\"\"e\"\r\n\"\"\nlast", rows));
    EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"a", "b,c", "d\"e"}, {""}, {"last"}}));
    // A quote still open at the end of the text fails the parse instead of giving a shortened
    // field.
    EXPECT_FALSE(parse_csv_rows("a,\"b", rows));
}

}  // namespace
}  // namespace gw::apigate::test
