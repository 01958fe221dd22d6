/*
 * Process entry point; the exit status is whatever msghub_main returns.
 */
#include "msghub.h"

int main(int argc, char** argv) { return gw::msghub::msghub_main(argc, argv); }
