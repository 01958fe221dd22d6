#pragma once

namespace gw::postrelay {
int postrelay_main(int argc, char** argv);
}
