// Text-mode sending: one span per call, the modem builds the
// SMS-SUBMIT from its text parameters and character set.
#pragma once

#include <string>

#include "send_queue.h"

namespace gw::mdmlink {

inline constexpr std::size_t TEXTMODE_TEXT_BUFFER = 512;
inline constexpr std::size_t TEXTMODE_COMMAND_BUFFER = 80;

// The bytes written after the prompt for the node's current span: prefix,
// span text (carriage returns as line feeds), 0x1A. Sets last_span_len.
std::string textmode_span_text(p_sendquenode& node);

// 1 the span was sent; -1 the span failed or the number was refused.
int textmode_sendsms(int ttyfd, p_sendquenode& node);

}  // namespace gw::mdmlink
