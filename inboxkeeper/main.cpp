/*
 * Hands the command line to inboxkeeper_main and returns its exit status.
 */
#include "inboxkeeper.h"

int main(int argc, char** argv) { return gw::inboxkeeper::inboxkeeper_main(argc, argv); }
