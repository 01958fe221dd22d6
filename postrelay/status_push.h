// The push of delivery outcomes to the customer's server (with
// "delivery-report-push=enable"): msghub hands each final outcome of a
// recipient to postrelay, which posts it to delivery target 1 in the
// style of the record postings, once, its result only logged.
#pragma once

#include <string>

#include "delivery_status.h"
#include "main_client.h"

namespace gw::postrelay {

// HTTP: the form prefix and an XML document with one
// <DeliveryNotification>; TCP: the credentials when asked for, then the
// line "DELIVERY-STATUS" and one line per field.
std::string status_push_body(const PostrelayState& state, const dlr::StatusPush& push);
// The request's fields after "post-delivery-status ".
void post_delivery_status(PostrelayState& state, const std::string& fields);

}  // namespace gw::postrelay
