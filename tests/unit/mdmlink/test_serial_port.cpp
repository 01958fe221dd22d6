// Raw reads of the serial port.
#include <gtest/gtest.h>

#include "suite_fixtures.h"

using gw::test::Dialogue;
using namespace gw::mdmlink;

namespace {

TEST_F(Dialogue, ReadModemRawBlanksControlBytesAndKeepsLineEnds) {
    // The explicit length keeps the embedded zero byte, and the split literal stops the b from
    // being read as another hex digit.
    modem.push(std::string("a\x1a" "b\r\n\0c\x1b", 8));
    std::string out;
    EXPECT_EQ(read_modem_raw(5, out, 2048), 8);
    EXPECT_EQ(out, "a b\r\n c ");
    modem.push("123456789");
    EXPECT_EQ(read_modem_raw(5, out, 5), 4);  // at most size - 1
    EXPECT_EQ(out, "1234");
    // Size 1 leaves no room for data.
    EXPECT_EQ(read_modem_raw(5, out, 1), -1);
}

}  // namespace
