#include "triggers.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include "parsing.h"
#include "fileio.h"
#include "file_handle.h"

namespace gw::addressbook {

namespace {

constexpr std::size_t RECORD_BODY_MAX = 64 * 1024;  // far above anything the GUI writes

const char* const ACTIONS[][2] = {
    {"ADDENTRY", "Add Number to Address Book"},
    {"ADDGROUP", "Create new Group or Add Number to Group"},
    {"ADDPRECONFSMS", "Add New Preconfigured SMS"},
    {"DELENTRY", "Delete Number from Address Book"},
    {"DELGROUP", "Delete a Group"},
};

bool same_ignoring_case(const std::string& a, const std::string& b) { return strcasecmp(a.c_str(), b.c_str()) == 0; }

// A rewrite of one record file through the shared temporary file. The new
// content is the whole file; nothing is edited in place.
class Rewrite {
public:
    explicit Rewrite(const std::string& target) : target_(target), temp_(trigger_files().temp) {
        records_ = read_records(target);
        if (!records_) return;
        fd_ = ::open(temp_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    }
    ~Rewrite() {
        if (fd_ >= 0) {
            ::close(fd_);
            ::unlink(temp_.c_str());
        }
    }
    Rewrite(const Rewrite&) = delete;
    Rewrite& operator=(const Rewrite&) = delete;

    bool ok() const { return records_ && fd_ >= 0; }
    const std::vector<std::string>& records() const { return *records_; }
    void add(const std::string& record) { out_ += record; }
    void add_body(const std::string& body) { out_ += std::to_string(body.size()) + body; }

    // Moves the temporary file over the target; false when that failed.
    bool commit() {
        const bool written = write_all(fd_, out_) && ::fsync(fd_) == 0;
        ::close(fd_);
        fd_ = -1;
        if (!written || !move_over()) {
            ::unlink(temp_.c_str());
            return false;
        }
        return true;
    }

private:
    bool move_over() {
        if (::rename(temp_.c_str(), target_.c_str()) == 0) return true;
        if (errno != EXDEV) return false;
        // Different filesystems: copy, then drop the temporary file.
        const int out = ::open(target_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (out < 0) return false;
        const bool ok = write_all(out, out_) && ::fsync(out) == 0;
        ::close(out);
        ::unlink(temp_.c_str());
        return ok;
    }

    std::string target_;
    std::string temp_;
    std::optional<std::vector<std::string>> records_;
    int fd_ = -1;
    std::string out_;
};

std::string join_list(const std::vector<std::string>& elements) {
    std::string out;
    for (const auto& e : elements) out += e + LIST_DELIM;
    return out;
}

std::string body_of(const std::vector<std::string>& fields) {
    std::string body = FIELD_DELIM;
    for (const auto& f : fields) body += f + FIELD_DELIM;
    return body;
}

// "a < b" for the authorised list: name ignoring case, then number by bytes.
int compare_pair(const std::string& name_a, const std::string& number_a, const std::string& name_b,
                 const std::string& number_b) {
    const int by_name = strcasecmp(name_a.c_str(), name_b.c_str());
    if (by_name != 0) return by_name;
    return std::strcmp(number_a.c_str(), number_b.c_str());
}

std::string hex4(unsigned value) {
    char buf[8];
    (void)std::snprintf(buf, sizeof buf, "%04x", value & 0xFFFFu);
    return buf;
}

}  // namespace

TriggerFiles& trigger_files() {
    static TriggerFiles files;
    return files;
}

std::optional<std::vector<std::string>> read_records(const std::string& path) {
    FilePtr f = open_file(path, "rb");
    if (!f) return std::nullopt;
    std::vector<std::string> bodies;
    int length = 0;
    while (std::fscanf(f.get(), "%d", &length) == 1 && length > 0 && static_cast<std::size_t>(length) <= RECORD_BODY_MAX) {
        std::string body(static_cast<std::size_t>(length), '\0');
        if (std::fread(body.data(), 1, body.size(), f.get()) != body.size()) break;  // a cut record ends the file
        bodies.push_back(std::move(body));
    }
    return bodies;
}

std::vector<std::string> record_fields(const std::string& body) {
    std::vector<std::string> fields;
    if (body.compare(0, 3, FIELD_DELIM) != 0) return fields;
    std::string text = body.substr(3);
    char* cursor = nullptr;
    for (char* field = token_split_r(text.data(), FIELD_DELIM, &cursor); field;
         field = token_split_r(nullptr, FIELD_DELIM, &cursor))
        fields.emplace_back(field);
    return fields;
}

std::string make_record(const std::vector<std::string>& fields) {
    const std::string body = body_of(fields);
    return std::to_string(body.size()) + body;
}

std::vector<std::string> list_elements(const std::string& list) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (true) {
        const auto end = list.find(LIST_DELIM, pos);
        if (end == std::string::npos) break;
        out.push_back(list.substr(pos, end - pos));
        pos = end + 3;
    }
    return out;
}

namespace {

// Items ended by ";": hex values (encoding 2) or decimal codes (3).
std::string encode_code_list(const std::string& text, int encoding) {
    std::string out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        auto end = text.find(';', pos);
        if (end == std::string::npos) end = text.size();
        const std::string item = text.substr(pos, end - pos);
        if (!item.empty()) {
            const unsigned value = encoding == 2 ? static_cast<unsigned>(hex_to_int(item.c_str()))
                                                 : static_cast<unsigned>(std::strtoul(item.c_str(), nullptr, 10));
            out += hex4(value);
        }
        pos = end + 1;
    }
    return out;
}

// Plain characters, where "&#" digits ";" is one character given by its code.
std::string encode_characters(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "&#") == 0) {
            std::size_t j = i + 2;
            while (j < text.size() && j - (i + 2) < 5 && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
            if (j > i + 2 && j < text.size() && text[j] == ';') {
                out += hex4(static_cast<unsigned>(std::strtoul(text.substr(i + 2, j - i - 2).c_str(), nullptr, 10)));
                i = j;
                continue;
            }
        }
        out += hex4(static_cast<unsigned char>(text[i]));
    }
    return out;
}

}  // namespace

