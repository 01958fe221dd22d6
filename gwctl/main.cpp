#include "status.h"

int main(int argc, char** argv) { return gw::gwctl::gwctl_main(argc, argv); }
