/*
 * Passes the command line to keeper_main and exits with its result.
 */
#include "util/process_keeper.h"

int main(int argc, char** argv) { return corvanta::process::keeper_main(argc, argv); }
