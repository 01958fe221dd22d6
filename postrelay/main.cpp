/*
 * Hands the arguments to postrelay_main, whose result becomes the exit status.
 */
#include "main_client.h"

int main(int argc, char** argv) { return gw::postrelay::postrelay_main(argc, argv); }
