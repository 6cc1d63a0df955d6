// The command-line client: one action per run against the engine's local control API.

#include "sdkcli/entry.h"

int main(int argc, char** argv) { return runClient(argc, argv); }
