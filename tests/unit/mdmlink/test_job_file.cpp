#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "send_fixture.h"

using namespace gw;
using namespace gw::mdmlink;

namespace {

class JobFileRead : public gw::test::SendTest {
protected:
    // The job file msghub writes, cut to `keep` bytes (all when npos).
    std::string write_cut(const std::string& text, const std::vector<std::string>& numbers, std::size_t keep) {
        JobFile job;
        job.no_of_recp = static_cast<std::int32_t>(numbers.size());
        job.enctype = 0;
        job.sms_text = text;
        job.numbers = numbers;
        const std::string bytes = encode_job_file(job).substr(0, keep);
        const std::string path = dir.file("job-1-5");
        std::ofstream(path, std::ios::binary) << bytes;
        return path;
    }
};

}  // namespace

// The driver takes numbers while a record's readable part is whole: cut
// files give the numbers before the cut, and the file position walks the
// records as msghub lays them out.
TEST_F(JobFileRead, NumbersUpToTheCut) {
    const std::string text = "hello";
    const std::vector<std::string> numbers = {"+4912345", "0170999", "12"};
    const std::size_t full = recipient_record_offset(text.size(), numbers.size());
    struct Case {
        std::size_t keep;
        int filled;   // sendqueue_node_fill_from_file
        int numbers;  // numbers read in all, the first included
    } cases[] = {
        {std::string::npos, 1, 3},
        {full - 1, 1, 3},  // the last record without its final NUL byte
        {full - RECIPIENT_RECORD_SIZE + RECIPIENT_NUMBER_SIZE - 1, 1, 2},
        {recipient_record_offset(text.size(), 0) + RECIPIENT_NUMBER_SIZE, 1, 1},
        {recipient_record_offset(text.size(), 0) + RECIPIENT_NUMBER_SIZE - 1, -1, 0},
        {JOB_HEADER_SIZE + 2, -1, 0},  // the text cut short
        {JOB_HEADER_SIZE - 1, -1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keep);
        const std::string path = write_cut(text, numbers, c.keep);
        p_sendquenode node;
        ASSERT_EQ(sendqueue_node_fill_from_file(path, node), c.filled);
        if (c.filled != 1) continue;
        EXPECT_EQ(node.sms_text, text);
        EXPECT_EQ(node.no_of_recp, 3);
        std::vector<std::string> got = {node.send_number};
        while (sendqueue_node_get_next_number(node) == 1) {
            got.push_back(node.send_number);
            EXPECT_EQ(node.filepos, static_cast<int>(recipient_record_offset(text.size(), got.size())));
        }
        EXPECT_EQ(got, std::vector<std::string>(numbers.begin(), numbers.begin() + c.numbers));
    }
}
