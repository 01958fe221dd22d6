#include "mdmlink.h"

int main(int argc, char** argv) { return gw::mdmlink::mdmlink_main(argc, argv); }
