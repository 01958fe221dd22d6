#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "api_status_file.h"
#include "byteorder.h"
#include "capture_sink.h"
#include "groups.h"
#include "hub_fixture.h"
#include "messageprocessor.h"
#include "send_request.h"
#include "statistics.h"
#include "triggers.h"

namespace gw::msghub {
namespace {

using addressbook::make_record;
using addressbook::read_records;
using addressbook::record_fields;
using addressbook::trigger_files;
using test::read_file;

constexpr const char* ADMIN = "+4915112345";

std::string hex(const std::string& text, bool upper = false) {
    std::string out;
    char buf[8];
    for (unsigned char c : text) {
        std::snprintf(buf, sizeof buf, upper ? "%04X" : "%04x", c);
        out += buf;
    }
    return out;
}

// The action record the loop builds from a received message.
std::string received(const std::string& text, const std::string& sender = ADMIN, int encoding = 0, char modem = '0') {
    std::string buffer(ACTION_BUFFER_SIZE, '\0');
    buffer[0] = modem;
    buffer[1] = static_cast<char>('0' + encoding);
    buffer.replace(2, std::min<std::size_t>(sender.size(), 49), sender.substr(0, 49));
    buffer.replace(52, std::min<std::size_t>(text.size(), ACTION_BUFFER_SIZE - 53), text.substr(0, ACTION_BUFFER_SIZE - 53));
    return buffer;
}

class MessageProcessor : public test::HubFixture {
protected:
    void SetUp() override {
        HubFixture::SetUp();
        std::filesystem::create_directories(path("/var/AddressBook"));
        init_counter_files(*hub);
        hub->book.paths.dir = path("/var/AddressBook/");
        saved = trigger_files();
        trigger_files() = {path("/var/config/trigger_broadcast"), path("/var/config/trigger_ctrl"),
                           path("/var/config/preconf_sms"), path("/var/config/authenticate_list"),
                           path("/var/run/temp_file")};
        write(trigger_files().ctrl, {{"enc=0", "ADDME", "ADDENTRY", "YES"},
                                     {"enc=0", "ADDGRP", "ADDGROUP", "YES"},
                                     {"enc=0", "DEL", "DELENTRY", "YES"},
                                     {"enc=0", "DELG", "DELGROUP", "YES"},
                                     {"enc=0", "PRE", "ADDPRECONFSMS", "NO"},
                                     {"enc=2", hex("DELU"), "DELENTRY", "YES"},
                                     {"enc=2", hex("PREU"), "ADDPRECONFSMS", "NO"}});
        write(trigger_files().broadcast,
              {{"enc=0", "2", "MEET", "Meeting at 5", "Friends]|[Work]|[", "NO", "[null]]|["},
               {"enc=0", "3", "ALARM", "Fire drill", "Staff]|[", "YES", "Boss]|[+49 (151) 777]|["},
               {"enc=0", "9", "ODD", "Odd priority", "Staff]|[", "NO", "[null]]|["},
               {"enc=0", "2", "HALF", "No groups"}});
        write(trigger_files().preconf, {});
        write(trigger_files().authlist, {{"Admin", ADMIN}});
        hub->set_system_clock = [this](std::time_t t) {
            clock_calls.push_back(t);
            return clock_result;
        };
    }
    void TearDown() override {
        trigger_files() = saved;
        HubFixture::TearDown();
    }

    static void write(const std::string& file, const std::vector<std::vector<std::string>>& records) {
        std::string content;
        for (const auto& r : records) content += make_record(r);
        std::ofstream(file, std::ios::binary) << content;
    }
    static std::vector<std::vector<std::string>> records_of(const std::string& file) {
        std::vector<std::vector<std::string>> out;
        const auto records = read_records(file);
        if (!records) return out;
        for (const auto& body : *records) out.push_back(record_fields(body));
        return out;
    }
    int process(const std::string& text, const std::string& sender = ADMIN, int encoding = 0) {
        request = RequestContext{};
        return message_processor(*hub, received(text, sender, encoding), TRIGGER_FROM_MDMLINK, nullptr, &request);
    }
    RequestContext request;  // the last processed text's
    ActionObject parse(const std::string& text, const std::string& sender = ADMIN, int encoding = 0, char modem = '0') {
        return getactionobject(*hub, received(text, sender, encoding, modem), TRIGGER_FROM_MDMLINK);
    }
    bool has_contact(const std::string& name, const std::string& number) {
        const auto key = addressbook_find_key(hub->book, name);
        return key && addressbook_find_record(hub->book, *key, number);
    }
    std::vector<std::string> members(const std::string& group) {
        std::vector<std::string> out;
        if (GroupRecord* g = group_find(hub->book, group))
            for (const ContactRecord* r : g->members) out.push_back(r->primary);
        return out;
    }
    std::int32_t counter(const char* file, std::size_t at) {
        const std::string bytes = read_file(path(file));
        if (bytes.size() < at + 4) return -1;
        return get_i32(reinterpret_cast<const unsigned char*>(bytes.data()) + at);
    }
    std::vector<std::string> faillog() {
        std::vector<std::string> out;
        for (const auto& e : capture.sink.entries)
            if (e.text.rfind("faillog:", 0) == 0) out.push_back(e.ident + " " + e.text);
        return out;
    }

