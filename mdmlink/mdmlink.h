#pragma once

namespace gw::mdmlink {
int mdmlink_main(int argc, char** argv);
}
