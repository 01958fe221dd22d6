// Delivery outcomes as the customer's server gets them: the bodies per
// protocol, and msghub's request posted once.
#include "httprequest.h"
#include "main_client.h"
#include "relay_fixture.h"
#include "status_push.h"

namespace gw::postrelay::test {
namespace {

const std::string DECL = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\r\n";

// Delivery outcomes pushed to the customer's server (msghub's request).
const std::string PUSH = "^|^17^|^+4915100002^|^3^|^65^|^27/01/02^|^07:00:25^|^";

TEST_F(RelayPayload, DeliveryStatusBodies) {
    dlr::StatusPush p;
    ASSERT_TRUE(dlr::decode_status_push(PUSH, p));
    struct Case {
        int protocol, authentication;
        dlr::StatusPush push;
        std::string expected;
    } cases[] = {
        {1, 0, p,
         "XMLDATA=" + DECL + "<Response>\r\n<DeliveryNotification>\r\n<MessageId>17</MessageId>\r\n"
         "<RecipientNumber>+4915100002</RecipientNumber>\r\n<Status>not_delivered</Status>\r\n"
         "<StatusCode>65</StatusCode>\r\n<Reason>incompatible destination</Reason>\r\n<Date>27/01/02</Date>\r\n"
         "<Time>07:00:25</Time>\r\n</DeliveryNotification>\r\n</Response>\r\n"},
        {1, 1, {17, "+4915100003", dlr::DLR_NO_REPORT, -1, "27/01/03", "07:00:00"},
         "username=us&password=pw&XMLDATA=" + DECL + "<Response>\r\n<DeliveryNotification>\r\n"
         "<MessageId>17</MessageId>\r\n<RecipientNumber>+4915100003</RecipientNumber>\r\n"
         "<Status>sent_no_report</Status>\r\n<Reason>no delivery report came in time</Reason>\r\n"
         "<Date>27/01/03</Date>\r\n<Time>07:00:00</Time>\r\n</DeliveryNotification>\r\n</Response>\r\n"},
        {0, 1, p,
         "us\r\npw\r\nDELIVERY-STATUS\r\n17\r\n+4915100002\r\nnot_delivered\r\n65\r\n27/01/02\r\n07:00:25\r\n"
         "incompatible destination\r\n"},
    };
    for (const auto& c : cases) {
        configure(c.protocol, c.authentication, 0);
        EXPECT_EQ(status_push_body(state, c.push), c.expected) << c.protocol << c.authentication;
    }
    for (const char* bad : {"", "^|^17^|^+49^|^3^|^65^|^27/01/02^|^", "^|^0^|^+49^|^3^|^65^|^27/01/02^|^07:00:25^|^",
                            "^|^17^|^+49^|^9^|^65^|^27/01/02^|^07:00:25^|^", "^|^17^|^a b^|^3^|^65^|^27/01/02^|^07:00:25^|^"})
        EXPECT_FALSE(dlr::decode_status_push(bad, p)) << bad;
}

TEST_F(RelayPayload, DeliveryStatusRequestIsPostedOnce) {
    LoopbackServer server({{"HTTP/1.1 200 OK\r\n"}});
    point_at(server);
    std::string request = std::string(dlr::STATUS_PUSH_REQUEST) + " " + PUSH;
    process_buffer(state, request.data());
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].find("%3CStatus%3Enot_delivered%3C%2FStatus%3E"), std::string::npos) << requests[0];
    EXPECT_FALSE(logged("FAILED")) << all_logs();
    state.target.hostname.clear();
    request = std::string(dlr::STATUS_PUSH_REQUEST) + " " + PUSH;
    process_buffer(state, request.data());
    EXPECT_TRUE(logged("faillog: FAILED: HOSTNAME Not Configured for the delivery status of message 17"));
}

}  // namespace
}  // namespace gw::postrelay::test
