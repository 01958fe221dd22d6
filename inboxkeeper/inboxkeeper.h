#pragma once

namespace gw::inboxkeeper {
int inboxkeeper_main(int argc, char** argv);
}
