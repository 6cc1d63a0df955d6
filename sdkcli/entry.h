#ifndef SDKCLI_ENTRY_H_
#define SDKCLI_ENTRY_H_

// The whole of one run of the command-line client, as the program's main performs it: reads
// the address options, makes the client handle, performs the action and gives the exit
// status. Every process-wide value of the front end (program name, handle, engine address,
// output flags) is set afresh on entry and the handle is gone on return, so one process may
// run it several times in turn (never at once).
int runClient(int argc, char** argv);

#endif  // SDKCLI_ENTRY_H_
