// Binary layouts that cross programs, defined once so writer and reader
// cannot drift apart: the typed datagram header msghub sends inboxkeeper,
// and the job file msghub writes for the modem driver. Integers are signed
// 32-bit in the host's byte order (big-endian on the appliance).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gw {

// Typed datagram header: sent on its own, before the text datagram it
// announces.
inline constexpr std::size_t TYPED_HEADER_SIZE = 8;
inline constexpr std::int32_t TYPED_RECEIVED_MESSAGE = 1;   // value: length of the next datagram, NUL included
inline constexpr std::int32_t TYPED_NONPOLLING_SWITCH = 4;  // value: 0 off, anything else on

struct TypedHeader {
    std::int32_t type = 0;
    std::int32_t value = 0;
};

std::string encode_typed_header(const TypedHeader& header);
// Reads the first 8 bytes; false when there are fewer.
bool decode_typed_header(std::string_view bytes, TypedHeader& header);

// Job file: recipient count, encoding, text length, the text, then one
// fixed-size record per recipient holding the number, NUL-padded.
inline constexpr std::size_t JOB_HEADER_SIZE = 12;
inline constexpr std::size_t RECIPIENT_RECORD_SIZE = 51;
// The driver reads this much of each record, so a number never fills the
// whole record and always ends in NUL.
inline constexpr std::size_t RECIPIENT_NUMBER_SIZE = 50;

struct JobFile {
    std::int32_t no_of_recp = 0;  // as written; the trigger job counts its sender too
    std::int32_t enctype = 0;     // 0 7-bit, 1 8-bit, 2 UCS2 as hexadecimal text
    std::string sms_text;         // its size is the text length field (sms_len)
    std::vector<std::string> numbers;
};

std::string encode_job_header(std::int32_t no_of_recp, std::int32_t enctype, std::int32_t sms_len);
struct JobHeader {
    std::int32_t no_of_recp = 0;
    std::int32_t enctype = 0;
    std::int32_t sms_len = 0;  // as written: may be negative in a damaged file
};
// Reads the first JOB_HEADER_SIZE bytes; false when there are fewer.
bool decode_job_header(std::string_view bytes, JobHeader& header);
// A longer number is cut to RECIPIENT_NUMBER_SIZE characters.
std::string encode_recipient_record(std::string_view number);
// The number up to its first NUL within the first RECIPIENT_NUMBER_SIZE bytes.
std::string decode_recipient_record(std::string_view record);
// Offset of recipient record k in a job file whose text is sms_len bytes.
constexpr std::size_t recipient_record_offset(std::size_t sms_len, std::size_t k) {
    return JOB_HEADER_SIZE + sms_len + RECIPIENT_RECORD_SIZE * k;
}
// The number of the record at `offset` of a job file; nullopt when the
// first RECIPIENT_NUMBER_SIZE bytes of the record are not all there.
std::optional<std::string> decode_recipient_at(std::string_view bytes, std::size_t offset);

std::string encode_job_file(const JobFile& job);
// False when the header or the text is cut short or the text length is
// negative. Records are taken while their first RECIPIENT_NUMBER_SIZE bytes
// are there (what the driver can read); no_of_recp is kept as written.
bool decode_job_file(std::string_view bytes, JobFile& job);

// Creates or replaces the file.
bool write_job_file(const char* path, const JobFile& job);
bool read_job_file(const char* path, JobFile& job);

}  // namespace gw
