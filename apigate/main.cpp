#include "apigate.h"

int main(int argc, char** argv) { return gw::apigate::apigate_main(argc, argv); }