    gw::test::ScopedCapture capture;
    addressbook::TriggerFiles saved;
    std::vector<std::time_t> clock_calls;
    int clock_result = EPERM;
};

struct ParseCase {
    std::string text;
    int encoding;
    int code;
    std::string name, number, group;
};

TEST_F(MessageProcessor, ParametersByAction) {
    const std::string name50(50, 'n'), name51(51, 'n'), digits51(51, '1');
    const ParseCase cases[] = {
        {"ADDME;John;+49 (151) 123-45", 0, ACTION_ADD_ENTRY, "John", "+49 (151) 123-45", ""},
        {"addme:John:0151", 0, ACTION_ADD_ENTRY, "John", "0151", ""},  // case and ":"
        {"ADDME;John;12a3+4", 0, ACTION_ADD_ENTRY, "John", "1234", ""},  // cleaned; "+" only leads
        {"ADDME;John;abc", 0, ACTION_NONE, "", "", ""},
        {"ADDME;John", 0, ACTION_ADD_ENTRY, "John", ADMIN, ""},
        {"ADDME", 0, ACTION_ADD_ENTRY, ADMIN, ADMIN, ""},
        {"ADDME;" + name50 + ";1", 0, ACTION_ADD_ENTRY, name50, "1", ""},
        {"ADDME;" + name51 + ";1", 0, ACTION_NONE, "", "", ""},
        {"ADDME;John;" + digits51, 0, ACTION_NONE, "", "", ""},
        {"ADDME;Jo<hn;1", 0, ACTION_NONE, "", "", ""},
        {"ADDME;;1", 0, ACTION_NONE, "", "", ""},
        {"DEL;John;123", 0, ACTION_DEL_ENTRY, "John", "123", ""},
        {"DEL:John:123", 0, ACTION_DEL_ENTRY, "John", "123", ""},
        {"DEL;John", 0, ACTION_DEL_NAME, "John", "", ""},
        {"DEL;;123", 0, ACTION_DEL_NUMBER, "", "123", ""},
        {"DEL;:123", 0, ACTION_DEL_NUMBER, "", "123", ""},
        {"DEL", 0, ACTION_DEL_NUMBER, "", ADMIN, ""},
        {"DELG;Friends\r\n", 0, ACTION_DEL_GROUP, "", "", "Friends"},
        {"DELG", 0, ACTION_NONE, "", "", ""},
        {"ADDGRP;Friends", 0, ACTION_ADD_GROUP, "", "", "Friends"},
        {"ADDGRP;Friends;John", 0, ACTION_ADD_GROUP, "John", "", "Friends"},
        {"ADDGRP;Friends;John;123", 0, ACTION_ADD_GROUP, "John", "123", "Friends"},
        {"ADDGRP;Friends;John;xyz", 0, ACTION_NONE, "", "", ""},
        {"ADDGRP", 0, ACTION_NONE, "", "", ""},
        {"ADDGRP;" + name51, 0, ACTION_NONE, "", "", ""},
        {"PRE", 0, ACTION_NONE, "", "", ""},
        // Whole words only: no prefix, no empty word, no bare action word.
        {"A;John;1", 0, ACTION_NONE, "", "", ""},
        {";John;1", 0, ACTION_NONE, "", "", ""},
        {"ADDMEX;John;1", 0, ACTION_NONE, "", "", ""},
        {"ADDENTRY;John;1", 0, ACTION_NONE, "", "", ""},
        // UCS2: the "003b"/"003a" groups split the text; names are decoded.
        {hex("DELU") + "003b" + hex("John"), 2, ACTION_DEL_NAME, "John", "", ""},
        {hex("DELU", true) + "003B" + hex("John", true) + "003A" + hex("123"), 2, ACTION_DEL_ENTRY, "John", "123", ""},
        {hex("DELU") + "003b" + "zz12", 2, ACTION_NONE, "", "", ""},  // not hex
        {hex("DELU") + "003b" + hex("Jo") + "00", 2, ACTION_NONE, "", "", ""},  // half a group
        {hex("DEL") + "003b" + hex("John"), 2, ACTION_NONE, "", "", ""},  // a plain-text record
        {hex("DELU") + "003b" + hex("John"), 0, ACTION_NONE, "", "", ""},  // hex read as plain text
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const ActionObject a = parse(c.text, ADMIN, c.encoding);
        EXPECT_EQ(a.code, c.code);
        if (c.code == ACTION_NONE) continue;
        EXPECT_EQ(a.name, c.name);
        EXPECT_EQ(a.number, c.number);
        EXPECT_EQ(a.group, c.group);
    }
}

TEST_F(MessageProcessor, PreconfiguredTexts) {
    EXPECT_EQ(parse("PRE;Meet at 10:30").text, "Meet at 10:30");
    // The UCS2 text is stored as sent: its separators stay hex.
    const ActionObject u = parse(hex("PREU") + "003b" + hex("10:30"), ADMIN, 2);
    EXPECT_EQ(u.code, ACTION_ADD_PRECONF);
    EXPECT_EQ(u.text, hex("10:30"));
    EXPECT_EQ(u.trigger_encoding, 2);
    EXPECT_EQ(parse(hex("PREU") + "003b" + "00zz", ADMIN, 2).code, ACTION_NONE);
}

TEST_F(MessageProcessor, RecordsMatchByEncoding) {
    write(trigger_files().ctrl, {{"enc=0", "K0", "DELGROUP", "NO"},
                                 {"enc=1", "K1", "DELGROUP", "NO"},
                                 {"enc=2", "K2", "DELGROUP", "NO"},
                                 {"enc=4", "K4", "DELGROUP", "NO"},
                                 {"bad", "KB", "DELGROUP", "NO"}});
    const struct {
        const char* name;
        int encoding;
        bool found;
    } cases[] = {
        {"K0", 0, true}, {"K0", 1, false}, {"K1", 1, true},  {"K1", 0, false}, {"K2", 2, true},
        {"K4", 2, true}, {"K0", 2, false}, {"K2", 0, false}, {"K0", 3, true},  {"K4", 3, true},
        {"k2", 2, true}, {"K", 0, false},  {"", 0, false},   {"KB", 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " enc " + std::to_string(c.encoding));
        EXPECT_EQ(get_trigger_entry_from_file(c.name, c.encoding).has_value(), c.found);
    }
    const auto entry = get_trigger_entry_from_file("K4", 2);
    EXPECT_EQ(entry->keyword, "DELGROUP");
    EXPECT_EQ(entry->encoding, 4);
    EXPECT_EQ(get_trigger_entry_from_file("ODD", 0)->priority, 2);   // out of range
    EXPECT_EQ(get_trigger_entry_from_file("ALARM", 0)->priority, 3);

    // A missing control file ends the search.
    std::filesystem::remove(trigger_files().ctrl);
    EXPECT_FALSE(get_trigger_entry_from_file("MEET", 0));
}

TEST_F(MessageProcessor, SendersMustMatchAllDigits) {
    const struct {
        const char* authorised;
        const char* sender;
        bool pass;
    } cases[] = {
        {"+4915112345", "+4915112345", true}, {"+49 151 12345", "4915112345", true},
        {"+4915112345", "1", false},          {"+4915112345", "491511234", false},
        {"+4915112345", "49151123456", false}, {"+4915112345", "004915112345", false},
        {"+4915112345", "", false},           {"+4915112345", "abc", false},
        {"", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.authorised) + " / " + c.sender);
        EXPECT_EQ(sender_digits_match(c.authorised, c.sender), c.pass);
    }
    EXPECT_EQ(parse("DELG;Friends", "1").code, ACTION_NONE);
    EXPECT_EQ(parse("DELG;Friends", "Vodafone").code, ACTION_NONE);
    EXPECT_EQ(parse("PRE;open to all", "1").code, ACTION_ADD_PRECONF);
    std::filesystem::remove(trigger_files().authlist);
    EXPECT_EQ(parse("DELG;Friends").code, ACTION_NONE);
}

TEST_F(MessageProcessor, RefusedControlTriggerChangesNothingAndIsLogged) {
    group_add(hub->book, "Friends");
    EXPECT_EQ(process("DELG;Friends", "+4915100000"), ACTION_NONE);
    EXPECT_TRUE(group_find(hub->book, "Friends"));
    EXPECT_EQ(faillog(), (std::vector<std::string>{
                             "modem faillog: [FAILED TO] : TRIGGER : [MSG] : Received Trigger from Unauthentic Number "
                             "+4915100000"}));
    EXPECT_EQ(counter(TRIG_STAT_FILE, 4), 0);
}

TEST_F(MessageProcessor, BroadcastObjectAndSenderLists) {
    const ActionObject open = parse("meet", "+4915100000", 0, '0');
    ASSERT_EQ(open.code, ACTION_SEND_JOB);
    ASSERT_TRUE(open.broadcast);
    EXPECT_EQ(open.broadcast->message_id, 0u);
    EXPECT_EQ(open.broadcast->modem_index, 0);
    EXPECT_EQ(open.broadcast->encoding, 0);
    EXPECT_EQ(open.broadcast->priority, 2);
    EXPECT_EQ(open.broadcast->text, "Meeting at 5");
    EXPECT_EQ(open.broadcast->text_length, 12);
    EXPECT_EQ(open.broadcast->sender, "+4915100000");
    EXPECT_EQ(open.broadcast->recipient_list, "Friends]|[Work]|[");

    // Restricted: the listed number in any writing; others are logged.
    const ActionObject boss = parse("ALARM", "49151777");
    ASSERT_EQ(boss.code, ACTION_SEND_JOB);
    EXPECT_EQ(boss.broadcast->priority, 3);
    EXPECT_EQ(parse("ALARM", "4915177").code, ACTION_NONE);
    EXPECT_EQ(parse("ALARM", ADMIN, 0, '1').code, ACTION_NONE);
    EXPECT_EQ(faillog(), (std::vector<std::string>{
                             "modem faillog: [FAILED TO] : TRIGGER : [MSG] : Received Trigger from Unauthentic Number 4915177",
                             "mdmlink1-modem faillog: [FAILED TO] : TRIGGER : [MSG] : Received Trigger from Unauthentic "
                             "Number +4915112345"}));
    // A record that ends before its lists is no broadcast.
    EXPECT_EQ(parse("HALF").code, ACTION_NONE);

    // From an api2 request: the request's id and modem; no sender to copy.
    const JobName job{77, 0, 2};
    std::string buffer(ACTION_BUFFER_SIZE, '\0');
    buffer.replace(0, 2, "02");
    buffer.replace(51, 4, "MEET");
    const ActionObject api = getactionobject(*hub, buffer, TRIGGER_FROM_GUI, &job);
    ASSERT_EQ(api.code, ACTION_SEND_JOB);
    EXPECT_EQ(api.broadcast->message_id, 77u);
    EXPECT_EQ(api.broadcast->sender, "0");
}

TEST_F(MessageProcessor, BroadcastBecomesAJob) {
    hub->job_outstanding = 0;
    for (const char* n : {"111", "222"}) addressbook_insert(hub->book, std::string("P") + n, n, "");
    group_add(hub->book, "Friends");
    group_add_key(hub->book, "Friends", "P111");
    group_add(hub->book, "Work");
    group_add_key(hub->book, "Work", "P222");
    group_add_key(hub->book, "Work", "P111");
    EXPECT_EQ(process("MEET", "+4915100000"), ACTION_SEND_JOB);
    EXPECT_FALSE(hub->broadcast);
    JobFile job;
    ASSERT_TRUE(read_job_file(request.job_line.c_str(), job));
    EXPECT_EQ(job.sms_text, "Meeting at 5");
    EXPECT_EQ(job.numbers, (std::vector<std::string>{"+4915100000", "111", "222"}));
    EXPECT_EQ(counter(TRIG_STAT_FILE, 0), 1);

    // Nobody to send to: no job for the loop to send.
    hub->job_outstanding = 0;
    write(trigger_files().broadcast, {{"enc=0", "2", "LONELY", "m", "Nobody]|[", "NO", "[null]]|["}});
    EXPECT_EQ(process("LONELY", "Vodafone"), ACTION_NONE);
    EXPECT_TRUE(request.nothing_built);

    // From an api2 request the driver gets the "api" form of the job line.
    std::ofstream(path(API_STAT_FILE), std::ios::binary) << gw::test::api_status_file(9, 1);
    write(trigger_files().broadcast, {{"enc=0", "2", "MEET", "Meeting at 5", "Work]|[", "NO", "[null]]|["}});
    hub->job_outstanding = 0;
    const std::string file = path("/tmp/fileA-9-0-2");
    std::ofstream(file) << "apiuser)|(0)|(4)|(MEET)|(NUMBER::)|(NAME::)|(GROUP::";
    EXPECT_EQ(api_ProcessTrigs(*hub, "send-sms api2 " + file), 1);
    const std::string line = test::receive(driver);
    ASSERT_EQ(line.rfind("api ", 0), 0u) << line;
    ASSERT_TRUE(read_job_file(line.substr(4, line.find('\0') - 4).c_str(), job));
    EXPECT_EQ(job.numbers, (std::vector<std::string>{"111", "222"}));  // no sender copy
    EXPECT_EQ(gw::test::api_status_at(read_file(path(API_STAT_FILE)), 0), API_STATUS_SENDING);
}

TEST_F(MessageProcessor, ContactAndGroupActions) {
    EXPECT_EQ(process("ADDME;John;123"), ACTION_ADD_ENTRY);
    EXPECT_TRUE(has_contact("John", "123"));
    EXPECT_EQ(process("ADDGRP;Friends;John"), ACTION_ADD_GROUP);
    EXPECT_EQ(members("Friends"), (std::vector<std::string>{"John"}));
    EXPECT_EQ(process("ADDGRP;Work;Ann;456"), ACTION_ADD_GROUP);
    EXPECT_TRUE(has_contact("Ann", "456"));
    EXPECT_EQ(members("Work"), (std::vector<std::string>{"Ann"}));
    EXPECT_EQ(process("ADDGRP;Work"), ACTION_ADD_GROUP);  // an existing group stays
    EXPECT_EQ(members("Work"), (std::vector<std::string>{"Ann"}));
    EXPECT_EQ(counter(TRIG_STAT_FILE, 4), 4);

    // Deleting John also takes him out of the sender lists.
    write(trigger_files().authlist, {{"Admin", ADMIN}, {"John", "123"}});
    write(trigger_files().broadcast, {{"enc=0", "2", "MEET", "m", "Friends]|[", "YES", "John]|[123]|["}});
    EXPECT_EQ(process("DEL;John;123"), ACTION_DEL_ENTRY);
    EXPECT_FALSE(has_contact("John", "123"));
    EXPECT_TRUE(members("Friends").empty());
    EXPECT_EQ(records_of(trigger_files().authlist), (std::vector<std::vector<std::string>>{{"Admin", ADMIN}}));
    EXPECT_EQ(records_of(trigger_files().broadcast),
              (std::vector<std::vector<std::string>>{{"enc=0", "2", "MEET", "m", "Friends]|[", "NO", "[null]]|["}}));

    EXPECT_EQ(process("DEL;;456"), ACTION_DEL_NUMBER);
    EXPECT_FALSE(has_contact("Ann", "456"));
    for (const char* number : {"1", "2", "3"}) process(std::string("ADDME;Bob;") + number);
    process("ADDME;Bobby;4");
    EXPECT_EQ(process("DEL;bob"), ACTION_DEL_NAME);
    EXPECT_EQ(hub->book.entry_count, 1);
    EXPECT_TRUE(has_contact("Bobby", "4"));

    write(trigger_files().preconf, {{"enc=0", "hello", "Friends]|["}});
    EXPECT_EQ(process("DELG;Friends"), ACTION_DEL_GROUP);
    EXPECT_FALSE(group_find(hub->book, "Friends"));
    EXPECT_EQ(records_of(trigger_files().preconf), (std::vector<std::vector<std::string>>{{"enc=0", "hello", "[null]]|["}}));
}

TEST_F(MessageProcessor, GroupKeyFollowsTheSortMode) {
    addressbook_set_sort_mode(hub->book, true);
    EXPECT_EQ(process("ADDME;John;123"), ACTION_ADD_ENTRY);
    EXPECT_TRUE(has_contact("123", "John"));
    EXPECT_EQ(process("ADDGRP;Friends;John"), ACTION_ADD_GROUP);  // found by name
    EXPECT_EQ(members("Friends"), (std::vector<std::string>{"123"}));
    EXPECT_EQ(process("DEL;John"), ACTION_DEL_NAME);
    EXPECT_EQ(hub->book.entry_count, 0);
}

TEST_F(MessageProcessor, PreconfiguredMessageIsAdded) {
    EXPECT_EQ(process("PRE;See you at 10:30", "+4915100000"), ACTION_ADD_PRECONF);
    EXPECT_EQ(process(hex("PREU") + "003b" + hex("Hi"), ADMIN, 2), ACTION_ADD_PRECONF);
    EXPECT_EQ(records_of(trigger_files().preconf),
              (std::vector<std::vector<std::string>>{{"enc=0", "See you at 10:30", "[null]]|["},
                                                     {"enc=2", hex("Hi"), "[null]]|["}}));
}

TEST_F(MessageProcessor, TriggerStatistics) {
    process("ADDME;John;1");
    process("meet");
    process("nothing");
    process("DELG;x", "+4915100000");  // refused
    EXPECT_EQ(counter(TRIG_STAT_FILE, 0), 1);
    EXPECT_EQ(counter(TRIG_STAT_FILE, 4), 1);
}

TEST_F(MessageProcessor, LoopBackSetsTheClockOnce) {
    hub->clock_date = "15/12/31";
    hub->clock_time = "23:59:58+04";
    EXPECT_EQ(process(KEYWORD_LOOP_BACK), ACTION_SET_TIME);
    std::tm expected{};
    expected.tm_year = 115;
    expected.tm_mon = 11;
    expected.tm_mday = 31;
    expected.tm_hour = 23;
    expected.tm_min = 59;
    expected.tm_sec = 58;
    expected.tm_isdst = -1;
    EXPECT_EQ(clock_calls, (std::vector<std::time_t>{std::mktime(&expected)}));
    EXPECT_TRUE(hub->clock_set_from_message);  // also when the setting failed
    EXPECT_EQ(process(KEYWORD_LOOP_BACK), ACTION_NONE);
    EXPECT_EQ(clock_calls.size(), 1u);
    EXPECT_EQ(counter(TRIG_STAT_FILE, 4), 0);
}

TEST_F(MessageProcessor, OnlyTheModemsOwnNumberSetsTheClock) {
    std::ofstream(path("/var/config/mdm0_initstrings")) << "initstring1=AT\nsim_number=+49 151 99999\n";
    hub->clock_date = "24/02/29";
    hub->clock_time = "08:00:00";
    EXPECT_EQ(process(KEYWORD_LOOP_BACK, ADMIN), ACTION_NONE);
    EXPECT_EQ(process(KEYWORD_LOOP_BACK, "4915199999"), ACTION_SET_TIME);
    EXPECT_EQ(clock_calls.size(), 1u);
}

TEST_F(MessageProcessor, InvalidTimeStampsSetNothing) {
    const std::pair<const char*, const char*> stamps[] = {
        {"15/13/01", "10:00:00"}, {"15/02/29", "10:00:00"}, {"15/04/31", "10:00:00"}, {"15/00/10", "10:00:00"},
        {"15/12/31", "24:00:00"}, {"15/12/31", "23:60:00"}, {"15/12/31", "23:59:60"}, {"1a/12/31", "10:00:00"},
        {"15/12/31", "10:00"},    {"15/12/31", "10:00:00;rm -rf /"}, {"15-12-31", "10:00:00"}, {"", ""},
    };
    for (const auto& [date, time] : stamps) {
        SCOPED_TRACE(std::string(date) + " " + time);
        EXPECT_FALSE(time_from_stamp(date, time));
        hub->clock_date = date;
        hub->clock_time = time;
        process(KEYWORD_LOOP_BACK);
    }
    EXPECT_TRUE(clock_calls.empty());
    EXPECT_FALSE(hub->clock_set_from_message);
    EXPECT_TRUE(time_from_stamp("24/02/29", "00:00:00-08"));
}

TEST_F(MessageProcessor, ApiStatusReports) {
    std::ofstream(path(API_STAT_FILE), std::ios::binary) << gw::test::api_status_file(40, 5, 0x7f);  // a status to be overwritten
    auto status_of = [&](int id) { return gw::test::api_status_at(read_file(path(API_STAT_FILE)), id - 40); };
    const int before = status_of(42);
    EXPECT_EQ(message_processor(*hub, "api 42 -1", TRIGGER_FROM_MDMLINK), ACTION_API_STATUS);
    EXPECT_EQ(status_of(42), before);
    EXPECT_EQ(message_processor(*hub, "api 4x2 0", TRIGGER_FROM_MDMLINK), ACTION_NONE);
    EXPECT_EQ(message_processor(*hub, "api 43 9", TRIGGER_FROM_MDMLINK), ACTION_API_STATUS);
    EXPECT_EQ(status_of(43), 9);
    EXPECT_EQ(read_file(path("/var/config/api.conf")), "");
    EXPECT_EQ(message_processor(*hub, std::string("api 42 0\0junk", 13), TRIGGER_FROM_MDMLINK), ACTION_API_STATUS);
    EXPECT_EQ(status_of(42), 0);
    EXPECT_EQ(read_file(path("/var/config/api.conf")), "last-done=42\n");
    EXPECT_EQ(counter(TRIG_STAT_FILE, 4), 0);
}

TEST_F(MessageProcessor, ApiRequests) {
    std::ofstream(path(API_STAT_FILE), std::ios::binary) << gw::test::api_status_file(1, 10);
    group_add(hub->book, "Friends");
    auto status_of = [&](int id) { return gw::test::api_status_at(read_file(path(API_STAT_FILE)), id - 1); };
    const struct {
        const char* kind;
        int id;
        const char* trigger;
        int status;
        int wrong_category, bcast_as_action;
    } cases[] = {
        {"api2", 1, "DELG;Friends", API_STATUS_BROADCAST_REFUSED, 1, 0},  // control trigger as broadcast
        {"api3", 2, "MEET", API_STATUS_ACTION_REFUSED, 2, 1},             // broadcast trigger as action
        {"api3", 3, "DELG;Friends", API_STATUS_ACTION_REFUSED, 2, 1},     // authentication required
        {"api2", 4, "ALARM", API_STATUS_BROADCAST_REFUSED, 2, 1},         // restricted broadcast
        {"api3", 5, "PRE;From the API", API_STATUS_DONE, 2, 1},
        {"api3", 6, "nothing", API_STATUS_ACTION_REFUSED, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        const std::string file = path("/tmp/file" + std::to_string(c.id) + "-" + std::to_string(c.id) + "-0-2");
        std::ofstream(file) << "apiuser)|(0)|(99)|(" << c.trigger << ")|(NUMBER::)|(NAME::)|(GROUP::";
        EXPECT_EQ(api_ProcessTrigs(*hub, std::string("send-sms ") + c.kind + " " + file), 1);
        EXPECT_EQ(status_of(c.id), c.status);
        EXPECT_EQ(counter(SMS_STATS_FILE, SMS_STAT_WRONG_CATEGORY), c.wrong_category);
        EXPECT_EQ(counter(SMS_STATS_FILE, SMS_STAT_BCAST_AS_ACTION), c.bcast_as_action);
        EXPECT_FALSE(std::filesystem::exists(file));
    }
    EXPECT_TRUE(group_find(hub->book, "Friends"));
    EXPECT_EQ(hub->current_user, "apiuser");
    EXPECT_EQ(records_of(trigger_files().preconf).size(), 1u);

    EXPECT_EQ(api_ProcessTrigs(*hub, "send-sms api /tmp/x"), 0);
    EXPECT_EQ(api_ProcessTrigs(*hub, "send-sms api4 /tmp/x"), 0);
    // Only request files are read and removed.
    const std::string outside = path("/var/config/api.conf");
    std::ofstream(outside) << "keep=1\n";
    EXPECT_EQ(api_ProcessTrigs(*hub, "send-sms api3 " + outside), API_REQUEST_REFUSED);
    EXPECT_EQ(api_ProcessTrigs(*hub, "send-sms api3 " + path("/tmp/../var/config/api.conf")), API_REQUEST_REFUSED);
    EXPECT_TRUE(std::filesystem::exists(outside));
}

// A trigger of the wrong kind for the request's category is refused and
// traced under the function that reads the request.
TEST_F(MessageProcessor, ApiCategoryRefusalsAreTraced) {
    const struct {
        const char* category;
        const char* trigger;
        const char* trace;
    } cases[] = {
        {"2", "DELG;Friends", ": getactionobject: API broadcast request names no broadcast trigger: [DELG]"},
        {"3", "MEET", ": getactionobject: API action request names a broadcast trigger: [MEET]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trigger);
        capture.sink.entries.clear();
        std::string buffer(ACTION_BUFFER_SIZE, '\0');
        buffer.replace(0, 2, std::string("0") + c.category);
        buffer.replace(51, std::strlen(c.trigger), c.trigger);
        EXPECT_EQ(getactionobject(*hub, buffer, TRIGGER_FROM_GUI).code, ACTION_NONE);
        int traced = 0;
        for (const auto& e : capture.sink.entries)
            if (e.text.find(c.trace) != std::string::npos && e.text.find("debug: messageprocessor: ") != std::string::npos)
                ++traced;
        EXPECT_EQ(traced, 1);
    }
}

TEST_F(MessageProcessor, ApiRequestsWithoutTheirFourFieldsAreRefused) {
    const std::string status = gw::test::api_status_file(1, 10);
    std::ofstream(path(API_STAT_FILE), std::ios::binary) << status;
    auto status_of = [&](int id) { return gw::test::api_status_at(read_file(path(API_STAT_FILE)), id - 1); };
    const struct {
        const char* what;
        const char* kind;
        std::string content;
        int result;
        int status;
    } cases[] = {
        {"two fields", "api2", "apiuser)|(0", API_REQUEST_REFUSED, API_STATUS_BAD_REQUEST},
        {"three fields", "api3", "apiuser)|(0)|(9", API_REQUEST_REFUSED, API_STATUS_BAD_REQUEST},
        {"empty file", "api2", "", API_REQUEST_REFUSED, API_STATUS_BAD_REQUEST},
        {"NUL before the third delimiter", "api3", std::string("apiuser)|(0)|(9\0)|(PRE;x", 24), API_REQUEST_REFUSED,
         API_STATUS_BAD_REQUEST},
        {"first field longer than what is read", "api2", std::string(REQUEST_TEXT_MAX + 10, 'u') + ")|(0)|(9)|(PRE;x",
         API_REQUEST_REFUSED, API_STATUS_BAD_REQUEST},
        {"four fields, no lists", "api3", "apiuser)|(0)|(9)|(PRE;from the API", 1, API_STATUS_DONE},
    };
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        hub->current_user = "admin";
        std::ofstream(path(API_STAT_FILE), std::ios::binary) << status;
        const std::string file = path("/tmp/file" + std::to_string(id) + "-" + std::to_string(id) + "-0-2");
        std::ofstream(file, std::ios::binary) << c.content;
        EXPECT_EQ(api_ProcessTrigs(*hub, std::string("send-sms ") + c.kind + " " + file), c.result);
        EXPECT_EQ(status_of(id), c.status);
        EXPECT_FALSE(std::filesystem::exists(file));
        EXPECT_EQ(hub->current_user, c.result == 1 ? "apiuser" : "admin");
    }
}

TEST_F(MessageProcessor, HostileTextsLeaveTheFilesWhole) {
    const std::string texts[] = {
        "PRE;a^|^b^|^",
        "PRE;x]|[y",
        "ADDME;O'Brien\";123",
        "ADDME;a^|^b;123",
        "ADDME;a]|[b;123",
        "ADDGRP;G^|^x;n;1",
        "ADDGRP;G]|[x",
        "ADDGRP;G\x01\xff;Ann;\x02" "1",
        "ADDME;" + std::string(300, 'z'),
        "PRE;" + std::string(340, 'p'),
        "DELG;^|^",
        "DEL;'; drop table;--",
        std::string("PRE;bin\x00\x01", 9),
        "ADDME;\x7f\x80\xfe;\xff",
        "api 1 2 3 4",
        "api ",
    };
    for (const auto& t : texts) {
        SCOPED_TRACE(t);
        process(t);
        process(hex(t), ADMIN, 2);
        process(hex("PREU") + "003b" + hex(t), ADMIN, 2);
    }
    for (const auto& r : records_of(trigger_files().preconf)) EXPECT_EQ(r.size(), 3u) << r[1];
    EXPECT_EQ(records_of(trigger_files().ctrl).size(), 7u);
    EXPECT_EQ(records_of(trigger_files().authlist).size(), 1u);
    EXPECT_TRUE(has_contact("O'Brien\"", "123"));
    EXPECT_FALSE(group_find(hub->book, "G^|^x"));
    EXPECT_FALSE(group_find(hub->book, "G]|[x"));
    for (const auto& g : hub->book.groups) EXPECT_EQ(g.name.find("]|["), std::string::npos);
    // What was stored loads back whole.
    const auto count = hub->book.entry_count;
    const auto groups = hub->book.group_count;
    ASSERT_TRUE(addressbook_save(hub->book));
    addressbook_set_sort_mode(hub->book, false);
    addressbook_load(hub->book);
    EXPECT_EQ(hub->book.entry_count, count);
    EXPECT_EQ(hub->book.group_count, groups);
}

}  // namespace
}  // namespace gw::msghub
