// The inbox database: the table "inbox", storing with duplicate check and
// size trimming, counts and the count file, clearing, the upgrade of older
// tables, the import of older inbox files and the flash save.
#pragma once

#include <string>
#include <string_view>

#include "inboxkeeper.h"
#include "state_files.h"

namespace gw::inboxkeeper {

inline constexpr const char* INBOX_TEMP_DB = "/var/Inbox/Inbox_temp.db";
inline constexpr const char* INBOX_DIR = "/var/Inbox";
inline constexpr const char* INBOX_TABLE = "inbox";
inline constexpr const char* OLD_INBOX_FILE = "/var/Inbox/smsinbox.dat";

// Modems whose inboxes this model manages; it scales the size limits.
inline constexpr int MODEM_COUNT = 1;
inline constexpr int COUNT_FILE_ENTRIES = 8;
inline constexpr long long TRIM_LIMIT = MODEM_COUNT * 614400LL;
inline constexpr long long SECOND_TRIM_LIMIT = MODEM_COUNT * 307200LL;
inline constexpr int DUPLICATE_CHECK_ATTEMPTS = 3;
inline constexpr unsigned DUPLICATE_CHECK_WAIT_SECONDS = 2;
inline constexpr int DISPLAY_PAGE_ROWS = 10;

inline constexpr const char* RESTORE_COMMAND = "mkdir /var/Inbox;cd /var;tar zxvf Inbox.tar.gz;rm -f Inbox.tar.gz";
inline constexpr const char* FLASH_TAR_COMMAND = "cd /var; tar -zcvf Inbox.tar.gz Inbox/";
inline constexpr const char* FLASH_WRITE_COMMAND = "flash -w -c -f /var/Inbox.tar.gz -d /dev/mtd5";
inline constexpr const char* FLASH_CLEAN_COMMAND = "cd /var; rm -f Inbox.tar.gz";

// Start-up: restore, count file, open or create, upgrade, import. 1 on
// success, 0 when the database cannot be opened (the process ends).
int init_sqlite(InboxState& st);
// The column count of the first table's creation text (0 without a table).
int inbox_column_count(InboxState& st);
// Rebuilds an older table with all seven columns; 0 when the database
// cannot be reopened afterwards.
int Upgrade_inbox(InboxState& st);
void Check_inbox(InboxState& st);
void save_to_flash(InboxState& st);

// Stores one received message (modem character as in "SMSG<c>").
void add_to_table(InboxState& st, char modem_char, std::string_view sender, std::string_view date,
                  std::string_view time, std::string_view text, int enc_type);

// Writes what is still owed of the held messages, oldest first; returns how
// many are still held.
std::size_t retry_held_messages(InboxState& st);

// One modem's rows, or every row; the result becomes st.last_count.
int inbox_count(InboxState& st, int modem_index);
int inbox_count_all(InboxState& st);
void update_count(InboxState& st, int modem_index);
void clear_inbox(InboxState& st, std::string_view modem_text);
// 1 a row exists, 0 none, -1 on an SQL error.
int inbox_check_if_message_exists(InboxState& st, int modem_index, std::string_view number,
                                  std::string_view date, std::string_view time, std::string_view text);

// Writes rows start..start+9 of a modem, newest first, into a new record
// file under /var/tmp; returns its path as the peer sees it (without root),
// empty when the file could not be made.
std::string display_inbox_page(InboxState& st, int modem_index, int start);

}  // namespace gw::inboxkeeper
