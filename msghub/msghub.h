#pragma once

namespace gw::msghub {
int msghub_main(int argc, char** argv);
}
