// Ctrl-C at velmora-cli's prompt: noted, never fatal. The handler is installed without
// SA_RESTART, so that a read of the terminal or the wait for a reply returns at once (EINTR),
// and the code that waited asks whether an interrupt was what ended it.
#ifndef VELMORA_CLI_INTERRUPT_H_
#define VELMORA_CLI_INTERRUPT_H_

namespace velmora::cli {

// From now on SIGINT is noted instead of ending the program.
void catchInterrupts();
// Whether SIGINT came since the last call, which forgets it.
bool takeInterrupt();

}  // namespace velmora::cli

#endif  // VELMORA_CLI_INTERRUPT_H_