std::string encode_text_fields(const std::string& text, int encoding) {
    if (encoding < 2) return text;
    if (encoding == 2 || encoding == 3) return encode_code_list(text, encoding);
    return encode_characters(text);
}

std::string broadcast_trigger_add(const std::string& keyword, const std::string& body) {
    Rewrite rw(trigger_files().broadcast);
    if (!rw.ok()) return "ERROR";
    int copied = 0;
    for (const auto& record : rw.records()) {
        const auto fields = record_fields(record);
        if (fields.size() < 3) continue;
        if (same_ignoring_case(fields[2], keyword)) return "ERROR:Broadcast Trigger Already Exists.";
        rw.add_body(record);
        ++copied;
    }
    rw.add_body(std::string(FIELD_DELIM) + body);
    if (copied >= MAX_BROADCAST_TRIGGERS) return "SUCCESS";  // the 101st is not stored
    return rw.commit() ? "SUCCESS" : "ERROR";
}

std::string broadcast_trigger_edit(int record, const std::string& keyword, const std::string& body) {
    Rewrite rw(trigger_files().broadcast);
    if (!rw.ok()) return "ERROR";
    int position = 0;
    for (const auto& r : rw.records()) {
        ++position;
        if (position == record) {
            rw.add_body(std::string(FIELD_DELIM) + body);
            continue;
        }
        const auto fields = record_fields(r);
        if (fields.size() < 3) continue;
        if (same_ignoring_case(fields[2], keyword)) return "ERROR:Broadcast Trigger Already Exists.";
        rw.add_body(r);
    }
    return rw.commit() ? "SUCCESS" : "ERROR";
}

namespace {

// Drops the record-th record. A broadcast trigger file is rewritten even
// when there was no such record; a preconfigured-message file is not.
std::string delete_record(const std::string& path, int record, bool rewrite_when_missing) {
    Rewrite rw(path);
    if (!rw.ok()) return "ERROR";
    bool found = false;
    int position = 0;
    for (const auto& r : rw.records()) {
        if (++position == record) {
            found = true;
            continue;
        }
        rw.add_body(r);
    }
    if (!found && !rewrite_when_missing) return "ERROR";
    if (!rw.commit()) return "ERROR";
    return found ? "SUCCESS" : "ERROR";
}

}  // namespace

std::string broadcast_trigger_delete(int record) { return delete_record(trigger_files().broadcast, record, true); }

std::string preconf_add(const std::string& encoding, const std::string& message, const std::string& groups) {
    Rewrite rw(trigger_files().preconf);
    if (!rw.ok()) return "ERROR";
    int copied = 0;
    for (const auto& r : rw.records()) {
        const auto fields = record_fields(r);
        if (fields.size() < 2) continue;
        if (same_ignoring_case(fields[1], message)) return "ERROR:Pre Configured message already exists.";
        rw.add_body(r);
        ++copied;
    }
    if (copied >= MAX_PRECONF_MESSAGES) return "SUCCESS";
    rw.add(make_record({encoding, message, groups}));
    return rw.commit() ? "SUCCESS" : "ERROR";
}

std::string preconf_edit(int record, const std::string& encoding, const std::string& message, const std::string& rest) {
    Rewrite rw(trigger_files().preconf);
    if (!rw.ok()) return "ERROR";
    bool replaced = false;
    int position = 0;
    for (const auto& r : rw.records()) {
        const auto fields = record_fields(r);
        if (fields.size() < 2) continue;
        if (++position == record) {
            rw.add_body(body_of({encoding, message}) + rest);
            replaced = true;
            continue;
        }
        if (same_ignoring_case(fields[1], message)) return "ERROR:Pre Configured message already exists.";
        rw.add_body(r);
    }
    if (!replaced) return "ERROR";
    return rw.commit() ? "SUCCESS" : "ERROR";
}

std::string preconf_delete(int record) { return delete_record(trigger_files().preconf, record, false); }

