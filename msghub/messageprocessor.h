// Received messages, API requests and the driver's API job reports as
// possible commands: the trigger word is looked up in the trigger files,
// the sender is checked, the parameters become an action object and the
// action's handler runs (address book, groups, preconfigured messages,
// broadcasts, the clock from the loop-back message, API status).
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "job_file.h"
#include "msghub.h"

namespace gw::msghub {

inline constexpr int TRIGGER_FROM_GUI = 0;
inline constexpr int TRIGGER_FROM_MDMLINK = 1;

// Action codes; they index the handler table.
inline constexpr int ACTION_SEND_JOB = 0;  // a broadcast trigger: build_trigger_job
inline constexpr int ACTION_DEL_ENTRY = 1;
inline constexpr int ACTION_DEL_GROUP = 2;
inline constexpr int ACTION_ADD_ENTRY = 3;
inline constexpr int ACTION_ADD_GROUP = 4;
inline constexpr int ACTION_ADD_PRECONF = 5;
inline constexpr int ACTION_SET_TIME = 6;
inline constexpr int ACTION_NONE = 7;
inline constexpr int ACTION_API_STATUS = 8;
inline constexpr int ACTION_DEL_NUMBER = 9;
inline constexpr int ACTION_DEL_NAME = 10;

inline constexpr int API_CAT_BCAST = 2;
inline constexpr int API_CAT_ACTION = 3;

inline constexpr std::size_t TRIGGER_TEXT_MAX = 280;
inline constexpr std::size_t SENDER_FIELD_SIZE = 50;
inline constexpr std::size_t TRIGGER_NAME_MAX = 99;
inline constexpr std::size_t PARAMETER_MAX = 50;  // names, numbers and group names
inline constexpr int MAX_MODEM_INDEX = 7;

inline constexpr const char* KEYWORD_BROADCAST = "TRIGGERSMS";
inline constexpr const char* KEYWORD_LOOP_BACK = "TIMESETTINGS_LOOP_BACK_MSG";
inline constexpr const char* AUTH_REQUIRED = "YES";
inline constexpr const char* OPEN_TRIGGER = "NO";

inline constexpr const char* ENAME_FILE = "/var/run/enamefile";
inline constexpr const char* NUM_FILE = "/var/run/numfile";
inline constexpr const char* TMP_NUM_FILE = "/var/run/tmp_numfile";

// Offsets of the refused-request counters in the sms statistics file.
inline constexpr int SMS_STAT_BCAST_AS_ACTION = 16;  // fifth counter
inline constexpr int SMS_STAT_WRONG_CATEGORY = 20;   // sixth counter

// A trigger record found for a word. Control triggers carry their action
// and authentication flag; broadcast triggers the stored broadcast.
struct TriggerEntry {
    bool broadcast = false;
    int encoding = 0;  // the record's
    int priority = 2;
    std::string keyword;    // the stored action, or TRIGGERSMS
    std::string auth_flag;  // control triggers
    // Broadcast triggers; complete is false when the record ends before
    // its senders list.
    bool complete = false;
    std::string message;
    std::string groups;
    std::string restricted;
    std::string senders;
};

// What getactionobject made of a text.
struct ActionObject {
    int code = ACTION_NONE;
    std::string name;    // entry and group records
    std::string number;
    std::string group;
    std::string text;       // preconfigured message text
    int trigger_encoding = 0;
    std::optional<BroadcastJob> broadcast;
    std::string api_id;  // API status report
    int api_state = 0;
    BuiltJob job;  // what a broadcast trigger built
};

// api_job is the request an api2/api3 text came from (its message id and
// modem index); null for everything else. What a broadcast trigger built
// goes into request.
int message_processor(HubState& hub, std::string_view text, int source, const JobName* api_job = nullptr,
                      RequestContext* request = nullptr);
ActionObject getactionobject(HubState& hub, std::string_view text, int source, const JobName* api_job = nullptr);

std::optional<TriggerEntry> get_trigger_entry_from_file(const std::string& name, int encoding);

// True when the sender's digits equal the authorised number's digits; a
// sender without digits never matches.
bool sender_digits_match(std::string_view authorised, std::string_view sender);
int authenticate_sender(int code, const std::optional<TriggerEntry>& entry, std::string_view sender);
// 0 accepted, 7 refused.
int authenticate_sender_bcast_trg(std::string_view flag, std::string_view senders, std::string_view sender);

void update_trig_file(HubState& hub, int code);

// Local date "yy/mm/dd" and time "hh:mm:ss" (a zone part after "+" or "-"
// is dropped) as a time, or nullopt when a field is not a valid value.
std::optional<std::time_t> time_from_stamp(std::string_view date, std::string_view time);

}  // namespace gw::msghub
