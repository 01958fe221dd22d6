// Broadcast triggers, action triggers, preconfigured messages and the
// authorised senders: four length-prefixed record files under /var/config
// that the GUI edits and the message processor reads.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace gw::addressbook {

inline constexpr int MAX_BROADCAST_TRIGGERS = 100;
inline constexpr int MAX_PRECONF_MESSAGES = 100;
inline constexpr int MAX_AUTHORISED_SENDERS = 20;
inline constexpr std::size_t ACTION_RECORD_MAX = 600;
inline constexpr const char* NULL_LIST = "[null]]|[";
inline constexpr const char* LIST_DELIM = "]|[";

struct TriggerFiles {
    std::string broadcast = "/var/config/trigger_broadcast";
    std::string ctrl = "/var/config/trigger_ctrl";
    std::string preconf = "/var/config/preconf_sms";
    std::string authlist = "/var/config/authenticate_list";
    std::string temp = "/var/run/temp_file";
};

// Where the four files live; tests point them at a private directory.
TriggerFiles& trigger_files();

// Record bodies in file order, or nullopt when the file cannot be read.
std::optional<std::vector<std::string>> read_records(const std::string& path);
// The fields of a body ("^|^" first, every field followed by "^|^").
std::vector<std::string> record_fields(const std::string& body);
// Length and body of a record built from its fields.
std::string make_record(const std::vector<std::string>& fields);
std::vector<std::string> list_elements(const std::string& list);

std::string encode_text_fields(const std::string& text, int encoding);

std::string broadcast_trigger_add(const std::string& keyword, const std::string& body);
std::string broadcast_trigger_edit(int record, const std::string& keyword, const std::string& body);
std::string broadcast_trigger_delete(int record);
std::string preconf_add(const std::string& encoding, const std::string& message, const std::string& groups);
std::string preconf_edit(int record, const std::string& encoding, const std::string& message, const std::string& rest);
std::string preconf_delete(int record);
std::string action_trigger_edit(const std::string& encoding, const std::string& action, const std::string& keyword,
                                const std::string& flag);
std::string authlist_add(const std::string& name, const std::string& number);
std::string authlist_remove(const std::string& name, const std::string& number);
void triggers_replace_sender(const std::string& pair, const std::optional<std::string>& replacement, bool remove);
void triggers_replace_group(const std::string& group, const std::optional<std::string>& replacement, bool remove);
std::string record_file_count(const std::string& path);

// The stored action for a GUI label ("Add Number to Address Book" ...),
// or the text itself.
std::string stored_action(const std::string& action_or_label);

}  // namespace gw::addressbook