std::string stored_action(const std::string& action_or_label) {
    for (const auto& a : ACTIONS)
        if (action_or_label == a[1]) return a[0];
    return action_or_label;
}

std::string action_trigger_edit(const std::string& encoding, const std::string& action, const std::string& keyword,
                                const std::string& flag) {
    const std::string wanted = stored_action(action);
    Rewrite rw(trigger_files().ctrl);
    if (!rw.ok()) return "ERROR";
    for (const auto& r : rw.records()) {
        const auto fields = record_fields(r);
        if (fields.size() < 3 || r.size() > ACTION_RECORD_MAX) continue;
        if (fields[2] != wanted) {
            if (fields[1] == keyword) return "ERROR:Action Trigger already exists.";
            rw.add_body(r);
            continue;
        }
        rw.add(make_record({encoding, keyword, wanted, flag}));
    }
    return rw.commit() ? "SUCCESS" : "ERROR";
}

std::string authlist_add(const std::string& name, const std::string& number) {
    Rewrite rw(trigger_files().authlist);
    if (!rw.ok()) return "ERROR";
    bool placed = false;
    int count = 0;
    for (const auto& r : rw.records()) {
        const auto fields = record_fields(r);
        if (fields.size() < 2) continue;
        if (same_ignoring_case(fields[0], name) && fields[1] == number) return "Authenticate user already exists.";
        if (!placed && compare_pair(fields[0], fields[1], name, number) > 0) {
            rw.add(make_record({name, number}));
            placed = true;
            ++count;
        }
        rw.add_body(r);
        ++count;
    }
    if (!placed) {
        rw.add(make_record({name, number}));
        ++count;
    }
    if (count > MAX_AUTHORISED_SENDERS) return "ERROR:Authenticate users exceeded max limit 20.";
    return rw.commit() ? "SUCCESS" : "ERROR";
}

std::string authlist_remove(const std::string& name, const std::string& number) {
    Rewrite rw(trigger_files().authlist);
    if (!rw.ok()) return "ERROR";
    bool removed = false;
    for (const auto& r : rw.records()) {
        const auto fields = record_fields(r);
        if (fields.size() >= 2 && same_ignoring_case(fields[0], name) && fields[1] == number) {
            removed = true;
            continue;
        }
        rw.add_body(r);
    }
    if (!rw.commit()) return "ERROR";
    return removed ? "SUCCESS" : "ERROR";
}

void triggers_replace_sender(const std::string& pair, const std::optional<std::string>& replacement, bool remove) {
    Rewrite rw(trigger_files().broadcast);
    if (!rw.ok()) return;
    for (const auto& r : rw.records()) {
        auto fields = record_fields(r);
        if (fields.size() < 6) continue;
        fields.resize(7);
        const auto elements = list_elements(fields[6]);
        std::string senders;
        int pairs = 0;
        for (std::size_t i = 0; i + 1 < elements.size(); i += 2) {
            const std::string this_pair = elements[i] + LIST_DELIM + elements[i + 1] + LIST_DELIM;
            if (this_pair == pair) {
                if (remove || !replacement) continue;
                senders += *replacement;
            } else {
                senders += this_pair;
            }
            ++pairs;
        }
        fields[5] = pairs > 0 ? "YES" : "NO";
        fields[6] = senders.empty() ? NULL_LIST : senders;
        rw.add(make_record(fields));
    }
    rw.commit();
}

namespace {

// The list with every element equal to group dropped or replaced.
std::string replace_in_list(const std::string& list, const std::string& group,
                            const std::optional<std::string>& replacement, bool remove) {
    std::vector<std::string> kept;
    for (const auto& e : list_elements(list)) {
        if (e != group) {
            kept.push_back(e);
            continue;
        }
        if (!remove && replacement) kept.push_back(*replacement);
    }
    return join_list(kept);
}

}  // namespace

void triggers_replace_group(const std::string& group, const std::optional<std::string>& replacement, bool remove) {
    {
        Rewrite rw(trigger_files().broadcast);
        if (rw.ok()) {
            for (const auto& r : rw.records()) {
                auto fields = record_fields(r);
                if (fields.size() < 6) continue;
                fields[4] = replace_in_list(fields[4], group, replacement, remove);
                rw.add(make_record(fields));
            }
            rw.commit();
        }
    }
    Rewrite rw(trigger_files().preconf);
    if (!rw.ok()) return;
    for (const auto& r : rw.records()) {
        auto fields = record_fields(r);
        if (fields.size() < 3 || fields[2].empty() || fields[2] == NULL_LIST) {
            if (fields.size() >= 2) rw.add_body(r);
            continue;
        }
        // Only a removal can empty a list that held a group.
        fields[2] = replace_in_list(fields[2], group, replacement, remove);
        if (fields[2].empty()) fields[2] = NULL_LIST;
        rw.add(make_record(fields));
    }
    rw.commit();
}

std::string record_file_count(const std::string& path) {
    const auto records = read_records(path);
    if (!records) return "ERROR";
    return std::to_string(records->size());
}

}  // namespace gw::addressbook
