#include "wire_formats.h"

#include <algorithm>
#include <iterator>

#include "byteorder.h"
#include "fileio.h"

namespace gw {

namespace {

std::int32_t i32_at(std::string_view bytes, std::size_t offset) {
    return get_i32(reinterpret_cast<const unsigned char*>(bytes.data() + offset));
}

}  // namespace

std::string encode_typed_header(const TypedHeader& header) {
    std::string out;
    out.reserve(TYPED_HEADER_SIZE);
    append_i32(out, header.type);
    append_i32(out, header.value);
    return out;
}

bool decode_typed_header(std::string_view bytes, TypedHeader& header) {
    if (bytes.size() < TYPED_HEADER_SIZE) return false;
    header.type = i32_at(bytes, 0);
    header.value = i32_at(bytes, 4);
    return true;
}

std::string encode_job_header(std::int32_t no_of_recp, std::int32_t enctype, std::int32_t sms_len) {
    std::string out;
    out.reserve(JOB_HEADER_SIZE);
    append_i32(out, no_of_recp);
    append_i32(out, enctype);
    append_i32(out, sms_len);
    return out;
}

bool decode_job_header(std::string_view bytes, JobHeader& header) {
    if (bytes.size() < JOB_HEADER_SIZE) return false;
    header.no_of_recp = i32_at(bytes, 0);
    header.enctype = i32_at(bytes, 4);
    header.sms_len = i32_at(bytes, 8);
    return true;
}

std::string encode_recipient_record(std::string_view number) {
    std::string out(RECIPIENT_RECORD_SIZE, '\0');
    const auto kept = number.substr(0, RECIPIENT_NUMBER_SIZE);
    std::copy(kept.begin(), kept.end(), out.begin());
    return out;
}

std::string decode_recipient_record(std::string_view record) {
    const auto readable = record.substr(0, RECIPIENT_NUMBER_SIZE);
    return std::string(readable.substr(0, readable.find('\0')));
}

std::optional<std::string> decode_recipient_at(std::string_view bytes, std::size_t offset) {
    if (offset > bytes.size() || bytes.size() - offset < RECIPIENT_NUMBER_SIZE) return std::nullopt;
    return decode_recipient_record(bytes.substr(offset, RECIPIENT_RECORD_SIZE));
}

std::string encode_job_file(const JobFile& job) {
    std::string out = encode_job_header(job.no_of_recp, job.enctype, static_cast<std::int32_t>(job.sms_text.size()));
    out += job.sms_text;
    for (const auto& number : job.numbers) out += encode_recipient_record(number);
    return out;
}

bool decode_job_file(std::string_view bytes, JobFile& job) {
    JobHeader header;
    if (!decode_job_header(bytes, header)) return false;
    if (header.sms_len < 0 || static_cast<std::size_t>(header.sms_len) > bytes.size() - JOB_HEADER_SIZE) return false;
    const auto sms_len = static_cast<std::size_t>(header.sms_len);
    JobFile out;
    out.no_of_recp = header.no_of_recp;
    out.enctype = header.enctype;
    out.sms_text = std::string(bytes.substr(JOB_HEADER_SIZE, sms_len));
    for (std::size_t k = 0;; ++k) {
        auto number = decode_recipient_at(bytes, recipient_record_offset(sms_len, k));
        if (!number) break;
        out.numbers.push_back(std::move(*number));
    }
    job = std::move(out);
    return true;
}

bool write_job_file(const char* path, const JobFile& job) { return write_file(path, encode_job_file(job)); }

bool read_job_file(const char* path, JobFile& job) {
    const auto bytes = read_file(path);
    return bytes && decode_job_file(*bytes, job);
}

}  // namespace gw
