#include "app_start.h"

int main(int argc, char** argv) { return corvanta::run(argc, argv); }
